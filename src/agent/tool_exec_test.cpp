/*
 * Runs whole agent turns through a scripted provider to check the tool executor from the outside:
 * how consecutive read-only calls form parallel batches capped at eight tasks, the order of the
 * checks before a call, how errors, exceptions and oversized outputs become text for the model,
 * the loop guard, and what a tool finds in its call context. A test registers fake tools in the
 * fixture's registry, queues tool rounds with Turn on an agent built by Make, then reads back the
 * recorded events and the session's "tool" messages. Table-driven tests replace the session and
 * recorder per case before building the agent, so indexes and counts start over.
 */
#include "agent/tool_exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "agent/agent.h"
#include "agent/fakes_test.h"
#include "agent/scripted_provider_test.h"
#include "base/channel.h"
#include "base/format.h"
#include "jobs/jobs.h"
#include "memory/queue.h"

namespace penlark::agent {
namespace {

using namespace penlark::agent::testing;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

class ExecTest : public ::testing::Test {
 protected:
  // Passes the fixture's current provider, registry, session and recorder, so a case that replaces
  // sess_ or rec_ must do so before calling Make, or the agent keeps the old ones.
  std::shared_ptr<Agent> Make(Options o = {}) {
    return New(prov_, reg_, sess_, event::Sync(rec_), std::move(o));
  }
  // The bool is the tool's ReadOnly answer, which decides both batching and whether plan mode and
  // the pre-edit hook treat it as a writer.
  void AddTool(std::string name, bool ro, ExecFn fn) {
    reg_->Add(std::make_shared<FakeTool>(name, ro, std::move(fn)));
  }

  // Runs one turn: the given tool rounds, then a final answer.
  base::Status Turn(std::shared_ptr<Agent> a, std::vector<std::vector<provider::ToolCall>> rounds) {
    // Each round becomes one provider reply made only of tool calls; the closing answer ends the
    // turn, so Run returns once every round has executed.
    for (auto& r : rounds) prov_->Push(Calls(r));
    prov_->Push(Answer("done"));
    return a->Run(base::Context::Background(), "go");
  }

  // The "tool" messages of the session, in order.
  std::vector<provider::Message> ToolMessages() const {
    std::vector<provider::Message> out;
    // Tool results reach the session as messages with role "tool", one per call, in call order.
    for (auto& m : sess_->Snapshot())
      if (m.Role == "tool") out.push_back(m);
    return out;
  }

  // Shared by every test; Make reads them at construction, and the registry keeps its tools across
  // the cases of a table-driven test.
  std::shared_ptr<tool::Registry> reg_ = std::make_shared<tool::Registry>();
  std::shared_ptr<ScriptedProvider> prov_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<Session> sess_ = NewSession("sys");
};

// Reads, a write, a read: the first two run together, the rest one at a time on the turn's
// task, and everything comes back in call order even when the first read finishes last.
TEST_F(ExecTest, BatchesKeepCallOrderWhateverTheCompletionOrder) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> finished;
  std::map<std::string, std::thread::id> thread_of;
  // Records both the finishing order and the thread, which is how the test tells a batch task from
  // the turn's own task.
  auto record = [&](const std::string& what) {
    std::lock_guard lk(mu);
    finished.push_back(what);
    thread_of[what] = std::this_thread::get_id();
    cv.notify_all();
  };
  // The fake tells its calls apart by the raw argument string, so each path's JSON is compared
  // byte for byte.
  AddTool("read_file", true, [&](const base::Context&, std::string_view args) {
    std::string path = std::string(args);
    if (path == R"({"path":"a"})") {
      // The slow call: it waits for the second read of its batch to finish first.
      std::unique_lock lk(mu);
      // c1 waits for c2 to finish; if the two reads ran one after the other on the same task, this
      // wait would never end, so the test only returns when they run concurrently.
      cv.wait(lk, [&] {
        return std::find(finished.begin(), finished.end(), R"({"path":"b"})") != finished.end();
      });
    }
    record(path);
    return tool::ExecResult{"read " + path, std::nullopt};
  });
  reg_->Add(std::make_shared<FakeWriter>("edit_file", [&](const base::Context&, std::string_view) {
    record("edit");
    return tool::ExecResult{"edited", std::nullopt};
  }));
  // Run is called on this thread, so calls that execute inline report this id.
  auto turn_thread = std::this_thread::get_id();

  // Groups traced through executeTools: c1 and c2 are read-only and adjacent, one batch of two; c3
  // is a writer and ends the batch; c4 follows a writer and has no read-only neighbour after it,
  // so end - start is 1 and it runs inline.
  ASSERT_TRUE(Turn(Make(), {{{"c1", "read_file", R"({"path":"a"})"},
                             {"c2", "read_file", R"({"path":"b"})"},
                             {"c3", "edit_file", R"({"path":"ch1.md"})"},
                             {"c4", "read_file", R"({"path":"d"})"}}}));

  // b finishes before a because a waits for it; the edit and d only start after the batch's tasks
  // are joined.
  EXPECT_THAT(finished, ElementsAre(R"({"path":"b"})", R"({"path":"a"})", "edit", R"({"path":"d"})"));
  EXPECT_NE(thread_of[R"({"path":"a"})"], turn_thread) << "a parallel batch runs on its own tasks";
  EXPECT_EQ(thread_of["edit"], turn_thread);
  EXPECT_EQ(thread_of[R"({"path":"d"})"], turn_thread) << "a batch of one runs on the turn's task";

