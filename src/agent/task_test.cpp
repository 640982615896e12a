/*
 * Tests the task tool and the sub-agent helpers against scripted models and fake tools. Each
 * TaskTest fills one registry with read_file, a write_file that counts its executions and the
 * run_skill meta-tool. It adds a task tool driven by its own scripted model, and usually runs a
 * parent agent whose model calls task once and then answers "done". The cases cover the foreground
 * answer and its nested events, step limits, argument errors and whitelisting, and how the answer
 * is chosen. Others show how the parent's gate, hooks, pre-edit callback and checkpoint rewind
 * reach the sub-agent's calls. The background cases run the sub-agent as a job and read its result
 * through the job manager.
 */
#include "agent/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "agent/fakes_test.h"
#include "agent/scripted_provider_test.h"
#include "base/format.h"
#include "base/fs.h"
#include "checkpoint/checkpoint.h"
#include "jobs/jobs.h"
#include "permission/permission.h"

namespace penlark::agent {
namespace {

using namespace penlark::agent::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The real permission gate behind the agent's interface, as runtime assembly wires it.
class PolicyGate : public Gate {
 public:
  explicit PolicyGate(permission::Gate g) : g_(std::move(g)) {}
  // Copies permission::Gate's allowed flag, reason and error into the agent's result, in that
  // order.
  GateResult Check(const base::Context& ctx, std::string_view tool, std::string_view args, bool ro) override {
    auto r = g_.Check(ctx, tool, args, ro);
    return {r.Allowed, r.Reason, r.Err};
  }

 private:
  permission::Gate g_;
};

// The user, who declines every call they are asked about.
class DecliningUser : public permission::Approver {
 public:
  // Records "tool subject" for each question and returns a default Approval, which the tests
  // expect to count as a refusal. It locks because a background job may ask from another thread.
  base::Result<permission::Approval> Approve(const base::Context&, std::string_view tool,
                                             std::string_view subject, std::string_view,
                                             std::string_view) override {
    std::lock_guard lk(mu_);
    asked_.push_back(base::Sprintf("%s %s", tool, subject));
    return permission::Approval{};
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

// A gate whose policy asks before write_file; with no approver every "ask" passes.
std::shared_ptr<Gate> AskBeforeWrites(std::shared_ptr<permission::Approver> approver) {
  // Tests build two of these: one with a null approver for the task tool and one with a
  // DecliningUser for the parent, so the outcome shows which gate decided.
  auto g = permission::NewGate(permission::New("allow", {}, {"write_file"}, {}));
  g.Approver = std::move(approver);
  return std::make_shared<PolicyGate>(std::move(g));
}

// Used to check which tools the sub-agent was offered, in the order offered.
std::vector<std::string> ToolNames(const provider::Request& req) {
  std::vector<std::string> out;
  for (auto& t : req.Tools) out.push_back(t.Name);
  return out;
}

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // read_file is read-only, write_file counts its executions in writes_, and run_skill is a
    // meta-tool that must never reach a sub-agent.
    reg_->Add(std::make_shared<FakeTool>("read_file", true, Returns("chapter text")));
    reg_->Add(std::make_shared<FakeWriter>("write_file", [this](const base::Context&, std::string_view) {
      writes_.fetch_add(1);
      return tool::ExecResult{"written", std::nullopt};
    }));
    reg_->Add(std::make_shared<FakeTool>("run_skill", false, Returns("")));
  }

  // A task tool over the sub-agent's own scripted model, with the given parent step limit and
  // its own gate (runtime assembly gives it one without an approver).
  std::shared_ptr<TaskTool> MakeTask(int64_t parent_steps = 0, std::shared_ptr<Gate> own_gate = nullptr) {
    // Zero context window and compaction ratios, temperature 0.3 (checked in the first test), an
    // empty archive dir, and the sub-agent prompt.
    auto t = NewTaskTool(sub_prov_, nullptr, reg_, parent_steps, 0, 0, 0, 0, 0.3, "",
                         std::string(kSubagentSystemPrompt), std::move(own_gate));
    // Adding it lets the parent call it, and also puts "task" into the registry the sub-agent's
    // tools are filtered from.
    reg_->Add(t);
    return t;
  }

  std::shared_ptr<Agent> MakeParent(Options o = {}) {
    return New(prov_, reg_, NewSession("parent"), event::Sync(rec_), std::move(o));
  }

  // The parent calls task once with args, then answers "done".
  base::Status ParentTurn(std::shared_ptr<Agent> a, std::string args) {
    // The parent's call id is "t1", so the sub-agent's calls show up as "t1/<id>".
    prov_->Push(Calls({{"t1", "task", std::move(args)}}));
    prov_->Push(Answer("done"));
    return a->Run(base::Context::Background(), "go");
  }

