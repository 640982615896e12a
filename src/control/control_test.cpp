// Whole turns through the Controller: the real chat-completions client against the scripted model
// service on 127.0.0.1, real `sh` hooks, session files in a temporary directory.
#include "control/control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "agent/branch.h"
#include "agent/fakes_test.h"
#include "agent/save.h"
#include "provider/openai/openai.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"
#include "tests/support/temp_dir.h"

namespace penlark::control {
namespace {

using agent::testing::Eventually;
using agent::testing::FakeTool;
using agent::testing::Recorder;
using agent::testing::Returns;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::FakeModelServer;
using testsupport::OpenAIStream;
namespace stdfs = std::filesystem;

// Reads the whole file into a string; a file that cannot be opened gives an empty string, since
// nothing is copied from the closed stream.
std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A scripted streamed reply with plain text and the finish reason "stop", which ends the agent's
// loop after one request.
testsupport::Reply answer(const std::string& text) { return OpenAIStream().Text(text).Finish("stop").Done(); }

// A scripted reply with one tool call at index 0 and {"path": path} as its arguments; path is
// spliced in unescaped, so it must hold no quote or backslash.
testsupport::Reply toolCall(const std::string& id, const std::string& name, const std::string& path) {
  return OpenAIStream().ToolCall(0, id, name, R"({"path":")" + path + R"("})").Finish("tool_calls").Done();
}

class ControllerTest : public testsupport::TempDirTest {
 protected:
  // Each test starts in a fresh temporary directory with its own scripted server, registry and
  // recorder.
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      unsetenv(n);
    // Two fake tools with fixed outputs. Under the default "ask" policy, write_file stops for
    // approval, while read_file is the tool the read-only tests below use.
    reg_->Add(std::make_shared<FakeTool>("read_file", true, Returns("chapter text")));
    reg_->Add(std::make_shared<FakeTool>("write_file", false, Returns("written")));
  }

  // The real chat-completions client aimed at srv_. DS_KEY is the key variable that the 401 case
  // expects to see named in the explained error.
  std::shared_ptr<provider::Provider> openAI() { return testsupport::FakeOpenAI(srv_, "DS_KEY"); }

  // Builds a Controller around a fresh agent that emits synchronously into rec_. A caller's Policy
  // is kept only when it has an Ask or Allow list. Checkpoints go under the temporary directory,
  // and SessionDir, SessionPath and the other options pass through as given.
  std::shared_ptr<Controller> make(Options o = {}) {
    // agent_ is replaced on every call. A Controller made earlier keeps its own agent through
    // Options.Executor.
    agent_ = agent::New(openAI(), reg_, agent::NewSession("sys"), event::Sync(rec_), agent::Options{});
    o.Executor = agent_;
    o.Sink = rec_;
    if (o.Policy.Ask.empty() && o.Policy.Allow.empty()) o.Policy = permission::New("ask", {}, {}, {});
    o.CheckpointRoot = dir_;
    return New(std::move(o));
  }

  size_t turnsDone() const { return rec_->OfKind(event::Kind::TurnDone).size(); }
  // Starts a turn and waits for its turn_done.
  event::Event turn(Controller& c, const std::string& text) {
    // Counting turn_done events before starting lets this helper work on a recorder that already
    // holds earlier turns. A timeout prints the event trace and the number of model requests.
    size_t before = turnsDone();
    EXPECT_TRUE(c.SendWithRaw(text, text));
    EXPECT_TRUE(Eventually([&] { return turnsDone() > before; })) << ::testing::PrintToString(rec_->Trace()) << srv_.RequestCount();
    return rec_->OfKind(event::Kind::TurnDone).back();
  }
  // The content of the last user message in the model request with that zero-based index, or empty
  // when there is none. at() throws when fewer requests arrived.
  std::string userPrompt(size_t request) {
    auto msgs = srv_.Requests().at(request).Json()["messages"];
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
      if ((*it)["role"] == "user") return (*it)["content"].get<std::string>();
    return "";
  }
  // The user refuses every approval (a plan, after automatic plan mode switched it on).
  void refuseApprovals(const std::shared_ptr<Controller>& c) {
    // The callback holds the Controller weakly. The Controller holds rec_ as its sink, so a strong
    // capture would keep both alive in a cycle.
    rec_->OnEmit([w = std::weak_ptr<Controller>(c)](const event::Event& e) {
      if (auto c = w.lock(); c && e.Kind == event::Kind::ApprovalRequest) c->Approve(e.Approval.ID, false, false, false);
    });
  }
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (auto& e : rec_->OfKind(event::Kind::Notice)) out.push_back(e.Text);
    return out;
  }

  FakeModelServer srv_;
  std::shared_ptr<tool::Registry> reg_ = std::make_shared<tool::Registry>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<agent::Agent> agent_;
};