  // Outcomes are stored by call index, so both the result events and the session messages follow
  // call order even though c2 finished first.
  std::vector<std::string> ids, contents;
  for (auto& r : rec_->OfKind(event::Kind::ToolResult)) ids.push_back(r.Tool.ID);
  for (auto& m : ToolMessages()) contents.push_back(m.ToolCallID + "=" + m.Content);
  EXPECT_THAT(ids, ElementsAre("c1", "c2", "c3", "c4"));
  EXPECT_THAT(contents, ElementsAre(R"(c1=read {"path":"a"})", R"(c2=read {"path":"b"})", "c3=edited",
                                    R"(c4=read {"path":"d"})"));
  // Every dispatch event precedes the first result, and the writer's carries its diff.
  auto trace = rec_->Trace();
  auto first_result = std::find(trace.begin(), trace.end(), "tool_result");
  EXPECT_EQ(std::count(trace.begin(), first_result, "tool_dispatch"), 4);
  auto dispatch = rec_->OfKind(event::Kind::ToolDispatch);
  // The full dispatch event is picked by excluding partial ones; the diff figures below are
  // whatever the fake writer's preview produces for this path.
  auto edit = std::find_if(dispatch.begin(), dispatch.end(),
                           [](auto& e) { return e.Tool.ID == "c3" && !e.Tool.Partial; });
  ASSERT_NE(edit, dispatch.end());
  EXPECT_EQ(edit->Tool.Args, R"({"path":"ch1.md"})");
  EXPECT_EQ(edit->Tool.FileDiff.Added, 1);
  EXPECT_EQ(edit->Tool.FileDiff.Removed, 1);
  EXPECT_THAT(edit->Tool.FileDiff.Diff, HasSubstr("+new"));
  EXPECT_FALSE(edit->Tool.ReadOnly);
}

// Twenty adjacent read-only calls form a single batch, so only the counting semaphore limits how
// many run at once.
TEST_F(ExecTest, NoMoreThanEightCallsRunAtOnce) {
  constexpr int kCalls = 20;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, started = 0, max_running = 0;
  AddTool("grep", true, [&](const base::Context&, std::string_view) {
    std::unique_lock lk(mu);
    ++running;
    ++started;
    max_running = std::max(max_running, running);
    cv.notify_all();
    // Hold the slot until the cap is reached (or no more calls can start), then leave a moment
    // for a ninth call to start if the executor allowed one.
    cv.wait(lk, [&] { return running >= 8 || started == kCalls; });
    // A ninth concurrent call would make running 9 and max_running would show it; with a correct
    // cap the wait times out after 20 ms and the slot is freed.
    cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return running > 8 || started == kCalls; });
    --running;
    return tool::ExecResult{"hit", std::nullopt};
  });
  std::vector<provider::ToolCall> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back({base::Sprintf("g%d", i), "grep", "{}"});

  ASSERT_TRUE(Turn(Make(), {calls}));
  // Exactly 8 proves both halves: the cap held, and the batch really filled it.
  EXPECT_EQ(max_running, 8);
  EXPECT_EQ(ToolMessages().size(), static_cast<size_t>(kCalls));
}

TEST_F(ExecTest, TodoAndStepCallsNeverRunInParallel) {
  auto turn_thread = std::this_thread::get_id();
  std::vector<std::string> off;
  std::mutex mu;
  for (std::string name : {"todo_write", "complete_step", "read_file"}) {
    AddTool(name, true, [&, name](const base::Context&, std::string_view) {
      if (std::this_thread::get_id() != turn_thread) {
        std::lock_guard lk(mu);
        off.push_back(name);
      }
      return tool::ExecResult{"ok", std::nullopt};
    });
  }
  ASSERT_TRUE(Turn(Make(), {{{"1", "read_file", "{}"},
                             {"2", "todo_write", "{}"},
                             {"3", "read_file", "{}"},
                             {"4", "complete_step", "{}"},
                             {"5", "read_file", "{}"}}}));
  EXPECT_TRUE(off.empty()) << "ran off the turn's task: " << ::testing::PrintToString(off);
}

// The block is per call: the writer is refused while the reader in the same reply still runs.
TEST_F(ExecTest, PlanModeBlocksWritersButRunsReaders) {
  std::atomic<bool> wrote{false};
  AddTool("write_file", false, [&](const base::Context&, std::string_view) {
    wrote = true;
    return tool::ExecResult{"written", std::nullopt};
  });
  AddTool("read_file", true, Returns("the text"));
  auto a = Make();
  a->SetPlanMode(true);
  ASSERT_TRUE(Turn(a, {{{"w", "write_file", "{}"}, {"r", "read_file", "{}"}}}));

  EXPECT_FALSE(wrote.load());
  auto msgs = ToolMessages();
  EXPECT_EQ(msgs[0].Content,
            "blocked: \"write_file\" is a writer tool and plan mode is read-only. Keep exploring with "
            "read-only tools, "
            "then write your plan as your reply — the user will be asked to approve it before any changes "
            "are made.");
  EXPECT_EQ(msgs[1].Content, "the text");
  EXPECT_EQ(rec_->OfKind(event::Kind::ToolResult).at(0).Tool.Err, "blocked: plan mode is read-only");
}

