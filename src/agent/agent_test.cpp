/*
 * Unit tests of the agent's turn loop, run against ScriptedProvider, which replays queued replies
 * step by step and records every request it receives. They check the order of emitted events, what
 * the session keeps after each round, usage and cache totals, warnings for finish reasons, the
 * max-steps pause, the tool hooks, the final-answer readiness gate, cancellation, and a missing
 * sink or gate. TurnTest agents are built over the fixture's shared provider, registry, session
 * and recorder. Loops that cover several cases replace some of these members before each Make.
 */
#include "agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/fakes_test.h"
#include "agent/scripted_provider_test.h"
#include "base/format.h"

namespace penlark::agent {
namespace {

using namespace penlark::agent::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TurnTest : public ::testing::Test {
 protected:
  // Make reads the members as they are when it is called, so a case that swaps prov_, sess_ or
  // rec_ must do so before calling it.
  std::shared_ptr<Agent> Make(Options o = {}) {
    return New(prov_, reg_, sess_, event::Sync(rec_), std::move(o));
  }

  std::vector<std::string> Roles() const {
    std::vector<std::string> out;
    for (auto& m : sess_->Snapshot()) out.push_back(m.Role);
    return out;
  }

  void AddTool(std::string name, bool ro, ExecFn fn) {
    reg_->Add(std::make_shared<FakeTool>(name, ro, std::move(fn)));
  }

  std::shared_ptr<tool::Registry> reg_ = std::make_shared<tool::Registry>();
  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<Session> sess_ = NewSession("You help write novels.");
  base::Context ctx_ = base::Context::Background();
};

// Completion tokens are derived as total minus prompt. For example, MakeUsage(100, 120, 60, 40)
// gives 20 completion tokens, 60 cache hits and 40 misses.
provider::Usage MakeUsage(int64_t prompt, int64_t total, int64_t hit = 0, int64_t miss = 0,
                          std::string finish = "stop") {
  return provider::Usage{.PromptTokens = prompt,
                         .CompletionTokens = total - prompt,
                         .TotalTokens = total,
                         .CacheHitTokens = hit,
                         .CacheMissTokens = miss,
                         .FinishReason = std::move(finish)};
}

TEST_F(TurnTest, PlainAnswerStreamsEventsAndRecordsTheReply) {
  // The tools are registered as zeta and then alpha, yet the request lists alpha first.
  AddTool("zeta", true, Returns(""));
  AddTool("alpha", true, Returns(""));
  auto pricing =
      std::make_shared<const provider::Pricing>(provider::Pricing{.CacheHit = 0.1, .Input = 1, .Output = 2});
  // The two reasoning chunks are joined into "Think harder", and the signature given with the last
  // chunk is the one stored.
  prov_->Push(Reply{{Reasoning("Think "), Reasoning("harder", "sig-1"), Text("Hello"), Text(""),
                     Text(" world"), UsageStep(MakeUsage(100, 120, 60, 40)), Done()}});
  auto a = Make({.Temperature = 0.7, .Pricing = pricing});

  ASSERT_TRUE(a->Run(ctx_, "Name my heroine."));

  EXPECT_THAT(rec_->Trace(), ElementsAre("turn_started", "reasoning", "text", "message", "usage"));
  EXPECT_EQ(rec_->OfKind(event::Kind::Text).size(), 3u) << "every text chunk is an event, the empty one too";
  auto msg = rec_->OfKind(event::Kind::Message).at(0);
  EXPECT_EQ(msg.Text, "Hello world");
  EXPECT_EQ(msg.Reasoning, "Think harder");
  auto usage = rec_->OfKind(event::Kind::Usage).at(0);
  EXPECT_EQ(usage.Usage->PromptTokens, 100);
  EXPECT_EQ(usage.Pricing, pricing);
  ASSERT_NE(usage.CacheDiagnostics, nullptr);
  EXPECT_FALSE(usage.CacheDiagnostics->PrefixChanged) << "the first request compares with itself";
  EXPECT_EQ(usage.SessionHit, 60);
  EXPECT_EQ(usage.SessionMiss, 40);

  EXPECT_THAT(Roles(), ElementsAre("system", "user", "assistant"));
  auto stored = sess_->Snapshot()[2];
  EXPECT_EQ(stored.Content, "Hello world");
  EXPECT_EQ(stored.ReasoningContent, "Think harder");
  EXPECT_EQ(stored.ReasoningSignature, "sig-1");

  auto req = prov_->Requests().at(0);
  ASSERT_EQ(req.Messages.size(), 2u);
  EXPECT_EQ(req.Messages[0].Role, "system");
  EXPECT_EQ(req.Messages[1].Content, "Name my heroine.");
  ASSERT_EQ(req.Tools.size(), 2u);
  EXPECT_EQ(req.Tools[0].Name, "alpha");
  EXPECT_EQ(req.Temperature, 0.7);
  // MaxTokens stays 0 when Options does not set it.
  EXPECT_EQ(req.MaxTokens, 0);

  EXPECT_EQ(a->LastUsage()->TotalTokens, 120);
  EXPECT_EQ(a->SessionCache().Hit, 60);
  EXPECT_EQ(a->SessionCache().Miss, 40);
}

// The text arrives before the tool call in the same round, so it belongs to the assistant message
// that carries the call.
TEST_F(TurnTest, ToolRoundFeedsResultsBackThenAnswers) {
  AddTool("read_file", true, Returns("It was a dark night."));
  Reply first = Calls({{"c1", "read_file", R"({"path":"ch1.md"})"}});
  first.Steps.insert(first.Steps.begin(), Text("Let me read."));
  prov_->Push(first);
  prov_->Push(Answer("Chapter one opens at night."));
  auto a = Make();

  ASSERT_TRUE(a->Run(ctx_, "Summarise chapter one."));

  EXPECT_THAT(rec_->Trace(), ElementsAre("turn_started", "text", "tool_dispatch(partial)", "message",
                                         "tool_dispatch", "tool_result", "text", "message"));
  EXPECT_THAT(Roles(), ElementsAre("system", "user", "assistant", "tool", "assistant"));
  auto msgs = sess_->Snapshot();
  EXPECT_EQ(msgs[2].ToolCalls.at(0).Arguments, R"({"path":"ch1.md"})");
  EXPECT_EQ(msgs[3].Content, "It was a dark night.");
  EXPECT_EQ(msgs[3].ToolCallID, "c1");
  EXPECT_EQ(msgs[3].Name, "read_file");
  ASSERT_EQ(prov_->Requests().size(), 2u);
  EXPECT_EQ(prov_->Requests()[1].Messages.size(), 4u) << "the second round sends the tool result";
  auto partial = rec_->OfKind(event::Kind::ToolDispatch).at(0);
  // The partial dispatch already carries the tool's read-only flag from the registry, but no
  // arguments yet.
  EXPECT_TRUE(partial.Tool.ReadOnly);
  EXPECT_TRUE(partial.Tool.Args.empty());
}

TEST_F(TurnTest, StreamFailuresEndTheTurnWithoutRecordingThePartialReply) {
  // In each case the first round's tool call succeeds and the second round fails. The partial
  // reply of the failed round must not be stored, while the earlier round stays.
  struct Case {
    std::string Name;
    penlark::agent::testing::Reply Reply;
    std::string Want;
  };
  std::vector<Case> cases = {
      {"refused before the stream", Reply{.OpenErr = base::Error("scripted: status 503")},
       "scripted: status 503"},
      {"error chunk mid-stream",
       Reply{{Text("Once"), ErrorChunk(base::Error("scripted: read stream: reset")), Done()}},
       "scripted: read stream: reset"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh session and provider are made for each case, while the registry is kept.
    sess_ = NewSession("sys");
    prov_ = std::make_shared<ScriptedProvider>();
    AddTool("read_file", true, Returns("text"));
    prov_->Push(Calls({{"c1", "read_file", "{}"}}));
    prov_->Push(c.Reply);
    auto a = Make();
    auto st = a->Run(ctx_, "go");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.Want);
    EXPECT_THAT(Roles(), ElementsAre("system", "user", "assistant", "tool")) << "earlier rounds stay";
  }
}

// With MaxSteps 1, the tool runs once and the turn stops before the second model call, so the
// queued answer is never requested.
TEST_F(TurnTest, MaxStepsPausesBeforeTheNextModelCall) {
  std::atomic<int> ran{0};
  AddTool("read_file", true, [&](const base::Context&, std::string_view) {
    ++ran;
    return tool::ExecResult{"ok", std::nullopt};
  });
  prov_->Push(Calls({{"c1", "read_file", "{}"}}));
  prov_->Push(Answer("never sent"));
  auto a = Make({.MaxSteps = 1});

  auto st = a->Run(ctx_, "go");
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      "paused after 1 tool-call rounds (agent.max_steps) — the work so far is saved; send another message to "
      "continue, or set max_steps higher or to 0 for no limit");
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(prov_->Requests().size(), 1u);
  EXPECT_THAT(Roles(), ElementsAre("system", "user", "assistant", "tool"));
}

TEST_F(TurnTest, FinishReasonsRaiseWarnings) {
  struct Case {
    std::string Reason;
    std::string Notice;  // empty: none
  };
  // Each warning reason yields one Warn notice after the usage event, while "stop" yields none.
  // Each case pushes one reply and uses it up, so the shared provider can serve the next case.
  for (const Case& c :
       std::vector<Case>{{"length", "response truncated: hit max output tokens"},
                         {"content_filter", "response blocked by content filter"},
                         {"repetition_truncation", "response truncated: model repetition detected"},
                         {"stop", ""}}) {
    SCOPED_TRACE(c.Reason);
    rec_ = std::make_shared<Recorder>();
    prov_->Push(Reply{{Text("partial"), UsageStep(MakeUsage(10, 20, 0, 10, c.Reason)), Done()}});
    ASSERT_TRUE(Make()->Run(ctx_, "go"));
    auto notices = rec_->OfKind(event::Kind::Notice);
    if (c.Notice.empty()) {
      EXPECT_TRUE(notices.empty());
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].Text, c.Notice);
      EXPECT_EQ(notices[0].Level, event::Level::Warn);
      EXPECT_THAT(rec_->Trace(), ElementsAre("turn_started", "text", "message", "usage", "notice"));
    }
  }
}