// Every case runs on the same Controller in sequence, so a failed turn must leave it ready for the
// next one.
TEST_F(ControllerTest, TurnDoneCarriesTheExplainedProviderError) {
  struct Case {
    std::string Name;
    testsupport::Reply Reply;
    std::string Want;
  };
  // The catalogue text for 400. With a JSON reason, the reason is appended after a line feed, as
  // the first case expects.
  const std::string bad =
      "Malformed request (HTTP 400): the request body was rejected. This is likely a bug \u2014 please report it "
      "if it persists.";
  const Case cases[] = {
      {"400 with a JSON reason", testsupport::Reply::Json(400, R"({"error":{"message":"tools[0] invalid"}})"),
       bad + "\ntools[0] invalid"},
      {"422 with an empty body", testsupport::Reply::Error(422, ""),
       "Invalid parameters (HTTP 422): a request parameter was rejected. This is likely a bug \u2014 please "
       "report it if it persists."},
      {"404 unchanged", testsupport::Reply::Error(404, "no such model"), "status 404"},
      {"401 with the key variable", testsupport::Reply::Error(401, "bad key"),
       "Authentication failed (HTTP 401): your API key is missing, wrong, or expired. Check the key in .env or "
       "re-run `penlark`. (DS_KEY)"},
  };
  auto c = make();
  for (const auto& cs : cases) {
    srv_.Enqueue(cs.Reply);
    auto done = turn(*c, "hello");
    ASSERT_TRUE(done.Err) << cs.Name;
    // 404 has no catalogue text, so the client's own error passes through unchanged. Only
    // substrings are checked, because that wording belongs to the client.
    if (cs.Name == "404 unchanged") {
      EXPECT_THAT(done.Err->Message(), HasSubstr(cs.Want)) << cs.Name;
      EXPECT_THAT(done.Err->Message(), HasSubstr("no such model")) << cs.Name;
    } else {
      EXPECT_EQ(done.Err->Message(), cs.Want) << cs.Name;
    }
  }
  // After four failed turns, an ordinary reply still gives a turn without error.
  srv_.Enqueue(answer("fine"));
  EXPECT_FALSE(turn(*c, "again").Err);
}

TEST_F(ControllerTest, OneTurnAtATimeAndCancelMidStream) {
  auto c = make();
  // Hang keeps the stream open, so the turn stays running until it is cancelled.
  srv_.Enqueue(OpenAIStream().Text("Once upon").Hang());
  ASSERT_TRUE(c->SendWithRaw("tell a story", "tell a story"));
  ASSERT_TRUE(srv_.WaitForRequests(1, std::chrono::seconds(5)));
  EXPECT_TRUE(c->Running());
  // While a guarded turn runs, a second SendWithRaw is dropped and returns false, and a
  // synchronous Run fails with ErrBusy.
  EXPECT_FALSE(c->SendWithRaw("second", "second"));
  auto busy = c->Run(base::Context::Background(), "sync");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(ErrBusy));
  EXPECT_EQ(busy.error().Message(), "a turn is already running");

  // Cancelling ends the hung turn with a turn_done carrying ErrCanceled, and Running drops back to
  // false.
  c->Cancel();
  ASSERT_TRUE(Eventually([&] { return turnsDone() == 1; }));
  auto done = rec_->OfKind(event::Kind::TurnDone).at(0);
  ASSERT_TRUE(done.Err);
  EXPECT_TRUE(done.Err->Is(base::ErrCanceled)) << done.Err->Message();
  EXPECT_FALSE(c->Running());
  EXPECT_EQ(srv_.RequestCount(), 1u);  // the dropped request never reached the model

  // The next turn may start from the sink, on the task that emits turn_done.
  srv_.Enqueue(answer("one"));
  srv_.Enqueue(answer("two"));
  // restarted lets only the first turn_done after this point, the one for "a", start "b". The
  // callback runs on the task that emits turn_done, so the Controller must already accept a new
  // turn there. That gives three turn_done events: the cancelled turn, "a" and "b".
  std::atomic<bool> restarted{false};
  rec_->OnEmit([&](const event::Event& e) {
    if (e.Kind == event::Kind::TurnDone && !restarted.exchange(true)) {
      EXPECT_TRUE(c->SendWithRaw("b", "b"));
    }
  });
  ASSERT_TRUE(c->SendWithRaw("a", "a"));
  ASSERT_TRUE(Eventually([&] { return turnsDone() == 3; }));
  rec_->OnEmit(nullptr);
  // Requests are 0 (the hung story), 1 ("a") and 2 ("b").
  EXPECT_EQ(userPrompt(2), "b");
}