// A gate that decides from a table, or asks: it announces the question and waits for the
// answer (or the end of the context), as the interactive gate does.
class FakeGate : public Gate {
 public:
  // Allow and Deny answer at once, Fail returns a gate error, Ask blocks until the test's user
  // thread answers or cancels.
  enum ModeKind { Allow, Deny, Fail, Ask };
  ModeKind Mode = Allow;
  // Shared with the user thread, which sets it once the gate is waiting.
  std::shared_ptr<base::OneShot<bool>> Answer = std::make_shared<base::OneShot<bool>>();
  // Set before the wait so the user thread knows the question is pending before it answers or
  // cancels.
  std::atomic<bool> Asking{false};
  // One entry per check, formatted as "tool args ro", so tests can see whether and how the gate
  // was consulted.
  std::vector<std::string> Seen;

  GateResult Check(const base::Context& ctx, std::string_view tool, std::string_view args, bool ro) override {
    Seen.push_back(base::Sprintf("%s %s %t", tool, args, ro));
    switch (Mode) {
      case Allow:
        return {true, "", std::nullopt};
      case Deny:
        return {false, "denied by permission policy", std::nullopt};
      case Fail:
        return {false, "policy unreadable", base::Error("parse rules: bad glob")};
      case Ask: {
        Asking = true;
        auto got = Answer->Wait(ctx);
        // A cancelled context ends the wait with an error; executeOne treats that as a gate error
        // and shows it in both the output and the short error.
        if (!got) return {false, "approval aborted", got.error()};
        // No UserText is set, so executeOne falls back to "blocked by permission policy" as the
        // short error.
        if (!*got) return {false, "the user declined this tool call", std::nullopt};
        return {true, "", std::nullopt};
      }
    }
    // Only reached for a mode value outside the enum.
    return {};
  }
};