// The total is 0, so no usage event is emitted. The usage is still kept as LastUsage, and its 7
// hits and 3 misses still add to the session's cache totals.
TEST_F(TurnTest, UsageWithoutTotalIsKeptButNotReported) {
  prov_->Push(Reply{{Text("hi"), UsageStep(MakeUsage(0, 0, 7, 3)), Done()}});
  auto a = Make();
  ASSERT_TRUE(a->Run(ctx_, "go"));
  EXPECT_TRUE(rec_->OfKind(event::Kind::Usage).empty());
  ASSERT_NE(a->LastUsage(), nullptr);
  EXPECT_EQ(a->SessionCache().Hit, 7);
  EXPECT_EQ(a->SessionCache().Miss, 3);
}

TEST_F(TurnTest, CacheTotalsAndPrefixChangesAcrossRounds) {
  // The first call registers a new tool, so the second request's tool list differs.
  reg_->Add(std::make_shared<FakeTool>("read_file", true, [&](const base::Context&, std::string_view) {
    AddTool("grep", true, Returns(""));
    return tool::ExecResult{"ok", std::nullopt};
  }));
  Reply first = Calls({{"c1", "read_file", "{}"}});
  // Inserting before the last step puts the usage ahead of the reply's final step.
  first.Steps.insert(first.Steps.end() - 1, UsageStep(MakeUsage(1000, 1100, 800, 200)));
  prov_->Push(first);
  prov_->Push(Reply{{Text("done"), UsageStep(MakeUsage(1200, 1300, 900, 300)), Done()}});
  auto a = Make();
  ASSERT_TRUE(a->Run(ctx_, "go"));

  auto usage = rec_->OfKind(event::Kind::Usage);
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_FALSE(usage[0].CacheDiagnostics->PrefixChanged);
  EXPECT_TRUE(usage[1].CacheDiagnostics->PrefixChanged);
  EXPECT_THAT(usage[1].CacheDiagnostics->PrefixChangeReasons, ElementsAre("tools"));
  EXPECT_EQ(usage[1].CacheDiagnostics->CacheHitTokens, 900);
  // Session totals add up across rounds: 800 + 900 = 1700 hits and 200 + 300 = 500 misses.
  EXPECT_EQ(usage[1].SessionHit, 1700);
  EXPECT_EQ(usage[1].SessionMiss, 500);
}