TEST_F(ControllerTest, RunIsSynchronousAndDropsGuardedRequests) {
  auto c = make();
  srv_.Enqueue(OpenAIStream().Text("slow").Hang());
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // The synchronous Run occupies its own thread and is stopped through the cancellable context,
  // not through Cancel.
  std::thread t([&, ctx = ctx] {
    auto st = c->Run(ctx, "sync turn");
    EXPECT_FALSE(st);
  });
  ASSERT_TRUE(srv_.WaitForRequests(1, std::chrono::seconds(5)));
  // Running also reports a synchronous turn, and a guarded request made during it is dropped.
  EXPECT_TRUE(c->Running());
  EXPECT_FALSE(c->SendWithRaw("guarded", "guarded"));
  EXPECT_TRUE(c->Run(base::Context::Background(), "another").error().Is(ErrBusy));
  cancel();
  t.join();
  EXPECT_FALSE(c->Running());
  // A synchronous Run reports through its status alone, so the recorder sees no turn_done.
  EXPECT_EQ(turnsDone(), 0u);  // Run emits no turn_done
  // Run does not compose: queued notes wait for a composed turn.
  c->QueueMemory("remember the cat");
  srv_.Enqueue(answer("ok"));
  ASSERT_TRUE(c->Run(base::Context::Background(), "plain"));
  EXPECT_EQ(userPrompt(1), "plain");
  EXPECT_THAT(c->Compose("x"), HasSubstr("- remember the cat\n"));
}

TEST_F(ControllerTest, ComposeOrderAndConsumption) {
  auto jobs = std::make_shared<jobs::Manager>(nullptr);
  // The job finishes at once. Its completion then becomes a pending job note for the next composed
  // prompt.
  auto job = jobs->Start("shell", "make", [](const base::Context&, jobs::Writer&) { return jobs::Outcome{}; });
  ASSERT_TRUE(Eventually([&] { return job->Status() != jobs::Status::Running; }));
  auto c = make({.Jobs = jobs});
  c->QueueMemory("one");
  c->QueueMemory("two");
  c->SetPlanMode(true);
  // Order of the composed prompt: the background-jobs block, then the memory update listing each
  // queued note, then the plan-mode instruction, then the user's text.
  std::string got = c->Compose("do it");
  EXPECT_THAT(got, StartsWith("<background-jobs>\n"));
  const std::string tail = std::string("</background-jobs>\n\n") +
                           "<memory-update>\nThe following project-memory changes were just made and apply from "
                           "now on:\n- one\n- two\n</memory-update>\n\n" +
                           std::string(kPlanModeInstruction) + "do it";
  EXPECT_TRUE(got.ends_with(tail)) << got;
  // The second Compose finds the notes consumed. Only the instruction remains, because plan mode
  // stays on.
  EXPECT_EQ(c->Compose("do it"), std::string(kPlanModeInstruction) + "do it");
  // Pins the instruction's length, so any edit to its text shows up here.
  EXPECT_EQ(kPlanModeInstruction.size(), 781u);
}

TEST_F(ControllerTest, ApprovalsSessionGrantsAndCancellation) {
  auto c = make();
  c->EnableInteractiveApproval();
  // Two writes to a.md, one to b.md: the first a.md is granted for the session.
  srv_.Enqueue(toolCall("c1", "write_file", "a.md"));
  srv_.Enqueue(toolCall("c2", "write_file", "a.md"));
  srv_.Enqueue(toolCall("c3", "write_file", "b.md"));
  srv_.Enqueue(answer("done"));
  rec_->OnEmit([&](const event::Event& e) {
    if (e.Kind != event::Kind::ApprovalRequest) return;
    // a.md is allowed with a session grant, and b.md is refused. The second a.md write is never
    // asked, which is why only two approvals appear, with IDs counted from "1".
    if (e.Approval.Subject == "a.md") c->Approve(e.Approval.ID, true, true, false);
    if (e.Approval.Subject == "b.md") c->Approve(e.Approval.ID, false, false, false);
  });
  auto done = turn(*c, "write");
  rec_->OnEmit(nullptr);
  EXPECT_FALSE(done.Err);
  auto asked = rec_->OfKind(event::Kind::ApprovalRequest);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].Approval, (event::Approval{.ID = "1", .Tool = "write_file", .Subject = "a.md"}));
  EXPECT_EQ(asked[1].Approval, (event::Approval{.ID = "2", .Tool = "write_file", .Subject = "b.md"}));
  // Request 3 follows the refused b.md write. Its last message is that call's tool result, which
  // carries the declined reason.
  auto body = srv_.Requests().at(3).Json()["messages"];
  EXPECT_THAT(body[body.size() - 1]["content"].get<std::string>(), HasSubstr(permission::kDeclinedReason));
  // The grant is told once, naming what it lets through; the refusal grants nothing.
  std::vector<std::string> notes;
  for (const auto& e : rec_->OfKind(event::Kind::Notice)) notes.push_back(e.Text);
  // Only the session grant produces a notice. The refusal adds none.
  EXPECT_THAT(notes, ElementsAre(HasSubstr("allowed for the rest of this session: write_file a.md")));

  // Cancelled while the approval is shown: the turn ends with the cancellation, and an answer
  // that comes after it is ignored.
  srv_.Enqueue(toolCall("c4", "write_file", "c.md"));
  ASSERT_TRUE(c->SendWithRaw("again", "again"));
  // Waits until the third approval is shown, then cancels while it is still pending.
  ASSERT_TRUE(Eventually([&] { return rec_->OfKind(event::Kind::ApprovalRequest).size() == 3; }));
  c->Cancel();
  ASSERT_TRUE(Eventually([&] { return turnsDone() == 2; }));
  auto cancelled = rec_->OfKind(event::Kind::TurnDone).back();
  ASSERT_TRUE(cancelled.Err);
  EXPECT_TRUE(cancelled.Err->Is(base::ErrCanceled)) << cancelled.Err->Message();
  // Answers arriving after the cancellation, and one for an id that never existed, are ignored
  // without error.
  c->Approve("3", true, true, true);
  c->Approve("42", true, false, false);
  EXPECT_FALSE(c->Running());
}