TEST_F(ExecTest, PermissionGateDecidesBeforeTheToolRuns) {
  struct Case {
    std::string Name;
    FakeGate::ModeKind Mode;
    std::optional<bool> UserAnswer;  // for Ask: what the user replies; nullopt: the turn is cancelled
    std::string WantOutput;
    std::string WantErr;
  };
  // Traced for "gate error": the output is "blocked: %s (%v)" with reason and error, "blocked:
  // policy unreadable (parse rules: bad glob)", and the short error "blocked: %v" gives "blocked:
  // parse rules: bad glob".
  std::vector<Case> cases = {
      {"allowed", FakeGate::Allow, {}, "written", ""},
      {"denied", FakeGate::Deny, {}, "blocked: denied by permission policy", "blocked by permission policy"},
      {"gate error",
       FakeGate::Fail,
       {},
       "blocked: policy unreadable (parse rules: bad glob)",
       "blocked: parse rules: bad glob"},
      {"asked and approved", FakeGate::Ask, true, "written", ""},
      {"asked and declined", FakeGate::Ask, false, "blocked: the user declined this tool call",
       "blocked by permission policy"},
      {"asked and cancelled", FakeGate::Ask, std::nullopt, "blocked: approval aborted (context canceled)",
       "blocked: context canceled"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    rec_ = std::make_shared<Recorder>();
    sess_ = NewSession("sys");
    std::atomic<int> ran{0};
    AddTool("write_file", false, [&](const base::Context&, std::string_view) {
      ++ran;
      return tool::ExecResult{"written", std::nullopt};
    });
    auto gate = std::make_shared<FakeGate>();
    gate->Mode = c.Mode;
    auto [cctx, cancel] = base::Context::Background().WithCancel();
    // Plays the user for the Ask cases: it waits until the gate is asking, then answers or cancels
    // the turn's context; for other modes it returns at once.
    std::thread user([&, cancel = cancel] {
      if (c.Mode != FakeGate::Ask) return;
      Eventually([&] { return gate->Asking.load(); });
      if (c.UserAnswer) {
        gate->Answer->Set(*c.UserAnswer);
      } else {
        cancel();
      }
    });
    prov_->Push(Calls({{"w1", "write_file", R"({"path":"ch1.md"})"}}));
    prov_->Push(Answer("done"));
    // Run receives the cancellable context, so cancelling it reaches the gate's wait through the
    // call.
    auto st = Make({.Gate = gate})->Run(cctx, "go");
    user.join();

    EXPECT_THAT(gate->Seen, ElementsAre(R"(write_file {"path":"ch1.md"} false)"));
    ASSERT_EQ(ToolMessages().size(), 1u);
    EXPECT_EQ(ToolMessages()[0].Content, c.WantOutput);
    EXPECT_EQ(rec_->OfKind(event::Kind::ToolResult).at(0).Tool.Err, c.WantErr);
    // The tool runs only when no check blocked it, and exactly those cases have an empty short
    // error.
    EXPECT_EQ(ran.load(), c.WantErr.empty() ? 1 : 0);
    // Run reports failure only when the user cancelled, since the cancel ends the whole turn and
    // not just the call.
    EXPECT_EQ(st.has_value(), c.Mode != FakeGate::Ask || c.UserAnswer.has_value());
  }
}

// The checks before a call run in a fixed order, and the first that decides ends the call.
TEST_F(ExecTest, ChecksRunInOrderAndTheFirstDecides) {
  AddTool("write_file", false, Returns("written"));
  struct Case {
    std::string Name;
    std::string Tool;
    bool PlanMode;
    FakeGate::ModeKind Gate;
    bool HookBlocks;
    std::string Want;
    bool GateAsked, HookAsked;
  };
  // Each case makes an earlier check decide while every later one would also refuse, so the output
  // shows which check ran first; "frobnicate" is never registered, so it fails the lookup before
  // plan mode is considered.
  std::vector<Case> cases = {
      {"unknown before plan mode", "frobnicate", true, FakeGate::Deny, true,
       "error: unknown tool \"frobnicate\"", false, false},
      {"plan mode before the gate", "write_file", true, FakeGate::Deny, true,
       "blocked: \"write_file\" is a writer", false, false},
      {"the gate before the hook", "write_file", false, FakeGate::Deny, true,
       "blocked: denied by permission policy", true, false},
      {"the hook after an allowing gate", "write_file", false, FakeGate::Allow, true, "blocked: no", true,
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    sess_ = NewSession("sys");
    auto gate = std::make_shared<FakeGate>();
    gate->Mode = c.Gate;
    auto hooks = std::make_shared<RecordingHooks>();
    if (c.HookBlocks) {
      hooks->BlockTool = c.Tool;
      hooks->BlockReason = "no";
    }
    auto a = Make({.Gate = gate, .Hooks = hooks});
    a->SetPlanMode(c.PlanMode);
    ASSERT_TRUE(Turn(a, {{{"x", c.Tool, "{}"}}}));
    EXPECT_THAT(ToolMessages().at(0).Content, ::testing::StartsWith(c.Want));
    // An empty Seen or hook log proves the later check was never reached.
    EXPECT_EQ(!gate->Seen.empty(), c.GateAsked);
    EXPECT_EQ(!hooks->Log.empty(), c.HookAsked);
  }
}

TEST_F(ExecTest, HooksSeeRawOutputsAndMayBlock) {
  AddTool("task", false, Returns("the sub-agent's answer"));
  // The failing bash gives an error and its own output, which the post hook should see without the
  // "error:" prefix executeOne adds afterwards.
  AddTool("bash", false, FailsWith("exit status 2", "make: *** [test] Error 2\n"));
  AddTool("write_file", false, Returns("written"));
  struct Case {
    std::string Name;
    provider::ToolCall Call;
    std::string BlockReason;  // the PreToolUse hook blocks write_file with this reason
    std::vector<std::string> WantLog;
    std::string WantOutput;
  };
  // The foreground task case also logs "stop" because SubagentStop runs only when
  // run_in_background is not true; the background case leaves it out.
  std::vector<Case> cases = {
      {"foreground task stops the sub-agent",
       {"t", "task", R"({"prompt":"research"})"},
       "",
       {"pre task", "post task the sub-agent's answer", "stop the sub-agent's answer"},
       "the sub-agent's answer"},
      {"background task does not",
       {"t", "task", R"({"prompt":"research","run_in_background":true})"},
       "",
       {"pre task", "post task the sub-agent's answer"},
       "the sub-agent's answer"},
      {"post hook gets the output before the error prefix",
       {"b", "bash", R"({"command":"make test"})"},
       "",
       {"pre bash", "post bash make: *** [test] Error 2\n"},
       "error: exit status 2\nmake: *** [test] Error 2\n"},
      {"blocked with a reason",
       {"w", "write_file", "{}"},
       "chapter files are frozen",
       {"pre write_file"},
       "blocked: chapter files are frozen"},
      {"blocked without a reason",
       {"w", "write_file", "{}"},
       "",
       {"pre write_file"},
       "blocked: blocked by a PreToolUse hook"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    sess_ = NewSession("sys");
    rec_ = std::make_shared<Recorder>();
    auto hooks = std::make_shared<RecordingHooks>();
    // Only write_file is blocked; for the other cases the hook lets the call through and just logs
    // it.
    if (c.Call.Name == "write_file") {
      hooks->BlockTool = "write_file";
      hooks->BlockReason = c.BlockReason;
    }
    ASSERT_TRUE(Turn(Make({.Hooks = hooks}), {{c.Call}}));
    EXPECT_EQ(hooks->Log, c.WantLog);
    EXPECT_EQ(ToolMessages().at(0).Content, c.WantOutput);
    if (c.Call.Name == "write_file") {
      EXPECT_EQ(rec_->OfKind(event::Kind::ToolResult).at(0).Tool.Err, "blocked by PreToolUse hook");
    }
  }
}

TEST_F(ExecTest, FailedCallsTellTheModelWhatWentWrong) {
  // The fake schema is taken from a FakeTool instance, the same kind AddTool registers for
  // edit_file, so it matches what the failed call appends.
  const std::string schema = FakeTool("x", true, Returns("")).Schema();
  AddTool("edit_file", false, FailsWith("old_string not found\nsearched 3 lines", "no match\n\n"));
  struct Case {
    std::string Name;
    std::string Args;
    std::string Want;
  };
  // Valid case traced: "error: %v\n%s" with error "old_string not found\nsearched 3 lines" and raw
  // output "no match\n\n" kept as is; in the invalid case the output's trailing newlines are cut
  // before the JSON hint and schema are added.
  std::vector<Case> cases = {
      {"valid arguments: the raw output follows the error", R"({"path":"ch1.md"})",
       "error: old_string not found\nsearched 3 lines\nno match\n\n"},
      {"invalid arguments: the schema follows", R"({"path":"ch1.md)",
       "error: old_string not found\n"
       "searched 3 lines\n"
       "no match\n"
       "The arguments were not valid JSON. "
       "Re-emit them exactly per this schema:\n" +
           schema},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    sess_ = NewSession("sys");
    rec_ = std::make_shared<Recorder>();
    ASSERT_TRUE(Turn(Make(), {{{"e", "edit_file", c.Args}}}));
    EXPECT_EQ(ToolMessages().at(0).Content, c.Want);
    // The short error is the first line of the error message only, whatever follows in the output.
    EXPECT_EQ(rec_->OfKind(event::Kind::ToolResult).at(0).Tool.Err, "old_string not found")
        << "first line only";
  }
}

TEST(ShortenOutputTest, CutsLongOutputsOnCharacterBoundaries) {
  struct Case {
    std::string Name;
    std::string Text;
    std::string WantHead, WantTail;  // empty: unchanged
    std::string WantNotice;
  };
  // START and END mark the two ends so the kept head and tail are easy to recognise.
  std::string ascii(40000, 'x');
  ascii.replace(0, 5, "START");
  ascii.replace(ascii.size() - 3, 3, "END");
  // "é" is two bytes: one straddles byte 16384, another the tail start.
  std::string multi = std::string(16383, 'a') + "é" + std::string(40000 - 16385 - 16384 - 1, 'b') + "é" +
                      std::string(16383, 'c');
  // The cases expect outputs up to 32768 bytes to pass unchanged and longer ones to keep 16384
  // bytes at each end; 40000 − 2 × 16384 = 7232 bytes elided. In the multi-byte case each cut
  // lands inside an "é", so the head and the tail each keep one more byte, 16385, and 40000 −
  // 32770 = 7230 are elided.
  std::vector<Case> cases = {
      {"exactly 32768 bytes pass", std::string(32768, 'z'), "", "", ""},
      {"40000 ASCII bytes", ascii, ascii.substr(0, 16384), ascii.substr(40000 - 16384),
       "tool output truncated: 7232 of 40000 bytes elided"},
      {"multi-byte characters at the cuts", multi, multi.substr(0, 16385), multi.substr(40000 - 16385),
       "tool output truncated: 7230 of 40000 bytes elided"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Shortened s = ShortenOutput(c.Text);
    if (c.WantHead.empty()) {
      EXPECT_FALSE(s.Truncated);
      EXPECT_EQ(s.Text, c.Text);
      continue;
    }
    EXPECT_TRUE(s.Truncated);
    EXPECT_EQ(s.Notice, c.WantNotice);
    // Whatever lies between the expected head and tail is the marker that replaces the middle.
    std::string marker =
        s.Text.substr(c.WantHead.size(), s.Text.size() - c.WantHead.size() - c.WantTail.size());
    EXPECT_EQ(s.Text.substr(0, c.WantHead.size()), c.WantHead);
    EXPECT_EQ(s.Text.substr(s.Text.size() - c.WantTail.size()), c.WantTail);
    // The elided count is read back out of the notice so the marker check follows each case's own
    // number.
    std::string elided = c.WantNotice.substr(std::string("tool output truncated: ").size());
    elided = elided.substr(0, elided.find(" bytes"));
    EXPECT_EQ(marker,
              "\n\n…[truncated " + elided + " bytes — rerun with narrower args to see the middle]…\n\n");
  }
}

TEST_F(ExecTest, TruncatedOutputIsFlaggedAndNoticed) {
  AddTool("read_file", true, Returns(std::string(40000, 'x')));
  ASSERT_TRUE(Turn(Make(), {{{"r", "read_file", "{}"}}}));
  // The notice follows the result event because executeTools emits it right after the result of
  // the truncated call.
  EXPECT_THAT(rec_->Trace(), ElementsAre("turn_started", "tool_dispatch(partial)", "tool_dispatch",
                                         "tool_result", "notice", "text", "message"));
  EXPECT_TRUE(rec_->OfKind(event::Kind::ToolResult).at(0).Tool.Truncated);
  EXPECT_EQ(rec_->OfKind(event::Kind::Notice).at(0).Text,
            "tool output truncated: 7232 of 40000 bytes elided");
  EXPECT_EQ(rec_->OfKind(event::Kind::Notice).at(0).Level, event::Level::Info);
}

// The loop guard over a sequence of tool rounds: the count it reports after each round (0 for
// no nudge).
TEST_F(ExecTest, LoopGuardNudgesAfterThreeIdenticalFailures) {
  AddTool("broken", true, FailsWith("disk on fire"));
  AddTool("fine", true, Returns("ok"));
  AddTool("write_file", false, Returns("written"));
  // Counts attempts so each failure's error text differs, which keeps the loop guard's signature
  // from ever repeating.
  auto flaky = std::make_shared<std::atomic<int>>(0);
  AddTool("flaky", true, [flaky](const base::Context&, std::string_view) {
    return tool::ExecResult{"", base::Error(base::Sprintf("attempt %d failed", ++*flaky))};
  });
  using Round = std::vector<provider::ToolCall>;
  // Unknown tools are not blocked but failed, so they count towards the guard.
  const Round unknown = {{"u", "frobnicate", "{}"}};
  const Round pair = {{"b1", "broken", "{}"}, {"b2", "broken", "{}"}};
  const Round mixed = {{"b1", "broken", "{}"}, {"f", "fine", "{}"}};
  const Round blocked = {{"w", "write_file", "{}"}};
  struct Case {
    std::string Name;
    std::vector<Round> Rounds;
    std::vector<int> WantCounts;
    bool PlanMode = false;
  };
  // Traced for "a different error starts over": two unknowns count 1 and 2, the pair has a new
  // signature and restarts at 1, then three unknowns count 1, 2 and 3 and only the last nudges.
  std::vector<Case> cases = {
      {"unknown tool, fourth round again", {unknown, unknown, unknown, unknown}, {0, 0, 3, 4}},
      {"a batch failing the same way", {pair, pair, pair}, {0, 0, 3}},
      {"a success in the batch clears the count", {pair, pair, mixed, pair, pair}, {0, 0, 0, 0, 0}},
      {"a different error starts over",
       {unknown, unknown, pair, unknown, unknown, unknown},
       {0, 0, 0, 0, 0, 3}},
      {"different error texts never match",
       {{{"x", "flaky", "{}"}}, {{"x", "flaky", "{}"}}, {{"x", "flaky", "{}"}}},
       {0, 0, 0}},
      {"blocked calls do not count", {blocked, blocked, blocked}, {0, 0, 0}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    sess_ = NewSession("sys");
    rec_ = std::make_shared<Recorder>();
    auto a = Make();
    // The blocked case needs plan mode so that the writer is refused, which makes its outcome
    // Blocked and resets the count.
    a->SetPlanMode(c.PlanMode);
    ASSERT_TRUE(Turn(a, c.Rounds));

    // The first tool message of each round carries the nudge.
    auto msgs = sess_->Snapshot();
    std::vector<int> counts;
    for (size_t i = 0; i < msgs.size(); ++i) {
      // The nudge is appended to the first output of a round, so only the first tool message after
      // each assistant reply is read; the system message comes first, so i − 1 is always valid
      // here.
      if (msgs[i].Role != "tool" || msgs[i - 1].Role != "assistant") continue;
      int n = 0;
      auto pos = msgs[i].Content.find("[loop guard] ");
      if (pos != std::string::npos) {
        auto at = msgs[i].Content.find("has now failed ", pos);
        // 15 is the length of "has now failed ", so the number right after it is parsed.
        n = std::stoi(msgs[i].Content.substr(at + 15));
      }
      counts.push_back(n);
    }
    EXPECT_EQ(counts, c.WantCounts);
    size_t nudges = std::count_if(c.WantCounts.begin(), c.WantCounts.end(), [](int n) { return n > 0; });
    // Each nudge emits one warning notice and these rounds produce no truncation notices, so the
    // notice count must equal the number of nudges.
    EXPECT_EQ(rec_->OfKind(event::Kind::Notice).size(), nudges);
    // The result events are emitted before the loop guard runs, so the nudge only reaches the
    // model's text and never the events.
    for (auto& r : rec_->OfKind(event::Kind::ToolResult))
      EXPECT_THAT(r.Tool.Output, Not(HasSubstr("[loop guard]")));
  }
}

TEST_F(ExecTest, LoopGuardTexts) {
  AddTool("broken", true, FailsWith("disk on fire"));
  const std::string tail =
      " times in a row with the same error. "
      "Re-sending it — even with the wording changed — will not help: the calls keep failing the same way. "
      "Change approach: if an argument is being truncated, write less in one call and split the work into several smaller calls; otherwise fix the arguments, use a different tool, or explain the blocker in your final answer.";
  struct Case {
    std::vector<provider::ToolCall> Round;
    std::string WantText, WantNotice;
  };
  // The broken case shows three newlines: the error line ends with one from "error: %v\n%s" with
  // empty output, then the nudge adds two.
  std::vector<Case> cases = {
      {{{"u", "frobnicate", "{}"}},
       "error: unknown tool \"frobnicate\"\n\n[loop guard] \"frobnicate\" has now failed 3" + tail,
       "loop guard: frobnicate failed 3× the same way — nudging the model to change approach"},
      {{{"b1", "broken", "{}"}, {"b2", "broken", "{}"}},
       "error: disk on fire\n\n\n[loop guard] this batch of 2 tool calls has now failed 3" + tail,
       "loop guard: a batch of 2 calls failed 3× the same way — nudging the model to change approach"},
  };
  for (auto& c : cases) {
    sess_ = NewSession("sys");
    rec_ = std::make_shared<Recorder>();
    ASSERT_TRUE(Turn(Make(), {c.Round, c.Round, c.Round}));
    auto msgs = ToolMessages();
    // The nudge goes on the first call of the third round, which is this index counted back from
    // the end of the messages.
    EXPECT_EQ(msgs[msgs.size() - c.Round.size()].Content, c.WantText);
    auto notices = rec_->OfKind(event::Kind::Notice);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].Text, c.WantNotice);
    EXPECT_EQ(notices[0].Level, event::Level::Warn);
  }
}

class StubAsker : public Asker {
 public:
  // Returns no answers; the test only compares the asker's identity in the call context.
  base::Result<std::vector<event::AskAnswer>> Ask(const base::Context&,
                                                  const std::vector<event::AskQuestion>&) override {
    return std::vector<event::AskAnswer>{};
  }
};

TEST_F(ExecTest, ToolsFindTheirCallContext) {
  // One project check is enough to see the count arrive in the tool's context.
  const std::vector<instruction::VerifyCheck> checks = {{"make test", "AGENTS.md", 4}};
  auto asker = std::make_shared<StubAsker>();
  auto sink_seen = std::make_shared<std::shared_ptr<event::Sink>>();
  std::string seen;
  AddTool("bash", false, [&](const base::Context& c, std::string_view) {
    // The call context carries the call's own ID as ParentID, the event sink and the asker set on
    // the agent.
    auto info = CallContext(c);
    if (!info) return tool::ExecResult{"", base::Error("no call context")};
    *sink_seen = info->Sink;
    // The ledger is found without any option being passed, so the agent built by Make carries one
    // by default.
    seen = base::Sprintf("id=%s asker=%t ledger=%t checks=%d", info->ParentID, info->Asker == asker,
                         evidence::FromContext(c) != nullptr, instruction::FromContext(c).size());
    auto progress = tool::ProgressFrom(c);
    // Progress is emitted as a ToolProgress event tagged with the calling tool's ID, which the
    // assertions below check.
    if (progress) (*progress)("compiling…");
    return tool::ExecResult{"ok", std::nullopt};
  });
  auto a = Make({.ProjectChecks = checks});
  a->SetAsker(asker);
  ASSERT_TRUE(Turn(a, {{{"call-7", "bash", R"({"command":"make test"})"}}}));

  EXPECT_EQ(seen, "id=call-7 asker=true ledger=true checks=1");
  ASSERT_NE(*sink_seen, nullptr);
  auto progress = rec_->OfKind(event::Kind::ToolProgress);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].Tool.ID, "call-7");
  EXPECT_EQ(progress[0].Tool.Output, "compiling…");
}