// The hooks record what they receive. Mu guards the lists that PostToolUse and SubagentStop append
// to. When Pre is unset, PreToolUse returns a default HookDecision.
class FakeHooks : public ToolHooks {
 public:
  bool HasPostLlm = false;
  std::string PostLlmResult;
  std::vector<std::string> PostLlmSeen;
  std::mutex Mu;
  std::vector<std::string> PostToolOutputs;
  std::vector<std::string> SubagentStops;
  std::function<HookDecision(std::string_view)> Pre;

  bool HasPostLLMCall() override { return HasPostLlm; }
  // Each call is recorded as "round:reasoning", for example "1:raw thoughts".
  std::string PostLLMCall(const base::Context&, std::string_view reasoning, int round) override {
    PostLlmSeen.push_back(base::Sprintf("%d:%s", round, reasoning));
    return PostLlmResult;
  }
  void PostToolUse(const base::Context&, std::string_view, std::string_view,
                   std::string_view output) override {
    std::lock_guard lk(Mu);
    PostToolOutputs.emplace_back(output);
  }
  std::string PreCompact(const base::Context&, std::string_view) override { return ""; }
  HookDecision PreToolUse(const base::Context&, std::string_view tool, std::string_view) override {
    return Pre ? Pre(tool) : HookDecision{};
  }
  void SubagentStop(const base::Context&, std::string_view answer) override {
    std::lock_guard lk(Mu);
    SubagentStops.emplace_back(answer);
  }
};