TEST_F(ControllerTest, BypassReleasesTheShownApprovalOnce) {
  auto c = make();
  c->EnableInteractiveApproval();
  srv_.Enqueue(toolCall("c1", "write_file", "a.md"));
  srv_.Enqueue(toolCall("c2", "write_file", "a.md"));
  srv_.Enqueue(answer("done"));
  ASSERT_TRUE(c->SendWithRaw("w", "w"));
  // The first a.md write is waiting for its answer when bypass is switched on. That releases it,
  // and the second write passes without being shown, so one approval in all.
  ASSERT_TRUE(Eventually([&] { return rec_->OfKind(event::Kind::ApprovalRequest).size() == 1; }));
  c->SetBypass(true);
  ASSERT_TRUE(Eventually([&] { return turnsDone() == 1; }));
  EXPECT_FALSE(rec_->OfKind(event::Kind::TurnDone).back().Err);
  EXPECT_EQ(rec_->OfKind(event::Kind::ApprovalRequest).size(), 1u);
  // Passed because of bypass, not a grant: switched off, the same call is asked again.
  c->SetBypass(false);
  srv_.Enqueue(toolCall("c3", "write_file", "a.md"));
  srv_.Enqueue(answer("done"));
  rec_->OnEmit([&](const event::Event& e) {
    if (e.Kind == event::Kind::ApprovalRequest) c->Approve(e.Approval.ID, true, false, false);
  });
  turn(*c, "w2");
  rec_->OnEmit(nullptr);
  EXPECT_EQ(rec_->OfKind(event::Kind::ApprovalRequest).size(), 2u);
}

TEST_F(ControllerTest, ParallelReadOnlyApprovalsQueue) {
  // Three read calls arrive in one reply, a.md twice. The policy's third argument names read_file,
  // and the approvals still appear, as shown counts them.
  auto c = make({.Policy = permission::New("ask", {}, {"read_file"}, {})});
  c->EnableInteractiveApproval();
  srv_.Enqueue(OpenAIStream()
                   .ToolCall(0, "r1", "read_file", R"({"path":"a.md"})")
                   .ToolCall(1, "r2", "read_file", R"({"path":"b.md"})")
                   .ToolCall(2, "r3", "read_file", R"({"path":"a.md"})")
                   .Finish("tool_calls")
                   .Done());
  srv_.Enqueue(answer("read"));
  std::atomic<int> shown{0};
  std::atomic<int> answered{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> answerers;
  std::mutex mu;
  // Answers are given on separate threads so that emit returns at once. overlap records an
  // approval shown while an earlier one was still unanswered, which prompt_mu_ should prevent.
  rec_->OnEmit([&](const event::Event& e) {
    if (e.Kind != event::Kind::ApprovalRequest) return;
    if (shown.fetch_add(1) != answered.load()) overlap = true;
    std::lock_guard lk(mu);
    answerers.emplace_back([&, id = e.Approval.ID] {
      answered.fetch_add(1);
      c->Approve(id, true, true, false);
    });
  });
  auto done = turn(*c, "read both");
  rec_->OnEmit(nullptr);
  for (auto& t : answerers) t.join();
  EXPECT_FALSE(done.Err);
  EXPECT_FALSE(overlap) << "a second approval was shown before the first was answered";
  // a.md twice, granted for the session at its first answer; b.md once.
  EXPECT_EQ(shown.load(), 2);
}

TEST_F(ControllerTest, QuestionsAndBypassAnswers) {
  auto c = make();
  std::vector<event::AskQuestion> qs = {
      {.ID = "q1", .Header = "h", .Prompt = "Which?", .Options = {{"A", ""}, {"B", ""}}, .Multi = false},
      {.ID = "q2", .Header = "h", .Prompt = "Free?", .Options = {}, .Multi = true},
  };
  rec_->OnEmit([&](const event::Event& e) {
    // Only q1 is answered, and Ask returns the answers exactly as the front end sent them.
    if (e.Kind == event::Kind::AskRequest) c->AnswerQuestion(e.Ask.ID, {{.QuestionID = "q1", .Selected = {"B"}}});
  });
  auto got = c->Ask(base::Context::Background(), qs);
  rec_->OnEmit(nullptr);
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(event::AskAnswer{.QuestionID = "q1", .Selected = {"B"}}));
  EXPECT_EQ(rec_->OfKind(event::Kind::AskRequest).at(0).Ask.Questions, qs);

  // With bypass on, every question is answered without an event: each question's first option, or
  // an empty selection when it has no options.
  c->SetBypass(true);
  got = c->Ask(base::Context::Background(), qs);
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(event::AskAnswer{.QuestionID = "q1", .Selected = {"A"}},
                                event::AskAnswer{.QuestionID = "q2", .Selected = {}}));
  EXPECT_EQ(rec_->OfKind(event::Kind::AskRequest).size(), 1u);

  // A question whose context has ended before it could be shown is not shown.
  c->SetBypass(false);
  // The context is cancelled before Ask is called, so Ask fails and emits nothing. A late answer
  // to an unknown id is ignored.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(c->Ask(ctx, qs));
  EXPECT_EQ(rec_->OfKind(event::Kind::AskRequest).size(), 1u);
  c->AnswerQuestion("99", {});
}

