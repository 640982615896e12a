// Raw input through Submit: each dispatch step and its precedence, and "!" commands run through
// /bin/bash with their streamed output, failures, time limit, cancellation and input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "control/ops_fixture_test.h"
#include "memory/memory.h"
#include "tests/support/secret_env.h"

namespace penlark::control {
namespace {

using agent::testing::Eventually;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fills only the name, description and body; the description is derived from the name, so two
// skills differ only by the name and body given here.
skill::Skill namedSkill(const std::string& name, const std::string& body) {
  skill::Skill s;
  s.Name = name;
  s.Description = name + " skill";
  s.Body = body;
  return s;
}

// Adds a controller with user commands, skills and project memory to the shared ops fixture, so
// the dispatch table can reach every step.
class SubmitTest : public testing::OpsTest {
 protected:
  std::shared_ptr<Controller> makeWithExtras() {
    Options o;
    o.SessionDir = sessions_;
    // "dup" exists both here and among the skills so the table can show which one wins; "greet"
    // uses $ARGUMENTS to check how the arguments are joined.
    o.Commands = {command::Command{.Name = "dup", .Description = "", .ArgHint = "", .Body = "command body $1", .Source = ""},
                  command::Command{.Name = "greet", .Description = "", .ArgHint = "", .Body = "hello $ARGUMENTS", .Source = ""}};
    o.Skills = {namedSkill("dup", "skill body"), namedSkill("review", "review body")};
    // Memory is loaded from the project directory, so "#" notes and /remember have a set to write
    // to and AGENTS.md is created there.
    o.Memory = std::make_shared<memory::Set>(memory::Load(project_, ""));
    return make(std::move(o));
  }
};

// Each case runs on one controller, in table order, and checks only what happened after its own
// line: new notices, an ended turn and the count of model requests.
TEST_F(SubmitTest, EachLineTakesTheFirstStepThatMatches) {
  write(project_ + "/notes.md", "the notes");
  struct Case {
    std::string Line;
    std::string Notice;  // a notice holding this text is emitted (empty: none expected)
    std::string Prompt;  // the model receives a user message holding this text (empty: no request)
    bool Turn = false;   // a turn ends (a guarded step that did not reach the model)
  };
  // The order matters: /compact comes before any turn, so it has nothing to compact, and /new
  // comes last, so it does not reset what the earlier cases built up.
  const Case cases[] = {
      // Before any turn: nothing to compact yet, so no model call.
      {"/compact", "compacted", "", false},
      {"/compact   keep the plan", "compacted", "", false},
      {"/compactx", "unknown command: /compactx", "", false},
      {"#  keep tabs", "remembered → ", "", false},
      {"#tag the line", "", "#tag the line", true},  // not a note: a plain message
      {"##  heading", "", "##  heading", true},
      {"/remember", "nothing to remember", "", false},
      {"/remember\tuse -j 3", "remembered → ", "", false},
      {"/rememberme", "unknown command: /rememberme", "", false},
      {"!", "usage: !<command>  (e.g. !ls -la)", "", false},
      {"!   ", "usage: !<command>  (e.g. !ls -la)", "", false},
      {"/mcp__srv__p a b", "unknown command: /mcp__srv__p a b", "", true},
      {"  plain words  ", "", "  plain words  ", true},  // untrimmed
      {"look at @notes.md.", "", "<file path=\"notes.md\">\nthe notes\n</file>", true},
      {project_ + "/notes.md", "", "Referenced context:\n\n<file path=\"" + project_ + "/notes.md\">", true},
      {"/tree", "branches: ", "", false},
      {"/branch 0", "usage: /branch [turn] [name]", "", false},
      {"/rewind 2 sideways", "usage: /rewind [turn] [code|conversation|both]", "", false},
      {"/switch", "usage: /switch <branch id|name>", "", false},
      {"/memory", "memory files", "", false},
      {"/memories", "unknown command: /memories", "", false},
      {"/dup one two", "", "command body one", true},  // the command wins over the skill
      {"/review now", "", "review body", true},
      {"/greet  a   b", "", "hello a b", true},
      {"/nosuch", "unknown command: /nosuch", "", false},
      {"/new", "new session", "", false},
  };
  // The controller is shared across all cases, so the two remembered notes both end up in the same
  // AGENTS.md checked after the loop.
  auto c = makeWithExtras();
  for (const auto& cs : cases) {
    // Snapshots taken before the line, so that a notice or request left over from an earlier case
    // cannot satisfy this one.
    const size_t notices_before = notices().size();
    const size_t turns_before = turnsDone();
    const size_t requests_before = srv_.RequestCount();
    // An answer is queued only when a request is expected; the fake server then has a reply ready
    // for the single request the case allows.
    if (!cs.Prompt.empty()) srv_.Enqueue(testing::Answer("ok"));
    EXPECT_TRUE(c->Submit(cs.Line)) << cs.Line;
    if (cs.Turn) {
      EXPECT_TRUE(waitTurn(turns_before)) << cs.Line;
    }
    // Notices may arrive after Submit returns, so they are polled, and only those from
    // notices_before onward are searched.
    if (!cs.Notice.empty()) {
      EXPECT_TRUE(Eventually([&] {
        auto n = notices();
        for (size_t i = notices_before; i < n.size(); ++i)
          if (n[i].find(cs.Notice) != std::string::npos) return true;
        return false;
      })) << cs.Line << ": " << ::testing::PrintToString(notices());
    }
    if (cs.Prompt.empty()) {
      EXPECT_EQ(srv_.RequestCount(), requests_before) << cs.Line;
    } else {
      // ASSERT rather than EXPECT: without exactly one new request, lastPrompt would read another
      // case's prompt.
      ASSERT_EQ(srv_.RequestCount(), requests_before + 1) << cs.Line;
      EXPECT_THAT(lastPrompt(), HasSubstr(cs.Prompt)) << cs.Line;
    }
    // A line submitted while a turn runs is dropped (see the guarded-steps test), so each case
    // waits for the controller to go idle before the next one.
    ASSERT_TRUE(Eventually([&] { return !c->Running(); })) << cs.Line;
  }
  // Both note forms end up as "- " list items, with the spaces after "#" and the tab after
  // /remember removed.
  const std::string agents = read(project_ + "/AGENTS.md");
  EXPECT_THAT(agents, HasSubstr("- keep tabs"));
  EXPECT_THAT(agents, HasSubstr("- use -j 3"));
}

// Notes from "#" and from QueueMemory are held until the next prompt is composed, prefixed once in
// the order given, and not repeated on the prompt after that.
TEST_F(SubmitTest, MemoryNotesReachTheNextComposedPrompt) {
  auto c = makeWithExtras();
  EXPECT_TRUE(c->Submit("# first"));
  c->QueueMemory("second");
  submitTurn(*c, "go on");
  EXPECT_THAT(lastPrompt(), StartsWith("<memory-update>\nThe following project-memory changes were just made and "
                                       "apply from now on:\n- first\n- second\n</memory-update>\n\ngo on"));
  submitTurn(*c, "again");
  EXPECT_EQ(lastPrompt(), "again");
  // The memory set was reloaded: the listing shows the document written.
  EXPECT_THAT(c->Memory()->Block(), HasSubstr("first"));
}

// make() passes no memory set, so the note has nowhere to go and the user is told so instead of
// seeing "remembered".
TEST_F(SubmitTest, WithoutMemoryANoteIsNotReportedAsSaved) {
  auto c = make();
  EXPECT_TRUE(c->Submit("# lost"));
  EXPECT_THAT(notices(), ::testing::Contains("memory: this session has no memory to write to"));
}

// Hang keeps the first turn open, so every later line meets a running turn.
TEST_F(SubmitTest, GuardedStepsAreDroppedWhileATurnRunsOrAfterClose) {
  auto c = makeWithExtras();
  srv_.Enqueue(testsupport::OpenAIStream().Text("Once").Hang());
  const size_t before = turnsDone();
  ASSERT_TRUE(c->Submit("first"));
  ASSERT_TRUE(srv_.WaitForRequests(1, std::chrono::seconds(5)));
  // Every line that would start a turn returns false while one runs; none of them reaches the
  // server, as the single request counted after Cancel shows.
  for (const std::string line : {"second", "!echo hi", "/greet x", "/review", "/mcp__a__b"}) {
    EXPECT_FALSE(c->Submit(line)) << line;
  }
  // Compaction and a new session refuse instead of rewriting the conversation under the turn.
  EXPECT_TRUE(c->Compact(base::Context::Background(), "").error().Is(ErrBusy));
  EXPECT_TRUE(c->NewSession().error().Is(ErrBusy));
  // Through Submit, /compact and /new are accepted but report ErrBusy's text as a notice instead
  // of returning it.
  EXPECT_TRUE(c->Submit("/compact"));
  EXPECT_TRUE(Eventually([&] {
    for (const auto& n : notices())
      if (n == "compaction failed: a turn is already running") return true;
    return false;
  }));
  EXPECT_TRUE(c->Submit("/new"));
  EXPECT_TRUE(Eventually([&] {
    for (const auto& n : notices())
      if (n == "new session failed: a turn is already running") return true;
    return false;
  }));
  // Cancel ends the hung turn; only then can Close be checked to refuse both Submit and
  // SendWithRaw.
  c->Cancel();
  ASSERT_TRUE(waitTurn(before));
  EXPECT_EQ(srv_.RequestCount(), 1u);
  c->Close();
  EXPECT_FALSE(c->Submit("after close"));
  EXPECT_FALSE(c->SendWithRaw("after close", "after close"));
}

// ---- "!" commands ----------------------------------------------------------------------------------

class ShellTest : public testing::OpsTest {
 protected:
  // Runs a "!" line and waits for its turn.
  std::vector<event::Event> shell(Controller& c, const std::string& command) {
    // Counts the recorded events first so the result holds only the events of this one command.
    const size_t before = turnsDone();
    const size_t from = rec_->Events().size();
    EXPECT_TRUE(c.Submit("!" + command));
    EXPECT_TRUE(waitTurn(before)) << command;
    auto all = rec_->Events();
    // The cast turns the size_t count into the signed type used for iterator arithmetic.
    return std::vector<event::Event>(all.begin() + static_cast<long>(from), all.end());
  }
  // Keeps the order of events, so progress chunks can be joined as they were streamed.
  static std::vector<event::Event> ofKind(const std::vector<event::Event>& evs, event::Kind k) {
    std::vector<event::Event> out;
    for (const auto& e : evs)
      if (e.Kind == k) out.push_back(e);
    return out;
  }
};

// Each command yields one dispatch, one result and zero or more progress chunks that, joined,
// equal the result's output.
TEST_F(ShellTest, StreamsOutputAndReportsFailuresInTheResult) {
  ASSERT_TRUE(std::filesystem::exists("/bin/bash"));
  auto c = make();
  struct Case {
    std::string Command;
    std::string Output;
    std::string Err;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", "out\nerr\n", ""},
      {"echo partial; exit 3", "partial\n", "shell command failed: exit status 3"},
      {"cat; echo read-nothing", "read-nothing\n", ""},  // input is empty: cat ends at once
      {"pwd", project_ + "\n", ""},                       // runs in the workspace root
      {"echo $BASH_VERSION | cut -c1", "5\n", ""},        // bash, not sh
  };
  for (const auto& cs : cases) {
    auto evs = shell(*c, cs.Command);
    auto dispatch = ofKind(evs, event::Kind::ToolDispatch);
    auto result = ofKind(evs, event::Kind::ToolResult);
    ASSERT_EQ(dispatch.size(), 1u) << cs.Command;
    ASSERT_EQ(result.size(), 1u) << cs.Command;
    EXPECT_EQ(dispatch[0].Tool.Name, "bash");
    // The tool ID is "shell-" followed by at most the first 32 bytes of the command.
    EXPECT_EQ(dispatch[0].Tool.ID, "shell-" + cs.Command.substr(0, 32));
    EXPECT_EQ(result[0].Tool.Output, cs.Output) << cs.Command;
    EXPECT_EQ(result[0].Tool.Err, cs.Err) << cs.Command;
    std::string streamed;
    for (const auto& p : ofKind(evs, event::Kind::ToolProgress)) {
      EXPECT_EQ(p.Tool.ID, dispatch[0].Tool.ID);
      streamed += p.Tool.Output;
    }
    EXPECT_EQ(streamed, cs.Output) << cs.Command;
    // A failing command does not fail the turn: its error stays in the tool result only.
    EXPECT_FALSE(ofKind(evs, event::Kind::TurnDone).at(0).Err) << cs.Command;
  }
  // After all five commands the server has seen no request, and the session snapshot holds a
  // single entry.
  EXPECT_EQ(srv_.RequestCount(), 0u);  // the model never sees a "!" command
  EXPECT_TRUE(agent_->Session()->Snapshot().size() == 1u);
}

// The user's own line gets the user's whole environment: a token kept there reaches it. A key
// penlark read for itself from its credentials file does not.
TEST_F(ShellTest, TheUsersLineSeesTheWholeEnvironment) {
  // SecretEnv sets variables in the process environment; Seen lists those found in a text and All
  // lists all of them, so equality means every one reached the command.
  testsupport::SecretEnv secrets;
  testsupport::ScopedEnv loaded;
  // Clears the variable through the scoped guard, so SetenvIfUnset below is sure to set it.
  loaded.Set("PL_TEST_LOADED_KEY", std::nullopt);
  // Stands for a key the program loaded for itself; it must not appear in the command's
  // environment.
  ASSERT_TRUE(base::env::SetenvIfUnset("PL_TEST_LOADED_KEY", "from-the-credentials-file"));
  auto c = make();
  auto result = ofKind(shell(*c, "env"), event::Kind::ToolResult);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(testsupport::SecretEnv::Seen(result[0].Tool.Output), testsupport::SecretEnv::All());
  EXPECT_THAT(result[0].Tool.Output, ::testing::Not(::testing::HasSubstr("from-the-credentials-file")));
}

// The command holds a tab escape, a control byte, quotes, a backslash and a non-ASCII letter; Args
// must still parse as a JSON object whose only key, "command", holds the exact line.
TEST_F(ShellTest, ArgumentsAreJSONEvenWithControlCharacters) {
  auto c = make();
  const std::string command = "printf 'a\\tb' # \x01 \"q\" \\ é";
  auto evs = shell(*c, command);
  auto dispatch = ofKind(evs, event::Kind::ToolDispatch);
  ASSERT_EQ(dispatch.size(), 1u);
  auto parsed = base::json::Parse(dispatch[0].Tool.Args);
  ASSERT_TRUE(parsed) << dispatch[0].Tool.Args;
  EXPECT_EQ((*parsed)["command"].get<std::string>(), command);
  EXPECT_EQ(parsed->size(), 1u);
}

TEST_F(ShellTest, TheLimitEndsTheWholeProcessGroup) {
  // Long enough for bash to start on a loaded machine, short enough for the suite.
  Options o;
  o.ShellLimit = std::chrono::seconds(2);
  auto c = make(std::move(o));
  const std::string pidfile = project_ + "/child.pid";
  // bash starts a background sleep, records its pid, prints "started" and then waits on it, so
  // only the limit can end the command.
  auto evs = shell(*c, "sleep 60 & echo $! > " + pidfile + "; echo started; wait");
  auto result = ofKind(evs, event::Kind::ToolResult);
  ASSERT_EQ(result.size(), 1u);
  // The error names the limit in whole seconds, and output printed before the kill is kept.
  EXPECT_EQ(result[0].Tool.Err, "shell command timed out (> 2s)");
  EXPECT_EQ(result[0].Tool.Output, "started\n");
  const std::string pid = read(pidfile);
  ASSERT_FALSE(pid.empty()) << "the command did not start within the limit";
  const pid_t child = std::stoi(pid);
  // kill with signal 0 only tests whether the pid still exists; it failing shows the background
  // child was ended along with bash.
  EXPECT_TRUE(Eventually([&] { return ::kill(child, 0) != 0; })) << "the background child outlived the limit";
}

TEST_F(ShellTest, CancelEndsTheCommand) {
  auto c = make();
  const size_t before = turnsDone();
  ASSERT_TRUE(c->Submit("!echo ready; sleep 60"));
  // Waiting for the "ready" chunk makes sure Cancel reaches a running command, not one that has
  // yet to start.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : rec_->OfKind(event::Kind::ToolProgress))
      if (e.Tool.Output == "ready\n") return true;
    return false;
  }));
  c->Cancel();
  ASSERT_TRUE(waitTurn(before));
  auto result = rec_->OfKind(event::Kind::ToolResult);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_THAT(result[0].Tool.Err, StartsWith("shell command failed: "));
  // A cancelled command fails only its tool result; the turn ends without an error.
  EXPECT_FALSE(rec_->OfKind(event::Kind::TurnDone).back().Err);
}

}  // namespace
}  // namespace penlark::control