TEST_F(TurnTest, PostLLMCallHookReplacesTheShownReasoning) {
  struct Case {
    std::string Name;
    std::string Signature;
    std::string WantStored;
  };
  // Unsigned reasoning is stored as the hook's text. Signed reasoning is stored exactly as
  // received, together with its signature.
  for (const Case& c : std::vector<Case>{{"no signature: the hook's text is stored", "", "condensed"},
                                         {"signed reasoning is stored as received", "sig", "raw thoughts"}}) {
    SCOPED_TRACE(c.Name);
    rec_ = std::make_shared<Recorder>();
    sess_ = NewSession("sys");
    auto hooks = std::make_shared<FakeHooks>();
    hooks->HasPostLlm = true;
    hooks->PostLlmResult = "condensed";
    prov_->Push(Reply{{Reasoning("raw "), Reasoning("thoughts", c.Signature), Text("answer"), Done()}});
    ASSERT_TRUE(Make({.Hooks = hooks})->Run(ctx_, "go"));

    // With a post-LLM hook, reasoning is not streamed. A single reasoning event carrying the
    // hook's text follows the streamed text.
    EXPECT_THAT(rec_->Trace(), ElementsAre("turn_started", "text", "reasoning", "message"))
        << "no reasoning delta while streaming";
    EXPECT_EQ(rec_->OfKind(event::Kind::Reasoning).at(0).Text, "condensed");
    EXPECT_EQ(rec_->OfKind(event::Kind::Message).at(0).Reasoning, "condensed");
    EXPECT_THAT(hooks->PostLlmSeen, ElementsAre("1:raw thoughts"));
    EXPECT_EQ(sess_->Snapshot().back().ReasoningContent, c.WantStored);
  }
}

// ---- readiness gate --------------------------------------------------------------------------

class ReadinessTest : public TurnTest {
 protected:
  void SetUp() override {
    AddTool("todo_write", true, Returns("ok"));
    AddTool("complete_step", true, Returns("ok"));
    AddTool("read_file", true, Returns("text"));
    AddTool("bash", false, Returns("passed"));
    reg_->Add(std::make_shared<FakeWriter>("write_file", Returns("written")));
  }
};

const std::string kPendingTodos =
    R"({"todos":[{"content":" Draft chapter 3 ","status":"pending"},{"content":"  ","status":"in_progress"},{"content":"Outline","status":"completed"}]})";