TEST_F(ControllerTest, ApproverPassesOrRefusesWithoutShowing) {
  auto c = make();
  // The approver holds the Controller through a weak_ptr converted from the shared one.
  GateApprover approver(c);
  // An approval whose turn has ended by the time it could be shown is not shown.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto r = approver.Approve(ctx, "write_file", "a.md", "{}", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  EXPECT_TRUE(rec_->OfKind(event::Kind::ApprovalRequest).empty());
  // Bypass approves without Remember, so nothing is saved as a rule.
  c->SetBypass(true);
  r = approver.Approve(base::Context::Background(), "write_file", "a.md", "{}", "");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Approved);
  EXPECT_FALSE(r->Remember);
  // Once the last owner lets go, the weak pointer expires and every further call is refused.
  c.reset();
  EXPECT_FALSE(approver.Approve(base::Context::Background(), "write_file", "a.md", "{}", ""));
}

TEST_F(ControllerTest, PlanApprovalFlow) {
  auto c = make();
  c->EnableInteractiveApproval();
  c->SetPlanMode(true);
  // A plan with two numbered items and one nested bullet; PlanTodosJSON turns its list items into
  // the seed task list.
  const std::string plan = "1. Draft the outline\n   - list the scenes\n2. Write **chapter one**\n";

  // Refused: plan mode stays on and nothing more happens.
  srv_.Enqueue(answer(plan));
  rec_->OnEmit([&](const event::Event& e) {
    if (e.Kind == event::Kind::ApprovalRequest) c->Approve(e.Approval.ID, false, false, false);
  });
  auto done = turn(*c, "plan it");
  EXPECT_FALSE(done.Err);
  EXPECT_THAT(userPrompt(0), StartsWith(std::string(kPlanModeInstruction)));
  auto asked = rec_->OfKind(event::Kind::ApprovalRequest);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Approval.Tool, "exit_plan_mode");
  EXPECT_EQ(asked[0].Approval.Subject, "");
  EXPECT_TRUE(c->PlanMode());
  EXPECT_EQ(srv_.RequestCount(), 1u);

  // Approved "always": seed events, the fixed follow-up, writes pass without asking.
  srv_.Enqueue(answer(plan));
  srv_.Enqueue(toolCall("w1", "write_file", "ch1.md"));
  srv_.Enqueue(answer("implemented"));
  rec_->OnEmit([&](const event::Event& e) {
    if (e.Kind == event::Kind::ApprovalRequest) c->Approve(e.Approval.ID, true, true, true);
  });
  done = turn(*c, "plan again");
  rec_->OnEmit(nullptr);
  EXPECT_FALSE(done.Err);
  EXPECT_FALSE(c->PlanMode());
  // Only the two plan approvals were shown, so the write after the approved plan passed without
  // asking.
  EXPECT_EQ(rec_->OfKind(event::Kind::ApprovalRequest).size(), 2u);
  ASSERT_EQ(srv_.RequestCount(), 4u);
  EXPECT_EQ(userPrompt(2), std::string(kPlanApprovedPrompt));
  auto seeds = rec_->OfKind(event::Kind::ToolDispatch);
  auto seed = std::find_if(seeds.begin(), seeds.end(), [](auto& e) { return e.Tool.ID == "plan-seed"; });
  ASSERT_NE(seed, seeds.end());
  EXPECT_EQ(seed->Tool.Name, "todo_write");
  EXPECT_TRUE(seed->Tool.ReadOnly);
  EXPECT_EQ(seed->Tool.Args, PlanTodosJSON(plan));
  auto results = rec_->OfKind(event::Kind::ToolResult);
  EXPECT_EQ(results.at(0).Tool.Output, "task list seeded from the approved plan");

  // The plan approval granted nothing: after the turn, the same write is asked again.
  srv_.Enqueue(toolCall("w2", "write_file", "ch1.md"));
  srv_.Enqueue(answer("ok"));
  rec_->OnEmit([&](const event::Event& e) {
    if (e.Kind == event::Kind::ApprovalRequest) c->Approve(e.Approval.ID, false, false, false);
  });
  turn(*c, "more");
  rec_->OnEmit(nullptr);
  EXPECT_EQ(rec_->OfKind(event::Kind::ApprovalRequest).size(), 3u);
}