  std::string ParentToolOutput(const std::shared_ptr<Agent>& a) {
    // The first tool message is the task call's result, since the scripted parent makes only that
    // one call.
    for (auto& m : a->Session()->Snapshot())
      if (m.Role == "tool") return m.Content;
    return "";
  }

  std::shared_ptr<tool::Registry> reg_ = std::make_shared<tool::Registry>();
  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<ScriptedProvider> sub_prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::atomic<int> writes_{0};
};

TEST_F(TaskTest, ForegroundSubAgentReturnsItsAnswerAndShowsOnlyItsCalls) {
  MakeTask();
  // The sub-agent writes text and calls read_file in its first reply, then answers; both reach the
  // sub-agent's model, not the parent's.
  sub_prov_->Push(Reply{{Text("Looking."), CallStart("s1", "read_file"),
                         Call("s1", "read_file", R"({"path":"ch1.md"})"), Done()}});
  sub_prov_->Push(Answer("  The heroine is Ada.\n"));
  auto a = MakeParent();
  ASSERT_TRUE(ParentTurn(a, R"({"prompt":"Find the heroine's name.","description":"Find name"})"));

  EXPECT_EQ(ParentToolOutput(a), "  The heroine is Ada.\n") << "the answer comes back untrimmed";

  auto reqs = sub_prov_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The first request holds only the system prompt and the task prompt, with none of the parent's
  // history.
  EXPECT_EQ(reqs[0].Messages.at(0).Content, kSubagentSystemPrompt);
  EXPECT_EQ(reqs[0].Messages.at(1).Content, "Find the heroine's name.");
  EXPECT_THAT(ToolNames(reqs[0]), ElementsAre("read_file", "write_file")) << "no meta-tools";
  EXPECT_DOUBLE_EQ(reqs[0].Temperature, 0.3);

  // The parent sees the sub-agent's call nested under its own, and nothing else of it.
  std::vector<std::string> nested;
  for (auto& e : rec_->Events()) {
    if (!e.Tool.ParentID.empty()) {
      nested.push_back(base::Sprintf("%s %s %s", event::KindName(e.Kind), e.Tool.ID, e.Tool.ParentID));
    }
  }
  EXPECT_THAT(nested, ElementsAre("tool_dispatch t1/s1 t1", "tool_dispatch t1/s1 t1", "tool_result t1/s1 t1"))
      << "the streamed start, the dispatch and the result";
  // "Looking." from the sub-agent would show up here if the filter let text through.
  for (auto& e : rec_->OfKind(event::Kind::Text)) EXPECT_EQ(e.Text, "done") << "a sub-agent's text leaked";
  // Only the parent's turn is announced; the sub-agent's turn start is filtered out.
  EXPECT_EQ(rec_->OfKind(event::Kind::TurnStarted).size(), 1u);
}

TEST_F(TaskTest, StepLimits) {
  struct Case {
    int64_t Parent;
    std::string Args;
    int64_t Want;  // 0: no limit
  };
  // Parent 12 halves to 6; parent 7 halves to 3, raised to 5; an explicit 3 beats 12; parent 0
  // sets no limit, so all twelve rounds run and the answer arrives.
  std::vector<Case> cases = {
      {12, R"({"prompt":"p"})", 6},
      {7, R"({"prompt":"p"})", 5},
      {12, R"({"prompt":"p","max_steps":3})", 3},
      {0, R"({"prompt":"p"})", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Args + " under " + std::to_string(c.Parent));
    // A fresh model per case, since a case stopped by its limit leaves its final answer queued.
    sub_prov_ = std::make_shared<ScriptedProvider>();
    auto t = MakeTask(c.Parent);
    // One tool round more than the limit allows (twelve rounds when there is none), then an answer.
    int rounds = c.Want > 0 ? static_cast<int>(c.Want) : 12;
    for (int i = 0; i < rounds; ++i) sub_prov_->Push(Calls({{"s", "read_file", "{}"}}));
    sub_prov_->Push(Answer("finished"));
    auto r = t->Execute(base::Context::Background(), c.Args);
    if (c.Want > 0) {
      ASSERT_TRUE(r.Err);
      // The agent's step-limit message, wrapped with RunSubAgent's prefix.
      EXPECT_EQ(r.Err->Message(), "sub-agent: " + base::Sprintf(kMaxStepsError, c.Want));
    } else {
      EXPECT_FALSE(r.Err) << r.Err->Message();
      EXPECT_EQ(r.Output, "finished");
    }
  }
}

TEST_F(TaskTest, ArgumentErrorsAndToolWhitelist) {
  auto t = MakeTask();
  struct Case {
    std::string Args;
    std::string WantErr;
  };
  // Each case fails before the sub-agent's model is asked: malformed JSON, wrong types, a missing
  // prompt, and a background request whose context has no job manager.
  std::vector<Case> cases = {
      {"{", "invalid args: "},
      {R"({"prompt":7})", "invalid args: cannot read number \"prompt\" as a string"},
      {R"({"prompt":"p","tools":"read_file"})", "invalid args: "},
      {R"({"prompt":"p","max_steps":2.5})", "invalid args: "},
      {R"({"description":"x"})", "prompt is required"},
      {R"({"prompt":"p","run_in_background":true})", "background execution is not available in this context"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Args);
    auto r = t->Execute(base::Context::Background(), c.Args);
    ASSERT_TRUE(r.Err);
    EXPECT_THAT(r.Err->Message(), StartsWith(c.WantErr));
  }
  EXPECT_TRUE(sub_prov_->Requests().empty()) << "nothing started";

  // Meta-tools stay out of a whitelist; names the parent lacks are skipped.
  sub_prov_->Push(Answer("ok"));
  // A one-space prompt passes the emptiness check; "task" is excluded although whitelisted, and
  // "nope" is not a parent tool.
  ASSERT_FALSE(
      t->Execute(base::Context::Background(), R"({"prompt":" ","tools":["task","read_file","nope"]})").Err);
  EXPECT_THAT(ToolNames(sub_prov_->Requests().at(0)), ElementsAre("read_file"));
  // With an empty whitelist, every parent tool but task and run_skill comes through.
  EXPECT_THAT(FilterRegistry(*reg_, {}, SubagentMetaTools())->Names(),
              ElementsAre("read_file", "write_file"));
  EXPECT_EQ(FilterRegistry(*reg_, {}, {})->Get("task"), reg_->Get("task")) << "the parent's own tool values";
}

TEST_F(TaskTest, LastNonBlankAnswerOrAnError) {
  auto bg = base::Context::Background();
  sub_prov_->Push(Reply{
      {Text("Ada, from chapter 1."), CallStart("s", "read_file"), Call("s", "read_file", "{}"), Done()}});
  sub_prov_->Push(Answer(" \n "));
  // A null sink, default options and no call context, so no parent checks apply.
  auto r = RunSubAgent(bg, sub_prov_, reg_, "sys", "who?", nullptr, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "Ada, from chapter 1.");

  // A single blank reply leaves no assistant text to return.
  sub_prov_->Push(Answer("   "));
  r = RunSubAgent(bg, sub_prov_, reg_, "sys", "who?", nullptr, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sub-agent finished without producing a final answer");

  // Opening the stream fails, so the run itself fails and its cause is wrapped.
  sub_prov_->Push(Reply{.OpenErr = base::Error("status 500")});
  r = RunSubAgent(bg, sub_prov_, reg_, "sys", "who?", nullptr, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sub-agent: status 500");
}

// Runtime assembly gives the task tool a gate without an approver, so by its own gate the
// sub-agent's write would pass an "ask" rule silently. It goes through the parent's gate and
// reaches the user instead.
TEST_F(TaskTest, AskRuleOfTheParentReachesTheSubAgentsCall) {
  MakeTask(0, AskBeforeWrites(nullptr));
  auto user = std::make_shared<DecliningUser>();
  sub_prov_->Push(Calls({{"s1", "write_file", R"({"path":"ch1.md"})"}}));
  sub_prov_->Push(Answer("I was not allowed to write."));
  // The parent's gate asks the declining user; the task tool's own gate, without an approver,
  // would have let the write through.
  auto a = MakeParent({.Gate = AskBeforeWrites(user)});
  ASSERT_TRUE(ParentTurn(a, R"({"prompt":"Rewrite chapter 1."})"));

  EXPECT_THAT(user->Asked(), ElementsAre("write_file ch1.md"));
  EXPECT_EQ(writes_.load(), 0);
  // The sub-agent's second request ends with the tool result of the refused write.
  auto sub_tool_msg = sub_prov_->Requests().at(1).Messages.back();
  EXPECT_THAT(sub_tool_msg.Content, StartsWith("blocked: the user declined this tool call"));
}

TEST_F(TaskTest, ParentHooksSeeAndBlockTheSubAgentsCalls) {
  MakeTask();
  // Blocks write_file and logs post-LLM calls, so the log can show that the sub-agent's reasoning
  // never reaches PostLLMCall.
  auto hooks = std::make_shared<RecordingHooks>();
  hooks->BlockTool = "write_file";
  hooks->BlockReason = "chapter files are frozen";
  hooks->PostLLM = true;
  sub_prov_->Push(Calls({{"s1", "read_file", "{}"}, {"s2", "write_file", R"({"path":"ch1.md"})"}}));
  sub_prov_->Push(Reply{{Reasoning("thinking"), Text("Blocked."), Done()}});
  auto a = MakeParent({.Hooks = hooks});
  ASSERT_TRUE(ParentTurn(a, R"({"prompt":"Rewrite chapter 1."})"));

  EXPECT_EQ(writes_.load(), 0);
  EXPECT_EQ(sub_prov_->Requests().at(1).Messages.back().Content, "blocked: chapter files are frozen");
  // The sub-agent's calls reach PreToolUse and PostToolUse; its reasoning does not reach
  // PostLLMCall, and only the parent's task call ends with SubagentStop.
  EXPECT_THAT(hooks->Log, ElementsAre("pre task", "pre read_file", "post read_file chapter text",
                                      "pre write_file", "post task Blocked.", "stop Blocked."));
}

TEST_F(TaskTest, SubAgentWritesGoThroughTheParentsPreEditCallback) {
  MakeTask();
  auto a = MakeParent({.ProjectChecks = {{"make check", "AGENTS.md", 3}}});
  std::vector<std::string> log;
  std::mutex mu;
  // Logging the write count at snapshot time shows the callback runs before the write.
  a->SetPreEditHook([&](const diff::Change& ch) {
    std::lock_guard lk(mu);
    log.push_back(base::Sprintf("snapshot %s (writes so far: %d)", ch.Path, writes_.load()));
  });
  sub_prov_->Push(Calls({{"s1", "write_file", R"({"path":"ch1.md"})"}}));
  sub_prov_->Push(Answer("Rewritten."));
  ASSERT_TRUE(ParentTurn(a, R"({"prompt":"Rewrite chapter 1."})"))
      << "the sub-agent's write is not the parent's: its readiness gate asks for no check";

  EXPECT_THAT(log, ElementsAre("snapshot ch1.md (writes so far: 0)")) << "taken before the write";
  EXPECT_EQ(writes_.load(), 1);
}

// A writer over a real file: its preview reads the file, its execution writes "new\n".
class FileWriter : public FakeTool, public tool::Previewer {
 public:
  explicit FileWriter(std::string path)
      : FakeTool("write_file", false,
                 [path](const base::Context&, std::string_view) {
                   auto st = base::fs::WriteFile(path, "new\n");
                   return tool::ExecResult{"written", st ? std::nullopt : std::optional(st.error())};
                 }),
        path_(std::move(path)) {}
  // Reads the current file, so the snapshot holds the old text that a rewind restores.
  base::Result<diff::Change> Preview(std::string_view) override {
    PL_ASSIGN_OR_RETURN(std::string old, base::fs::ReadFile(path_));
    return diff::Build(path_, old, "new\n", diff::kKindModify);
  }

 private:
  std::string path_;
};

TEST_F(TaskTest, SubAgentsWriteIsRewoundWithTheParentsTurn) {
  // mkdtemp replaces the X's in tmpl itself with a unique directory name.
  char tmpl[] = "/tmp/penlark-task-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string chapter = dir + "/ch1.md";
  ASSERT_TRUE(base::fs::WriteFile(chapter, "the first draft\n"));

  // A fresh registry with only the real-file writer, so the sub-agent's write lands on disk.
  reg_ = std::make_shared<tool::Registry>();
  reg_->Add(std::make_shared<FileWriter>(chapter));
  MakeTask();
  auto a = MakeParent();
  auto store = checkpoint::New(dir + "/session.ckpt", dir);
  // The callback is set on the parent only; the sub-agent reaches it through the call context.
  a->SetPreEditHook([store](const diff::Change& ch) { store->Snapshot(ch); });
  store->Begin(store->NextTurn(), "Rewrite chapter 1.", 0);
  sub_prov_->Push(Calls({{"s1", "write_file", R"({"path":"ch1.md"})"}}));
  sub_prov_->Push(Answer("Rewritten."));
  ASSERT_TRUE(ParentTurn(a, R"({"prompt":"Rewrite chapter 1."})"));
  ASSERT_EQ(base::fs::ReadFile(chapter).value(), "new\n");

  // The rewind restores the first draft, showing the sub-agent's write was snapshotted into the
  // parent's checkpoint.
  auto res = store->RestoreCode(0);
  EXPECT_FALSE(res.Err) << res.Err->Message();
  EXPECT_THAT(res.Restored, ElementsAre(chapter));
  EXPECT_EQ(base::fs::ReadFile(chapter).value(), "the first draft\n");
  // The directory is removed only when no ASSERT above has ended the test early.
  std::filesystem::remove_all(dir);
}

TEST_F(TaskTest, BackgroundTaskRunsAsAJobWithTheParentsChecks) {
  MakeTask(0, AskBeforeWrites(nullptr));
  auto user = std::make_shared<DecliningUser>();
  auto mgr = jobs::NewManager(nullptr);
  // The sub-agent's second reply waits on release, so the job is still running after the parent's
  // turn has ended.
  base::Channel<int> release;
  sub_prov_->Push(Calls({{"s1", "write_file", R"({"path":"ch2.md"})"}}));
  sub_prov_->Push(
      Reply{{Act([&](const base::Context& ctx) { (void)release.Receive(ctx); }), Text("Tried."), Done()}});
  // The parent is given the job manager through Jobs, which Execute needs for a background run.
  auto a = MakeParent({.Gate = AskBeforeWrites(user), .Jobs = mgr});
  ASSERT_TRUE(ParentTurn(a, R"({"prompt":"Rewrite chapter 2.","run_in_background":true})"));

  EXPECT_EQ(
      ParentToolOutput(a),
      "Started background task \"task-1\" (task). It runs across turns; collect its final answer with wait "
      "(or wait will return it once done), and you'll be notified when it finishes.");
  // The parent's turn is over; the job still runs, and its calls still reach the parent's sink.
  ASSERT_TRUE(Eventually([&] {
    for (auto& e : rec_->OfKind(event::Kind::ToolResult))
      if (e.Tool.ID == "t1/s1") return true;
    return false;
  }));
  EXPECT_EQ(mgr->Running().size(), 1u);
  ASSERT_TRUE(release.Send(base::Context::Background(), 1));
  auto res = mgr->Wait(base::Context::Background(), {"task-1"}, 0);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].Status, jobs::Status::Done);
  EXPECT_EQ(res[0].Output, "Tried.");
  // The label is "task" because no description was given.
  EXPECT_EQ(res[0].Label, "task");
  EXPECT_THAT(user->Asked(), ElementsAre("write_file ch2.md")) << "the gate taken at the start";
  EXPECT_EQ(writes_.load(), 0);
}

TEST_F(TaskTest, BackgroundFailureIsTheJobsResult) {
  auto t = MakeTask();
  auto mgr = jobs::NewManager(nullptr);
  sub_prov_->Push(Reply{.OpenErr = base::Error("status 503")});
  auto ctx = jobs::WithManager(base::Context::Background(), mgr);
  // Execute is called directly, with the manager in the context but no parent agent and no call
  // context.
  auto r = t->Execute(ctx, R"({"prompt":"p","description":"Survey names","run_in_background":true})");
  ASSERT_FALSE(r.Err);
  EXPECT_THAT(r.Output, StartsWith("Started background task \"task-1\" (Survey names)."));
  auto done = mgr->Wait(base::Context::Background(), {"task-1"}, 0).at(0);
  // The tool call succeeded; the provider's error shows up only as the job's Failed status and
  // output.
  EXPECT_EQ(done.Status, jobs::Status::Failed);
  EXPECT_EQ(done.Output, "sub-agent: status 503");
}

TEST(NestedSinkTest, FallbackWithoutACallContext) {
  auto fallback = std::make_shared<Recorder>();
  auto bg = base::Context::Background();
  EXPECT_EQ(NestedSink(bg, fallback), fallback);

  auto parent = std::make_shared<Recorder>();
  auto sink = NestedSink(WithCallContext(bg, CallInfo{.ParentID = "p9", .Sink = parent}), fallback);
  // Of these six kinds only dispatch and result should come through, re-keyed under "p9", and
  // nothing should reach the fallback once a call-context sink exists.
  for (auto k : {event::Kind::ToolDispatch, event::Kind::Text, event::Kind::ToolResult, event::Kind::Usage,
                 event::Kind::Notice, event::Kind::ToolProgress}) {
    event::Event e;
    e.Kind = k;
    e.Tool.ID = "c1";
    sink->Emit(e);
  }
  auto got = parent->Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Kind, event::Kind::ToolDispatch);
  EXPECT_EQ(got[1].Kind, event::Kind::ToolResult);
  EXPECT_EQ(got[1].Tool.ID, "p9/c1");
  EXPECT_EQ(got[1].Tool.ParentID, "p9");
  EXPECT_TRUE(fallback->Events().empty());
}

}  // namespace
}  // namespace penlark::agent