TEST_F(ReadinessTest, ThirdFailedCheckEndsTheTurnEvenWithToolRoundsBetween) {
  // The readiness check fails at "All done!", again at "Really done." after a read_file round, and
  // a third time at the last answer. That third failure ends the turn, which makes five requests
  // in all.
  prov_->Push(Calls({{"t1", "todo_write", kPendingTodos}}));
  prov_->Push(Answer("All done!"));
  prov_->Push(Calls({{"r1", "read_file", "{}"}}));
  prov_->Push(Answer("Really done."));
  prov_->Push(Answer("Done, I promise."));
  auto st = Make()->Run(ctx_, "Draft chapter 3.");

  const std::string reasons =
      "latest successful todo_write still has incomplete items: Draft chapter 3: pending, todo 2: "
      "in_progress";
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "final-answer readiness failed 3 times: " + reasons);
  auto notices = rec_->OfKind(event::Kind::Notice);
  // Only the first two failures become notices; the third becomes the error returned by Run.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].Text, "final-answer readiness blocked: " + reasons);
  EXPECT_EQ(notices[0].Level, event::Level::Warn);
  EXPECT_EQ(prov_->Requests().size(), 5u);
  auto msgs = sess_->Snapshot();
  EXPECT_EQ(msgs[5].Role, "user");
  EXPECT_EQ(msgs[5].Content,
            "Host final-answer readiness check failed. Before giving a final answer, address the missing "
            "host-observable receipts: " +
                reasons + ". Run the required tool calls, then answer when readiness is satisfied.");
}