TEST_F(ControllerTest, BlankPlanAsksNothing) {
  auto c = make();
  c->EnableInteractiveApproval();
  c->SetPlanMode(true);
  // A reply that is only blanks counts as no plan. Nothing is asked, and plan mode stays on.
  srv_.Enqueue(answer("  \n "));
  EXPECT_FALSE(turn(*c, "plan").Err);
  EXPECT_TRUE(rec_->OfKind(event::Kind::ApprovalRequest).empty());
  EXPECT_TRUE(c->PlanMode());
}

TEST_F(ControllerTest, HooksAroundTurns) {
  const std::string log = path("hooks.log");
  auto make_hook = [&](std::string_view ev, std::string cmd) {
    hook::ResolvedHook h;
    h.Command = std::move(cmd);
    h.Event = std::string(ev);
    h.Scope = "project";
    return h;
  };
  // The hooks are real sh commands. UserPromptSubmit reads the prompt payload on stdin and exits 2
  // when it contains BLOCK. Stop appends its payload and a line feed to the log.
  std::vector<hook::ResolvedHook> hooks = {
      make_hook(hook::kSessionStart, "echo start >> " + log),
      make_hook(hook::kUserPromptSubmit, "if grep -q BLOCK; then exit 2; fi"),
      make_hook(hook::kStop, "{ cat; echo; } >> " + log),
      make_hook(hook::kSessionEnd, "echo end >> " + log),
  };
  std::vector<std::string> reports;
  std::mutex mu;
  // The last argument collects the runner's reports. The blocked prompt is expected to produce
  // exactly one.
  auto runner = hook::NewRunner(hooks, dir_, nullptr, [&](const std::string& s) {
    std::lock_guard lk(mu);
    reports.push_back(s);
  });
  const std::string session = path("s/one.jsonl");
  auto jobs = std::make_shared<jobs::Manager>(nullptr);
  auto job = jobs->Start("shell", "make", [](const base::Context&, jobs::Writer&) { return jobs::Outcome{}; });
  ASSERT_TRUE(Eventually([&] { return job->Status() != jobs::Status::Running; }));
  // The session path lies in a directory that does not exist yet, so the first save must create
  // it.
  auto c = make({.SessionPath = session, .Hooks = runner, .Jobs = jobs});
  c->QueueMemory("the cat is called Tom");

  // Blocked: no model call, no file, the notes wait for the next prompt.
  EXPECT_FALSE(turn(*c, "BLOCK this").Err);
  EXPECT_EQ(srv_.RequestCount(), 0u);
  EXPECT_FALSE(stdfs::exists(session));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(reports.size(), 1u);
  }

  srv_.Enqueue(answer("Tom sleeps."));
  EXPECT_FALSE(turn(*c, "go on").Err);
  // The kept notes reach the next turn: the jobs block first, the memory update just before the
  // text.
  EXPECT_THAT(userPrompt(0), HasSubstr("- the cat is called Tom\n</memory-update>\n\ngo on"));
  EXPECT_THAT(userPrompt(0), StartsWith("<background-jobs>\n"));
  // A saved session also writes its ".meta" sidecar.
  EXPECT_TRUE(stdfs::exists(session));
  EXPECT_TRUE(stdfs::exists(session + ".meta"));
  std::string text = slurp(log);
  EXPECT_THAT(text, StartsWith("start\n"));
  EXPECT_THAT(text, HasSubstr(R"("lastAssistantText":"Tom sleeps.")"));
  // The Stop payload counts the blocked turn, so the first turn that reached the model is turn 2.
  EXPECT_THAT(text, HasSubstr(R"("turn":2)"));
  c->Close();
  text = slurp(log);
  EXPECT_EQ(std::count(text.begin(), text.end(), 's') > 0, true);
  // SessionStart ran once across both turns, and Close appended SessionEnd last.
  EXPECT_EQ(text.find("start"), text.rfind("start"));  // SessionStart once
  EXPECT_TRUE(text.ends_with("end\n"));

  // A Controller that never ran a turn runs no SessionEnd.
  std::filesystem::remove(log);
  auto idle = make({.Hooks = runner});
  idle->Close();
  EXPECT_FALSE(stdfs::exists(log));
}

TEST_F(ControllerTest, AutomaticPlanMode) {
  // " ASK " normalises to "on". Approvals are refused, so the drafted plan is not approved and
  // plan mode stays on for the check.
  auto c = make({.AutoPlan = " ASK "});
  refuseApprovals(c);
  srv_.Enqueue(answer("1. a plan"));
  turn(*c, "refactor the config loader");
  EXPECT_TRUE(c->PlanMode());
  EXPECT_THAT(notices(), ElementsAre("auto plan: task looks multi-step; drafting a plan first"));
  EXPECT_THAT(userPrompt(0), StartsWith(std::string(kPlanModeInstruction)));

  // Bypass never starts it.
  auto b = make({.AutoPlan = "on"});
  b->SetBypass(true);
  srv_.Enqueue(answer("done"));
  turn(*b, "refactor the config loader");
  EXPECT_FALSE(b->PlanMode());
}