// A gate that lets every call run, a "ls" line by the read-only allowance.
class GrantGate : public Gate {
 public:
  GateResult Check(const base::Context&, std::string_view, std::string_view args, bool) override {
    // Allows everything; only the "ls" call is marked as let through by the read-only allowance.
    return {.Allowed = true, .ReadOnlyAllowance = args == R"({"command":"ls"})"};
  }
};

// Why the gate let a call run reaches the tool: a call allowed only because it reads runs with the
// read-only grant, every other call (and every call where no gate is consulted) with the approved
// one; no call's grant passes to the next.
TEST_F(ExecTest, ToolsFindWhyTheGateLetThemRun) {
  std::vector<std::string> seen;
  AddTool("bash", false, [&](const base::Context& c, std::string_view a) {
    seen.push_back(std::string(a) +
                   (tool::GrantFrom(c) == tool::Grant::ReadOnly ? " read-only" : " approved"));
    return tool::ExecResult{"ok", std::nullopt};
  });
  const std::vector<provider::ToolCall> calls = {{"c1", "bash", R"({"command":"ls"})"},
                                                 {"c2", "bash", R"({"command":"make"})"}};
  ASSERT_TRUE(Turn(Make({.Gate = std::make_shared<GrantGate>()}), {calls}));
  // The second turn has no gate, so both calls keep the default approved grant, including "ls".
  ASSERT_TRUE(Turn(Make(), {calls}));
  EXPECT_THAT(seen, ElementsAre(R"({"command":"ls"} read-only)", R"({"command":"make"} approved)",
                                R"({"command":"ls"} approved)", R"({"command":"make"} approved)"));
}