TEST_F(ReadinessTest, ReasonsForTodosChecksAndSteps) {
  const std::vector<instruction::VerifyCheck> checks = {
      {" make test ", "", 0}, {"./verify.sh", " notes.md ", 12}, {"   ", "x.md", 3}};
  struct Case {
    std::string Name;
    bool PlanMode;
    std::vector<Reply> Work;  // tool rounds before the answer
    std::string Want;         // the reasons of the first failed check; empty: the answer stands
  };
  std::vector<Case> cases = {
      {"plan mode lets open to-do items pass", true, {Calls({{"t1", "todo_write", kPendingTodos}})}, ""},
      {"a write needs every project check afterwards",
       false,
       {Calls({{"w1", "write_file", R"({"path":"ch1.md"})"}})},
       R"(run "make test" from project memory after the latest write; run "./verify.sh" from notes.md:12 after the latest write)"},
      {"checks that ran after the write satisfy it",
       false,
       {Calls({{"w1", "write_file", R"({"path":"ch1.md"})"}}),
        Calls({{"b1", "bash", R"({"command":"make test"})"}}),
        Calls({{"b2", "bash", R"({"command":"./verify.sh"})"}})},
       ""},
      {"a check run before the write does not count",
       false,
       {Calls({{"b1", "bash", R"({"command":"make test"})"}, {"b2", "bash", R"({"command":"./verify.sh"})"}}),
        Calls({{"w1", "write_file", R"({"path":"ch1.md"})"}})},
       R"(run "make test" from project memory after the latest write; run "./verify.sh" from notes.md:12 after the latest write)"},
      {"a to-do list asks for complete_step after the write; a failed one leaves no receipt",
       false,
       {Calls({{"t1", "todo_write", R"({"todos":[{"content":"Draft","status":"completed"}]})"}}),
        Calls({{"w1", "write_file", R"({"path":"ch1.md"})"}}),
        Calls({{"b1", "bash", R"({"command":"make test"})"}}),
        Calls({{"b2", "bash", R"({"command":"./verify.sh"})"}}),
        Calls({{"s1", "complete_step", R"({"step":"Draft","fail":true})"}})},
       "call complete_step after the latest write"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    rec_ = std::make_shared<Recorder>();
    prov_ = std::make_shared<ScriptedProvider>();
    // complete_step is re-registered for each case so that it fails whenever its arguments contain
    // "fail". A failed step leaves no receipt.
    reg_->Add(
        std::make_shared<FakeTool>("complete_step", true, [](const base::Context&, std::string_view args) {
          if (args.find("fail") != std::string_view::npos)
            return tool::ExecResult{"", base::Error("step not verified")};
          return tool::ExecResult{"ok", std::nullopt};
        }));
    for (auto& r : c.Work) prov_->Push(r);
    // Two answers are queued so that a blocked first answer still has a reply to follow it.
    prov_->Push(Answer("finished"));
    prov_->Push(Answer("finished again"));
    auto a = Make({.ProjectChecks = checks});
    a->SetPlanMode(c.PlanMode);
    // Run must succeed unless the case expects the gate to block.
    ASSERT_TRUE(a->Run(ctx_, "go").has_value() || !c.Want.empty());
    auto notices = rec_->OfKind(event::Kind::Notice);
    if (c.Want.empty()) {
      EXPECT_TRUE(notices.empty());
      // A passing case makes one request per work round plus one for the answer.
      EXPECT_EQ(prov_->Requests().size(), c.Work.size() + 1);
    } else {
      ASSERT_FALSE(notices.empty());
      EXPECT_EQ(notices[0].Text, "final-answer readiness blocked: " + c.Want);
    }
  }
}

// ---- cancellation ----------------------------------------------------------------------------

TEST_F(TurnTest, CancelMidStreamEndsWithTheContextErrorAndStopsTheReader) {
  auto [cctx, cancel] = ctx_.WithCancel();
  prov_->Push(
      Reply{{Text("Once upon"), Act([](const base::Context& c) { c.Wait(); }), Text(" a time"), Done()}});
  rec_->OnEmit([c = cancel](const event::Event& e) {
    if (e.Kind == event::Kind::Text) c();
  });
  auto st = Make()->Run(cctx, "Tell a story.");

  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().Message();
  EXPECT_THAT(Roles(), ElementsAre("system", "user")) << "no assistant message for the cancelled round";
  // Running() falling to zero shows that the provider's reader task ended after the cancel.
  EXPECT_TRUE(Eventually([&] { return prov_->Running() == 0; })) << "the reader task is still running";
}

TEST_F(TurnTest, CancelMidToolEndsEveryRunningCallAndTheTurn) {
  auto [cctx, cancel] = ctx_.WithCancel();
  std::atomic<int> started{0}, finished{0};
  // Each call blocks until the context is cancelled, so started reaching 3 proves that all three
  // calls are running at the same time.
  AddTool("grep", true, [&](const base::Context& c, std::string_view) {
    ++started;
    c.Wait();
    ++finished;
    return tool::ExecResult{"", *c.Err()};
  });
  prov_->Push(Calls({{"g1", "grep", "{}"}, {"g2", "grep", "{}"}, {"g3", "grep", "{}"}}));
  prov_->Push(Answer("never"));
  // The cancel is sent only once all three calls are in flight, so every one of them must be ended
  // by it.
  std::thread canceller([&, c = cancel] {
    Eventually([&] { return started.load() == 3; });
    c();
  });
  auto st = Make()->Run(cctx, "Find the villain.");
  canceller.join();

  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().Message();
  EXPECT_EQ(finished.load(), 3) << "a call task outlived the turn";
  for (auto& r : rec_->OfKind(event::Kind::ToolResult)) EXPECT_EQ(r.Tool.Err, "context canceled");
  // Each cancelled call still gets a tool message, which holds the context error.
  EXPECT_THAT(Roles(), ElementsAre("system", "user", "assistant", "tool", "tool", "tool"));
}

TEST_F(TurnTest, NullSinkAndNullGateAreAbsent) {
  AddTool("write_file", false, Returns("written"));
  prov_->Push(Calls({{"w1", "write_file", "{}"}}));
  prov_->Push(Answer("ok"));
  // With a null sink and a null gate, the non-read-only write_file still runs, and its output is
  // stored at index 3.
  auto a = New(prov_, reg_, sess_, nullptr, Options{});
  a->SetGate(nullptr);
  ASSERT_TRUE(a->Run(ctx_, "go"));
  EXPECT_EQ(sess_->Snapshot()[3].Content, "written");
}

}  // namespace
}  // namespace penlark::agent