TEST_F(ControllerTest, ClassifierSettlesBorderlineRequests) {
  FakeModelServer cls;
  // The classifier has its own scripted server and model, separate from the turn's server.
  provider::Config cfg{.Name = "c", .BaseURL = cls.URL() + "/v1/", .Model = "small", .APIKey = "k", .Extra = {}};
  auto prov = provider::openai::New(cfg);
  ASSERT_TRUE(prov);
  auto classifier = std::make_shared<ProviderAutoPlanClassifier>(*prov);

  struct Case {
    std::string Name;
    testsupport::Reply Reply;
    bool PlanMode;
    std::string Notice;
  };
  const Case cases[] = {
      {"json amid prose", answer("Sure. {\"needs_plan\": true, \"reason\": \" spans files \"} hope it helps"), true,
       "auto plan classifier: spans files"},
      {"says no", answer(R"({"needs_plan":false,"reason":"one edit"})"), false, ""},
      {"missing member", answer(R"({"reason":"?"})"), true,
       "auto plan classifier failed; falling back to heuristic: decode classifier response: missing needs_plan"},
      {"not json", answer("no idea"), true, "auto plan classifier failed; falling back to heuristic: decode classifier response: "},
  };
  for (const auto& cs : cases) {
    // rec_ is replaced before make, so each case's Controller emits into a fresh recorder and
    // notices() sees only that case.
    rec_ = std::make_shared<Recorder>();
    auto c = make({.AutoPlan = "on", .Classifier = classifier});
    refuseApprovals(c);
    cls.Enqueue(cs.Reply);
    srv_.Enqueue(answer("ok"));
    // A score of 2 is borderline: the verdict decides. A decode failure falls back to the
    // heuristic, which turns plan mode on, and the notice carries the decoder's error.
    turn(*c, "refactor the config loader");  // score 2: the classifier is asked
    EXPECT_EQ(c->PlanMode(), cs.PlanMode) << cs.Name;
    auto n = notices();
    if (cs.Notice.empty()) {
      EXPECT_TRUE(n.empty()) << cs.Name;
    } else {
      ASSERT_FALSE(n.empty()) << cs.Name;
      EXPECT_THAT(n[0], StartsWith(cs.Notice)) << cs.Name;
    }
  }
  // The classifier's first request puts the score and the request in its second message and asks
  // for at most 80 tokens.
  auto req = cls.Requests().at(0).Json();
  EXPECT_EQ(req["messages"][1]["content"], "heuristic_score=2\n\nUSER_REQUEST:\nrefactor the config loader");
  EXPECT_EQ(req["max_tokens"], 80);

  // A score of 3 or more does not ask.
  rec_ = std::make_shared<Recorder>();
  auto c = make({.AutoPlan = "on", .Classifier = classifier});
  refuseApprovals(c);
  size_t asked = cls.RequestCount();
  srv_.Enqueue(answer("ok"));
  // This longer request scores 3 or more, so plan mode switches on without a classifier request.
  turn(*c, "refactor the config loader and its tests per the proposal");
  EXPECT_TRUE(c->PlanMode());
  EXPECT_EQ(cls.RequestCount(), asked);

  // The classifier gives up when its context ends (the Controller gives it 3 seconds).
  cls.Enqueue(OpenAIStream().Text("{").Hang());
  // The reply hangs after "{", and the 200 ms deadline makes NeedsPlan fail instead of waiting.
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::milliseconds(200));
  auto v = classifier->NeedsPlan(ctx, "x", 1);
  cancel();
  ASSERT_FALSE(v);
  // A classifier without a provider fails instead of answering.
  EXPECT_FALSE(ProviderAutoPlanClassifier(nullptr).NeedsPlan(base::Context::Background(), "x", 1));
}

TEST_F(ControllerTest, SessionFiles) {
  const std::string sessions = path("sessions");
  auto c = make({.Label = "ds/m1", .SystemPrompt = "sys", .SessionDir = sessions});
  // Nothing is written while the session holds only its system message.
  c->SetSessionPath(path("sessions/first.jsonl"));
  ASSERT_TRUE(c->Snapshot());
  EXPECT_FALSE(stdfs::exists(path("sessions/first.jsonl")));

  srv_.Enqueue(answer("hi"));
  turn(*c, "hello");
  const std::string first = c->SessionPath();
  ASSERT_TRUE(stdfs::exists(first));
  auto meta = agent::LoadBranchMeta(first);
  ASSERT_TRUE(meta && meta->Found);
  // Snapshot leaves the sidecar's updated time; SnapshotActivity moves it.
  auto old = meta->Meta;
  // UpdatedAt is set to an hour before CreatedAt, so a later value can only come from
  // SnapshotActivity.
  old.UpdatedAt = old.CreatedAt - std::chrono::hours(1);
  std::ofstream(agent::BranchMetaPath(first), std::ios::trunc) << agent::EncodeBranchMeta(old);
  ASSERT_TRUE(c->Snapshot());
  EXPECT_EQ(agent::LoadBranchMeta(first)->Meta.UpdatedAt, old.UpdatedAt);
  ASSERT_TRUE(c->SnapshotActivity());
  EXPECT_GT(agent::LoadBranchMeta(first)->Meta.UpdatedAt, old.UpdatedAt);

  // A new session gets a time-first name with the label, and no file until its first turn.
  ASSERT_TRUE(c->NewSession());
  const std::string second = c->SessionPath();
  EXPECT_NE(second, first);
  // The label "ds/m1" becomes "-ds-m1" in the file name, after the time part.
  EXPECT_TRUE(second.ends_with("-ds-m1.jsonl")) << second;
  EXPECT_FALSE(stdfs::exists(second));
  EXPECT_EQ(c->History().size(), 1u);

  // A save that fails leaves NewSession without effect.
  write("blocker", "a file");
  c->SetSessionPath(path("blocker/s.jsonl"));
  srv_.Enqueue(answer("x"));
  turn(*c, "fill");
  auto before = c->History();
  auto st = c->NewSession();
  EXPECT_FALSE(st);
  EXPECT_EQ(c->History(), before);
  EXPECT_EQ(c->SessionPath(), path("blocker/s.jsonl"));
}