TEST_F(ExecTest, PreEditHookSeesWritersChangeBeforeItRuns) {
  std::vector<std::string> log;
  reg_->Add(std::make_shared<FakeWriter>("edit_file", [&](const base::Context&, std::string_view) {
    log.push_back("edit ran");
    return tool::ExecResult{"edited", std::nullopt};
  }));
  AddTool("read_file", true, Returns("text"));
  auto a = Make();
  a->SetPreEditHook([&](const diff::Change& ch) { log.push_back("snapshot " + ch.Path); });
  // The reader is skipped because the hook only looks at writers; e2's path is the one for which
  // the fake writer gives no change, so the hook is not called yet the edit still runs.
  ASSERT_TRUE(Turn(a, {{{"r", "read_file", R"({"path":"ch1.md"})"},
                        {"e1", "edit_file", R"({"path":"ch1.md"})"},
                        {"e2", "edit_file", R"({"path":"fail"})"}}}));
  EXPECT_THAT(log, ElementsAre("snapshot ch1.md", "edit ran", "edit ran"))
      << "readers take no snapshot; a failed preview skips it but the call runs";
}

}  // namespace
}  // namespace penlark::agent

namespace penlark::agent {
namespace {

using namespace penlark::agent::testing;

// A writer whose preview throws instead of returning a result or an error.
class ThrowingPreview : public FakeTool, public tool::Previewer {
 public:
  ThrowingPreview(std::string name, ExecFn fn) : FakeTool(std::move(name), false, std::move(fn)) {}
  base::Result<diff::Change> Preview(std::string_view) override { throw std::runtime_error("preview broke"); }
};

// A tool that throws fails its own call; the turn, and the other calls of its batch, go on.
TEST_F(ExecTest, ThrowingToolsFailOnlyTheirCall) {
  AddTool("grep", true, [](const base::Context&, std::string_view) -> tool::ExecResult {
    throw std::runtime_error("index corrupt\nat line 3");
  });
  AddTool("ls", true, [](const base::Context&, std::string_view) -> tool::ExecResult { throw 42; });
  AddTool("read_file", true, Returns("the text"));
  std::atomic<bool> wrote{false};
  reg_->Add(std::make_shared<ThrowingPreview>("edit_file", [&](const base::Context&, std::string_view) {
    wrote = true;
    return tool::ExecResult{"edited", std::nullopt};
  }));
  auto a = Make();
  std::vector<std::string> snapshots;
  // The hook must be installed: executeOne only previews a writer before running it when a
  // pre-edit hook exists, and without it this writer would simply run.
  a->SetPreEditHook([&](const diff::Change& ch) { snapshots.push_back(ch.Path); });

  // grep, ls and read_file are adjacent readers and run as one parallel batch, so this also shows
  // a throw on a batch task staying inside its call.
  ASSERT_TRUE(Turn(a, {{{"g", "grep", R"({"pattern":"x"})"},
                        {"l", "ls", R"({"path":"."})"},
                        {"r", "read_file", R"({"path":"a"})"},
                        {"e", "edit_file", R"({"path":"a"})"}}}));
  auto msgs = ToolMessages();
  ASSERT_EQ(msgs.size(), 4u);
  // The thrown text fills the error and the tool output is empty, so "error: %v\n%s" ends with a
  // newline; the short error keeps only the first line.
  EXPECT_EQ(msgs[0].Content, "error: index corrupt\nat line 3\n");
  // An int throw has no message text, so it falls back to "unknown exception".
  EXPECT_EQ(msgs[1].Content, "error: unknown exception\n");
  EXPECT_EQ(msgs[2].Content, "the text");
  // The preview failure path builds the output as "error: " plus the text, with no trailing
  // newline.
  EXPECT_EQ(msgs[3].Content, "error: preview broke") << "no snapshot, so the writer must not run";
  EXPECT_FALSE(wrote.load());
  EXPECT_TRUE(snapshots.empty());
  auto results = rec_->OfKind(event::Kind::ToolResult);
  EXPECT_EQ(results.at(0).Tool.Err, "index corrupt");
  EXPECT_EQ(results.at(3).Tool.Err, "preview broke");
  auto dispatch = rec_->OfKind(event::Kind::ToolDispatch);
  EXPECT_EQ(dispatch.at(3).Tool.FileDiff, event::FileDiff{}) << "a throwing preview shows no diff";
}

class NoteQueue : public memory::Queue {
 public:
  // Keeps each note so the test can check that a tool reached this queue through its context.
  void QueueMemory(const std::string& note) override { Notes.push_back(note); }
  std::vector<std::string> Notes;
};

// Every call finds the job manager and the memory queue, and what a sub-agent it starts must be
// checked by: the agent's current gate, its pre-edit callback and the tool-call view of its hooks.
TEST_F(ExecTest, CallContextCarriesServicesAndTheParentsChecks) {
  auto mgr = jobs::NewManager(nullptr);
  auto queue = std::make_shared<NoteQueue>();
  auto hooks = std::make_shared<RecordingHooks>();
  hooks->PostLLM = true;
  hooks->BlockTool = "rm";
  auto first_gate = std::make_shared<FakeGate>();
  auto gate = std::make_shared<FakeGate>();
  std::vector<std::string> edits;
  std::optional<CallInfo> seen;
  bool found_services = false;
  AddTool("task", false, [&](const base::Context& c, std::string_view) {
    seen = CallContext(c);
    found_services = jobs::FromContext(c) == mgr && memory::QueueFromContext(c) == queue;
    if (auto q = memory::QueueFromContext(c)) q->QueueMemory("remembered");
    return tool::ExecResult{"ok", std::nullopt};
  });
  // first_gate is replaced by SetGate below, so the context must carry the gate current when the
  // call runs, not the one given at construction.
  auto a = Make({.Gate = first_gate, .Hooks = hooks, .Jobs = mgr});
  a->SetMemoryQueue(queue);
  a->SetGate(gate);
  a->SetPreEditHook([&](const diff::Change& ch) { edits.push_back(ch.Path); });
  ASSERT_TRUE(Turn(a, {{{"t", "task", R"({"prompt":"p"})"}}}));

  EXPECT_TRUE(found_services);
  EXPECT_THAT(queue->Notes, ElementsAre("remembered"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Gate, gate) << "the gate installed last";
  ASSERT_TRUE(seen->PreEdit);
  // Calling the forwarded callback must reach the agent's own pre-edit hook.
  seen->PreEdit(diff::Build("ch2.md", "a\n", "b\n", diff::kKindModify));
  EXPECT_THAT(edits, ElementsAre("ch2.md"));
  ASSERT_NE(seen->Hooks, nullptr);
  EXPECT_FALSE(seen->Hooks->HasPostLLMCall()) << "the view has no PostLLMCall";
  EXPECT_TRUE(seen->Hooks->PreToolUse(base::Context::Background(), "rm", "{}").Block);
  seen->Hooks->SubagentStop(base::Context::Background(), "answer");
  seen->Hooks->PostToolUse(base::Context::Background(), "rm", "{}", "gone");
  // The first three entries come from the agent's own hook calls for the foreground task; the last
  // two are the test's calls through the view.
  EXPECT_THAT(hooks->Log, ElementsAre("pre task", "post task ok", "stop ok", "pre rm", "post rm gone"))
      << "the view forwards only the tool-call hooks";

  // Without any of them, nothing is put in.
  sess_ = NewSession("sys");
  // The task tool stays in the registry, so the second turn calls it again and refills seen.
  seen.reset();
  ASSERT_TRUE(Turn(Make(), {{{"t", "task", R"({"prompt":"p"})"}}}));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Gate, nullptr);
  EXPECT_FALSE(seen->PreEdit);
  EXPECT_EQ(seen->Hooks, nullptr);
  // Without a job manager or queue the context lookups no longer match mgr and queue, so
  // found_services ends false.
  EXPECT_FALSE(found_services);
}

}  // namespace
}  // namespace penlark::agent