// A kill during a session's first turn must leave what resuming and undoing need: when the turn
// makes its first change, its session file already holds the user's message and is listed, and the
// guarded turn's checkpoint beside it holds the file's old text.
TEST_F(ControllerTest, FirstTurnIsOnDiskBeforeItsFirstChange) {
  std::string file;
  std::string seen;
  std::vector<agent::SessionInfo> listed;
  std::vector<checkpoint::Meta> checkpoints;
  // The fake writer records, at the moment of its change, the session file's text, the session
  // listing and the checkpoints beside the file.
  reg_->Add(
      std::make_shared<agent::testing::FakeWriter>("edit_file", [&](const base::Context&, std::string_view) {
        seen = slurp(file);
        if (auto l = agent::ListSessions(stdfs::path(file).parent_path().string())) listed = *l;
        checkpoints = checkpoint::New(CheckpointDir(file), dir_)->List();
        return tool::ExecResult{"edited", std::nullopt};
      }));
  // Both kinds of turn must have the session on disk by the first change. Only the guarded turn
  // opens a checkpoint, so checkpoints are checked for it alone.
  for (const bool guarded : {true, false}) {
    SCOPED_TRACE(guarded ? "guarded turn" : "synchronous turn");
    const std::string sessions = path(guarded ? "guarded" : "sync");
    file = sessions + "/s.jsonl";
    auto c = make({.SessionDir = sessions});
    c->SetSessionPath(file);
    srv_.Enqueue(toolCall("e1", "edit_file", "ch1.md"));
    srv_.Enqueue(answer("done"));
    if (guarded) {
      turn(*c, "tighten chapter one");
    } else {
      ASSERT_TRUE(c->Run(base::Context::Background(), "tighten chapter one"));
    }
    EXPECT_THAT(seen, HasSubstr("tighten chapter one"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Path, file);
    if (guarded) {
      ASSERT_EQ(checkpoints.size(), 1u);
      EXPECT_THAT(checkpoints[0].Paths, ElementsAre("ch1.md"));
    }
  }
}

TEST_F(ControllerTest, NewSessionWithoutDirectoryForgetsTheOldPath) {
  // With an empty system prompt, the new session holds no messages at all.
  auto c = make({.SystemPrompt = ""});
  const std::string p = path("kept.jsonl");
  c->SetSessionPath(p);
  srv_.Enqueue(answer("hi"));
  turn(*c, "hello");
  std::string saved = slurp(p);
  ASSERT_FALSE(saved.empty());
  // Without a SessionDir, NewSession clears the path. The next turn therefore has nowhere to save,
  // and the old file stays byte for byte the same.
  ASSERT_TRUE(c->NewSession());
  EXPECT_EQ(c->SessionPath(), "");
  EXPECT_TRUE(c->History().empty());
  srv_.Enqueue(answer("new"));
  turn(*c, "fresh start");
  EXPECT_EQ(slurp(p), saved);
}

TEST_F(ControllerTest, ResumeContinuesCheckpointTurns) {
  const std::string session = path("old.jsonl");
  {
    auto store = checkpoint::New(CheckpointDir(session), dir_);
    // Five earlier turns, 0 to 4, are recorded in the store that the resumed session's path points
    // to.
    for (int t = 0; t < 5; ++t) {
      store->Begin(t, "p", 1 + 2 * t);
      store->Snapshot(diff::Change{.Path = path("f.md"), .Kind = std::string(diff::kKindCreate)});
    }
  }
  auto c = make();
  auto loaded = agent::NewSession("sys");
  c->Resume(loaded, session);
  EXPECT_EQ(c->SessionPath(), session);
  srv_.Enqueue(answer("hi"));
  // The resumed session continues with turn 5, and its boundary is the single system message
  // present when that turn began.
  turn(*c, "continue");
  auto bounds = c->CheckpointBounds();
  ASSERT_TRUE(bounds.contains(5));
  EXPECT_EQ(bounds.at(5), 1);
  EXPECT_EQ(checkpoint::New(CheckpointDir(session), dir_)->List().back().Prompt, "continue");
}

}  // namespace
}  // namespace penlark::control
