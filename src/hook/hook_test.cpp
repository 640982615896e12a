/*
 * Exercises the hook package end to end with real sh processes in a temporary directory: the exact
 * payload bytes, decisions by exit code and event, time limits and cancellation killing whole
 * process groups, per-stream output caps, the environment by scope, and tool matching.
 * Runner-level cases go through NewRunner and collect its notices under a mutex, because one test
 * calls the runner from several threads. HookSettingsTest writes project and home settings files
 * to check load order, trust, strict parsing, and what happens when no home directory exists.
 */
#include "hook/hook.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "config/config.h"
#include "hook/runner.h"
#include "tests/support/process_probe.h"
#include "tests/support/secret_env.h"
#include "tests/support/temp_dir.h"

namespace penlark::hook {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Builds a resolved hook with only the fields the tests vary; Cwd and Source stay empty, so runs
// use the payload's or the runner's directory.
ResolvedHook hookOf(std::string_view event, std::string command, int64_t timeout_ms = 0, std::string match = "",
                    std::string scope = "project") {
  ResolvedHook h;
  h.Event = std::string(event);
  h.Command = std::move(command);
  h.Timeout = timeout_ms;
  h.Match = std::move(match);
  h.Scope = std::move(scope);
  return h;
}

// Waits (bounded) until cond holds.
template <class F>
bool eventually(F cond) {
  // Polls every 10 ms for up to 10 s, then checks once more so that a condition met right at the
  // deadline still counts.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

class HookTest : public testsupport::TempDirTest {
 protected:
  // A missing file reads as "<missing>", so a comparison fails with a visible value instead of
  // matching an empty expectation.
  std::string read(const std::string& name) { return base::fs::ReadFile(path(name)).value_or("<missing>"); }
  pid_t pidIn(const std::string& name) {
    pid_t pid = 0;
    EXPECT_TRUE(eventually([&] {
      auto text = base::fs::ReadFile(path(name));
      // The pid is parsed only once the trailing line feed has arrived, so a half-written file is
      // not read as a smaller number.
      if (text && !text->empty() && text->back() == '\n') pid = std::stoi(*text);
      return pid > 0;
    }));
    return pid;
  }
  RunResult run(std::vector<ResolvedHook> hooks, Payload p) {
    // Hooks without their own cwd then run in the temporary directory.
    if (p.Cwd.empty()) p.Cwd = dir_;
    return hook::Run(base::Context::Background(), hooks, p, nullptr);
  }
  std::shared_ptr<Runner> runner(std::vector<ResolvedHook> hooks) {
    // Notices may arrive from several threads at once (ConcurrentCallsShareOneRunner), hence the
    // lock.
    return NewRunner(std::move(hooks), dir_, nullptr, [this](const std::string& s) {
      std::lock_guard lock(mu_);
      notices_.push_back(s);
    });
  }

  std::mutex mu_;
  std::vector<std::string> notices_;
};

TEST_F(HookTest, PayloadGolden) {
  Payload p;
  p.Event = "PreToolUse";
  p.Cwd = "/w";
  p.ToolName = "read_file";
  p.ToolArgs = "{ \"path\" : \"a<b>&.md\" }";
  EXPECT_EQ(p.Encode(),
            "{\"event\":\"PreToolUse\",\"cwd\":\"/w\",\"toolName\":\"read_file\",\"toolArgs\":{\"path\":\"a\\u003cb\\u003e\\u0026.md\"}}\n");

  Payload all{"PostToolUse", "/w", "t", "[1, 12345678901234567890, \"\\u00e9\"]", "out\n<x>", "p", "last", 3, "m", "auto", "r"};
  EXPECT_EQ(all.Encode(),
            "{\"event\":\"PostToolUse\",\"cwd\":\"/w\",\"toolName\":\"t\",\"toolArgs\":[1,12345678901234567890,\"\\u00e9\"],"
            "\"toolResult\":\"out\\n\\u003cx\\u003e\",\"prompt\":\"p\",\"lastAssistantText\":\"last\",\"turn\":3,"
            "\"message\":\"m\",\"trigger\":\"auto\",\"reasoning\":\"r\"}\n");
  // Invalid arguments replace the whole payload with a bare line feed.
  all.ToolArgs = "{not json";
  EXPECT_EQ(all.Encode(), "\n");

  // What a real hook reads is exactly that text.
  p.Cwd = dir_;
  // cat copies its standard input to a file, showing that the hook receives Encode()'s text
  // unchanged.
  auto r = run({hookOf(kPreToolUse, "cat > " + path("got.json"))}, p);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].Decision, "pass");
  EXPECT_EQ(read("got.json"), p.Encode());
}

// A hook reads one line: line breaks between the model's tokens are dropped, separators inside
// strings are escaped, and arguments that are no JSON at all send the empty line.
TEST_F(HookTest, PayloadIsOneLineWhateverTheModelSent) {
  // Built with an explicit length so that the NUL byte is kept; the last six bytes are U+2028 and
  // U+2029.
  const std::string seps = std::string("\n\r\0", 3) + "\xE2\x80\xA8\xE2\x80\xA9";
  struct Case {
    std::string Args;
    bool Valid;
  };
  // The valid cases put separators between tokens or inside strings; the invalid ones hold a raw
  // NUL inside a string, U+2028 between tokens, or an unfinished object, and each of those must
  // yield the bare line feed.
  const std::vector<Case> cases = {
      {"{\"path\":\n{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"x\"}\r\n}", true},
      {"{\"a\":\"x\xE2\x80\xA8y\xE2\x80\xA9z\\n\\u0000\"}", true},
      {std::string("{\"a\":\"x\0y\"}", 11), false},
      {"{\"a\":1\xE2\x80\xA8}", false},
      {"{\"a\":\rnot json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args);
    Payload p{"PostToolUse", "/w", "t", c.Args, "out" + seps, "p" + seps, "last" + seps, 1, "m", "", "r" + seps};
    const std::string line = p.Encode();
    ASSERT_TRUE(line.ends_with("\n"));
    const std::string body = line.substr(0, line.size() - 1);
    // No raw separator may remain in the body, whether it came from the arguments or from any
    // other string field.
    for (std::string_view bad : std::vector<std::string_view>{"\n", "\r", std::string_view("\0", 1), "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
      EXPECT_EQ(body.find(bad), std::string::npos);
    }
    if (!c.Valid) {
      EXPECT_EQ(line, "\n");
      continue;
    }
    auto v = base::json::Parse(body);
    ASSERT_TRUE(v) << body;
    // Escaping changes only the representation: once decoded, the arguments and the tool result
    // equal what was sent.
    EXPECT_EQ((*v)["toolArgs"], *base::json::Parse(c.Args));
    EXPECT_EQ((*v)["toolResult"], "out" + seps);
  }
}

TEST_F(HookTest, ExitCodeDecidesByEvent) {
  struct Case {
    std::string_view Event;
    std::string Command;
    std::string Decision;
  };
  // Exit 2 blocks only PreToolUse and UserPromptSubmit and warns after a tool call; kill -9 $$
  // kills the shell itself, which warns instead of reporting an error.
  const std::vector<Case> cases = {
      {kPreToolUse, "exit 0", "pass"},        {kPreToolUse, "exit 2", "block"},       {kPreToolUse, "exit 1", "warn"},
      {kUserPromptSubmit, "exit 2", "block"}, {kPostToolUse, "exit 2", "warn"},       {kStop, "exit 0", "pass"},
      {kStop, "exit 7", "warn"},              {kPreToolUse, "kill -9 $$", "warn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Event) + ": " + c.Command);
    Payload p;
    p.Event = std::string(c.Event);
    p.ToolName = "t";
    auto r = run({hookOf(c.Event, c.Command)}, p);
    ASSERT_EQ(r.Outcomes.size(), 1u);
    EXPECT_EQ(r.Outcomes[0].Decision, c.Decision);
    EXPECT_EQ(r.Blocked, c.Decision == "block");
  }
  Payload p;
  p.Event = std::string(kPreToolUse);
  auto r = run({hookOf(kPreToolUse, "kill -9 $$")}, p);
  EXPECT_EQ(r.Outcomes.at(0).ExitCode, -1);  // ended by a signal
  // The largest time limit a settings file can hold is no overflow.
  r = run({hookOf(kPreToolUse, "exit 0", INT64_MAX)}, p);
  EXPECT_EQ(r.Outcomes.at(0).Decision, "pass");
}

TEST_F(HookTest, ABlockStopsTheLaterHooksAndBecomesTheReason) {
  // The first hook's stderr becomes the block reason; the second hook would leave a file if it
  // ran.
  auto rn = runner({hookOf(kPreToolUse, "echo 'chapter 3 is frozen' >&2; exit 2"),
                    hookOf(kPreToolUse, "touch " + path("second-ran"))});
  auto d = rn->PreToolUse(base::Context::Background(), "write_file", R"({"path":"c3.md"})");
  EXPECT_TRUE(d.Block);
  // The reason has FormatOutcome's shape, with stderr trimmed of its line feed.
  EXPECT_EQ(d.Reason, "hook [project/PreToolUse] echo 'chapter 3 is frozen' >&2; exit 2 — block: chapter 3 is frozen");
  EXPECT_FALSE(stdfs::exists(path("second-ran")));
  EXPECT_EQ(notices_, std::vector<std::string>{d.Reason});

  // The same command after a call only warns; the call's result is not touched.
  notices_.clear();
  auto post = runner({hookOf(kPostToolUse, "echo 'chapter 3 is frozen' >&2; exit 2")});
  post->PostToolUse(base::Context::Background(), "write_file", R"({"path":"c3.md"})", "ok");
  EXPECT_EQ(notices_, std::vector<std::string>{
                          "hook [project/PostToolUse] echo 'chapter 3 is frozen' >&2; exit 2 — warn: chapter 3 is frozen"});
}

TEST_F(HookTest, TimeLimitKillsTheWholeGroup) {
  Payload p;
  p.Event = std::string(kPreToolUse);
  // The hook's own background child would keep running if only the shell were killed.
  auto r = run({hookOf(kPreToolUse, "sleep 60 & echo $! > " + path("bg.pid") + "; wait", 1500)}, p);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  const auto& o = r.Outcomes[0];
  // The limit ends a blocking event with a block; because the hook wrote no stderr, the timeout
  // note fills in, and Duration covers at least the full 1.5 s.
  EXPECT_TRUE(o.TimedOut);
  EXPECT_EQ(o.Decision, "block");
  EXPECT_EQ(o.Stderr, "hook timed out after 1.5s");
  EXPECT_GE(o.Duration, 1500ms);
  pid_t bg = pidIn("bg.pid");
  // The recorded background sleep must die too, which happens only if the whole process group is
  // killed.
  EXPECT_TRUE(eventually([&] { return testsupport::ProcessGone(bg); }));

  p.Event = std::string(kStop);
  r = run({hookOf(kStop, "echo partial; sleep 60", 1000)}, p);  // time for sh to start when loaded
  EXPECT_EQ(r.Outcomes.at(0).Decision, "warn");
  EXPECT_EQ(r.Outcomes.at(0).Stderr, "hook timed out after 1s");
  // Output written before the kill is kept, without its trailing line feed.
  EXPECT_EQ(r.Outcomes.at(0).Stdout, "partial");
}

TEST_F(HookTest, CancellingTheCallerKillsTheHookAsAnError) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  Payload p;
  p.Event = std::string(kPreToolUse);
  p.Cwd = dir_;
  // Cancels only after the hook has written its pid, so the cancellation hits a running process
  // and not one that has yet to start.
  std::thread canceller([&, c = cancel] {
    pidIn("started");
    c();
  });
  auto r = hook::Run(ctx, {hookOf(kPreToolUse, "echo $$ > " + path("started") + "; sleep 60")}, p, nullptr);
  canceller.join();
  ASSERT_EQ(r.Outcomes.size(), 1u);
  // Cancellation is an error even for a blocking event, so it never blocks; the context's error
  // text becomes the detail.
  EXPECT_EQ(r.Outcomes[0].Decision, "error");
  EXPECT_FALSE(r.Blocked);
  EXPECT_EQ(r.Outcomes[0].Stderr, "context canceled");
}

TEST_F(HookTest, AHookThatCannotStartIsAnError) {
  Payload p;
  p.Event = std::string(kPreToolUse);
  auto h = hookOf(kPreToolUse, "true");
  // A working directory that does not exist makes the spawn fail, and the error message names that
  // directory.
  h.Cwd = path("no-such-dir");
  auto r = run({h}, p);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_EQ(r.Outcomes[0].Decision, "error");
  EXPECT_NE(r.Outcomes[0].Stderr.find("no-such-dir"), std::string::npos) << r.Outcomes[0].Stderr;
}

TEST_F(HookTest, OutputIsCappedPerStream) {
  Payload p;
  p.Event = std::string(kPostToolUse);
  // 307200 x's and 300000 y's both exceed the 262144-byte cap, so each stream is checked on its
  // own.
  auto r = run({hookOf(kPostToolUse, "head -c 307200 /dev/zero | tr '\\0' x; head -c 300000 /dev/zero | tr '\\0' y >&2")}, p);
  ASSERT_EQ(r.Outcomes.size(), 1u);
  const auto& o = r.Outcomes[0];
  EXPECT_EQ(o.Decision, "pass");
  EXPECT_TRUE(o.Stdout == std::string(kOutputCap, 'x')) << o.Stdout.size();
  EXPECT_TRUE(o.Stderr == std::string(kOutputCap, 'y')) << o.Stderr.size();
  EXPECT_TRUE(o.Truncated);
  // Aggregate initialisation in Outcome's field order; only Truncated is true, so that the
  // formatted line shows the suffix.
  EXPECT_NE(FormatOutcome(Outcome{o.Hook, "warn", 1, "", "", false, true, {}}).find("— warn (output truncated)"),
            std::string::npos);

  // A hook that never stops writing keeps only the cap until its time limit (long enough for the
  // first 256 KiB to arrive on a loaded machine).
  r = run({hookOf(kPostToolUse, "yes", 2000)}, p);
  EXPECT_TRUE(r.Outcomes.at(0).TimedOut);
  EXPECT_EQ(r.Outcomes.at(0).Stdout.size(), kOutputCap - 1);  // "y\n" repeated, the last line feed trimmed
}

// A project's hook runs with penlark's environment minus its secrets; the user's own hook gets
// all of it, so that it can use a token the user keeps there.
TEST_F(HookTest, OnlyTheUsersOwnHooksSeeTheSecrets) {
  testsupport::SecretEnv secrets;
  Payload p;
  p.Event = std::string(kPostToolUse);
  // The first hook has project scope and the second global scope; only the second should see every
  // variable SecretEnv lists.
  auto r =
      run({hookOf(kPostToolUse, "env"), hookOf(kPostToolUse, "env", 0, "", std::string(kScopeGlobal))}, p);
  ASSERT_EQ(r.Outcomes.size(), 2u);
  EXPECT_EQ(r.Outcomes[0].Decision, "pass");
  EXPECT_EQ(testsupport::SecretEnv::Seen(r.Outcomes[0].Stdout), testsupport::SecretEnv::Passing());
  EXPECT_EQ(testsupport::SecretEnv::Seen(r.Outcomes[1].Stdout), testsupport::SecretEnv::All());
}

TEST_F(HookTest, LargePayloadsReachReadersAndDoNotStallNonReaders) {
  Payload p;
  p.Event = std::string(kPostToolUse);
  p.Cwd = dir_;
  p.ToolName = "read_file";
  p.ToolResult = std::string(200 << 10, 'r');
  // The first hook exits without reading, the second sleeps without reading under a 20 s limit,
  // and the third reads everything; none may time out, so writing the payload must not wait on a
  // hook that does not read.
  auto r = run({hookOf(kPostToolUse, "exit 0"), hookOf(kPostToolUse, "sleep 0.2; exit 0", 20000),
                hookOf(kPostToolUse, "cat > " + path("payload"))},
               p);
  ASSERT_EQ(r.Outcomes.size(), 3u);
  for (const auto& o : r.Outcomes) {
    EXPECT_EQ(o.Decision, "pass") << o.Hook.Command;
    EXPECT_FALSE(o.TimedOut) << o.Hook.Command;
  }
  EXPECT_TRUE(read("payload") == p.Encode()) << read("payload").size();
  // The payload must exceed 64 KiB, the default Linux pipe capacity, or it could be written whole
  // with no reader and the test would prove nothing.
  EXPECT_GT(p.Encode().size(), 64u << 10);
}

TEST_F(HookTest, ABackgroundChildHoldingThePipeDoesNotHoldTheHook) {
  Payload p;
  p.Event = std::string(kPostToolUse);
  // The background sleep inherits the output pipe; the run must end at the shell's exit 3 instead
  // of waiting for the pipe to close or for the 20 s limit.
  auto r = run({hookOf(kPostToolUse, "sleep 60 & echo $! > " + path("bg.pid") + "; echo done; exit 3", 20000)}, p);
  pid_t bg = pidIn("bg.pid");
  ASSERT_EQ(r.Outcomes.size(), 1u);
  EXPECT_FALSE(r.Outcomes[0].TimedOut);
  EXPECT_EQ(r.Outcomes[0].ExitCode, 3);
  EXPECT_EQ(r.Outcomes[0].Stdout, "done");
  EXPECT_EQ(r.Outcomes[0].Decision, "warn");
  // The background process outlives the hook here, so the test kills it itself.
  if (bg > 0) ::kill(bg, SIGKILL);
}

// Parallel read-only calls share one runner: each call gets its own hook run and its own answer.
TEST_F(HookTest, ConcurrentCallsShareOneRunner) {
  // The hook reads the payload and blocks only when the tool name starts with deny_, so each
  // answer shows which payload that run received.
  auto rn = runner({hookOf(kPreToolUse, "grep -q '\"toolName\":\"deny_' && { echo no >&2; exit 2; }; exit 0")});
  std::vector<agent::HookDecision> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      got[i] = rn->PreToolUse(base::Context::Background(), (i % 2 ? "deny_" : "read_") + std::to_string(i), "{}");
    });
  }
  for (auto& t : threads) t.join();
  // The odd indices used deny_ names; each of those four blocks produced one notice, and the
  // passing runs added none.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Block, i % 2 == 1) << i;
  std::lock_guard lock(mu_);
  EXPECT_EQ(notices_.size(), 4u);
}

TEST_F(HookTest, MatchTable) {
  struct Case {
    std::string_view Event;
    std::string Match;
    std::string Tool;
    bool Want;
  };
  // Matches are anchored, so write_files fails the alternation and read fails against read_file;
  // "(" does not compile and matches nothing for tool events, yet events without tools match
  // whatever Match holds.
  const std::vector<Case> cases = {
      {kPreToolUse, "write_file|edit_file", "write_file", true},
      {kPreToolUse, "write_file|edit_file", "edit_file", true},
      {kPreToolUse, "write_file|edit_file", "write_files", false},
      {kPreToolUse, "write_file.*", "write_files", true},
      {kPostToolUse, "(", "(", false},
      {kPostToolUse, "", "anything", true},
      {kPreToolUse, "*", "anything", true},
      {kPreToolUse, "read", "read_file", false},
      {kSessionStart, "nothing-matches-this", "", true},
      {kPreCompact, "(", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesTool(hookOf(c.Event, "true", 0, c.Match), c.Tool), c.Want)
        << c.Event << " " << c.Match << " " << c.Tool;
  }
}

TEST_F(HookTest, PostLLMCallAndPreCompact) {
  auto none = runner({hookOf(kPreToolUse, "true")});
  // With no PostLLMCall hook the text passes through unchanged.
  EXPECT_FALSE(none->HasPostLLMCall());
  EXPECT_EQ(none->PostLLMCall(base::Context::Background(), "kept", 1), "kept");

  auto silent = runner({hookOf(kPostLLMCall, "cat > " + path("llm.json"))});
  EXPECT_TRUE(silent->HasPostLLMCall());
  EXPECT_EQ(silent->PostLLMCall(base::Context::Background(), "my reasoning", 4), "my reasoning");
  // A hook that prints nothing keeps the text; its payload carries only event, cwd, turn and
  // reasoning.
  EXPECT_EQ(read("llm.json"), "{\"event\":\"PostLLMCall\",\"cwd\":\"" + dir_ + "\",\"turn\":4,\"reasoning\":\"my reasoning\"}\n");

  auto rewrite = runner({hookOf(kPostLLMCall, "echo nope; exit 1"), hookOf(kPostLLMCall, "printf '  tidy \\n\\n'"),
                         hookOf(kPostLLMCall, "echo later")});
  // The warning hook's output is ignored, the first passing hook's trimmed output replaces the
  // text, and the later hook's output is not used.
  EXPECT_EQ(rewrite->PostLLMCall(base::Context::Background(), "raw", 1), "tidy");

  notices_.clear();
  auto compact = runner({hookOf(kPreCompact, "echo alpha"), hookOf(kPreCompact, "echo beta; exit 1"),
                         hookOf(kPreCompact, "true")});
  // PreCompact joins the outputs of all hooks with line feeds, the warning one included; the
  // silent hook adds nothing, and only the warning produced a notice.
  EXPECT_EQ(compact->PreCompact(base::Context::Background(), "auto"), "alpha\nbeta");
  EXPECT_EQ(notices_, std::vector<std::string>{"hook [project/PreCompact] echo beta; exit 1 — warn: beta"});
}

TEST_F(HookTest, FormatOutcomeClipsLongCommands) {
  Outcome o;
  // 58 ASCII letters plus two two-byte é reach the 60-code-point limit at byte 62, so the command
  // is clipped right after the second é.
  o.Hook = hookOf(kStop, std::string(58, 'a') + "éé" + "tail", 0, "", "global");
  o.Decision = "warn";
  // Stdout serves as the detail after trimming; once stderr is set, stderr takes over.
  o.Stdout = " out ";
  EXPECT_EQ(FormatOutcome(o), "hook [global/Stop] " + std::string(58, 'a') + "éé… — warn: out");
  o.Stderr = "err\n";
  EXPECT_EQ(FormatOutcome(o), "hook [global/Stop] " + std::string(58, 'a') + "éé… — warn: err");
}

// ---- settings files and trust ------------------------------------------------------------------

class HookSettingsTest : public HookTest {
 protected:
  // Both .penlark directories exist from the start, so settings() only has to write files.
  void SetUp() override {
    HookTest::SetUp();
    stdfs::create_directories(path("home/.penlark"));
    stdfs::create_directories(path("proj/.penlark"));
    home_ = path("home");
    proj_ = path("proj");
  }
  void settings(const std::string& dir, const std::string& text) { write(dir + "/.penlark/settings.json", text); }
  static std::vector<std::string> summary(const std::vector<ResolvedHook>& hooks) {
    std::vector<std::string> out;
    for (const auto& h : hooks) out.push_back(h.Scope + " " + h.Event + " " + h.Command);
    return out;
  }
  std::string home_, proj_;
};

TEST_F(HookSettingsTest, TrustedProjectHooksComeBeforeGlobalOnesPerEvent) {
  // The blank command, the unknown key, the lower-case event name and the Unknown event are each
  // ignored without spoiling the file.
  settings("proj", R"({"hooks":{"Stop":[{"command":"p-stop"}],
                                 "PreToolUse":[{"command":"p-pre1"},{"command":"  "},{"command":"p-pre2","extra":1}],
                                 "pretooluse":[{"command":"wrong-case"}],
                                 "Unknown":[{"command":"ignored"}]}})");
  settings("home", R"({"hooks":{"PreToolUse":[{"command":"g-pre","match":"write_file","timeout":2000}],
                                 "Stop":[{"command":"g-stop"}]}})");

  EXPECT_FALSE(config::IsProjectTrusted(proj_, home_));
  // ProjectDefinesHooks ignores trust, while an untrusted Load keeps only the global entries.
  EXPECT_TRUE(ProjectDefinesHooks(proj_));
  EXPECT_EQ(summary(Load(proj_, home_, false)),
            (std::vector<std::string>{"global PreToolUse g-pre", "global Stop g-stop"}));

  ASSERT_TRUE(config::TrustProject(proj_, home_));
  EXPECT_TRUE(config::IsProjectTrusted(proj_, home_));
  EXPECT_TRUE(config::IsProjectTrusted(proj_ + "/sub/..", home_));  // the same directory, cleaned
  EXPECT_FALSE(config::IsProjectTrusted(proj_ + "/sub", home_));    // a subdirectory is not trusted
  // The trust file is indented JSON keyed by the cleaned project path, written with mode 0644.
  EXPECT_EQ(read("home/.penlark/trust.json"), "{\n  \"projects\": {\n    \"" + proj_ + "\": true\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path("home/.penlark/trust.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto hooks = Load(proj_, home_, config::IsProjectTrusted(proj_, home_));
  // Events follow kEvents order; within each event the project entries come first in file order,
  // then the global ones.
  EXPECT_EQ(summary(hooks), (std::vector<std::string>{"project PreToolUse p-pre1", "project PreToolUse p-pre2",
                                                      "global PreToolUse g-pre", "project Stop p-stop",
                                                      "global Stop g-stop"}));
  EXPECT_EQ(hooks[0].Source, ProjectSettingsPath(proj_));
  EXPECT_EQ(hooks[2].Timeout, 2000);

  // Run order follows: each hook appends its name.
  settings("proj", R"({"hooks":{"Stop":[{"command":"echo project >> order"}]}})");
  settings("home", R"({"hooks":{"Stop":[{"command":"echo global >> order"}]}})");
  auto rn = NewRunner(Load(proj_, home_, true), proj_, nullptr, nullptr);
  rn->Stop(base::Context::Background(), "done", 1);
  EXPECT_EQ(read("proj/order"), "project\nglobal\n");
}

TEST_F(HookSettingsTest, MalformedFilesContributeNothing) {
  // Each text spoils the whole file: a fractional or quoted timeout, an event whose value is an
  // object, a wrong-typed command even under an unknown event, a top-level array, and truncated
  // JSON.
  const std::vector<std::string> bad = {
      R"({"hooks":{"Stop":[{"command":"x","timeout":1.5}]}})",
      R"({"hooks":{"Stop":[{"command":"x","timeout":"100"}]}})",
      R"({"hooks":{"Stop":{"command":"x"}}})",
      R"({"hooks":{"Other":[{"command":7}],"Stop":[{"command":"x"}]}})",
      R"([1])",
      R"({"hooks":)",
  };
  for (const auto& text : bad) {
    settings("home", text);
    EXPECT_TRUE(Load("", home_, false).empty()) << text;
  }
  // A negative timeout is accepted and means the event's default; cwd is kept as written.
  settings("home", R"({"hooks":{"Stop":[{"command":"x","timeout":-5,"cwd":"/tmp"}]}})");
  auto hooks = Load("", home_, false);
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].Cwd, "/tmp");

  // A FIFO in place of the settings file is refused without blocking.
  stdfs::remove(path("proj/.penlark/settings.json"));
  // ReadRegularFile refuses the FIFO, so neither call blocks waiting for a writer; the home that
  // does not exist adds no global hooks either.
  ASSERT_EQ(::mkfifo(path("proj/.penlark/settings.json").c_str(), 0644), 0);
  EXPECT_FALSE(ProjectDefinesHooks(proj_));
  EXPECT_TRUE(Load(proj_, "/nonexistent-home", true).empty());
}

// With no home directory (no $HOME, no password entry) neither the global settings nor the trust
// file may fall back to the working directory's own .penlark files.
TEST_F(HookSettingsTest, UnknownHomeMeansNoGlobalHooksAndNoTrust) {
  // Switching to another user requires root.
  if (::getuid() != 0) GTEST_SKIP() << "needs to switch to a user without a password entry";
  settings("proj", R"({"hooks":{"Stop":[{"command":"project-stop"}]}})");
  // The trust file marks both the project path and "." as trusted, so any fallback to the working
  // directory's files would show up.
  write("proj/.penlark/trust.json", "{\"projects\":{\"" + proj_ + "\":true, \".\":true}}");
  // The same files do count when they are the home's.
  EXPECT_TRUE(config::IsProjectTrusted(proj_, proj_));
  EXPECT_EQ(Load("", proj_, false).size(), 1u);
  // The directories and files are made readable so the switched user can still reach them; only
  // the missing home should change the result.
  for (const auto& p : {dir_, proj_, proj_ + "/.penlark"}) ::chmod(p.c_str(), 0755);
  ::chmod(path("proj/.penlark/settings.json").c_str(), 0644);
  ::chmod(path("proj/.penlark/trust.json").c_str(), 0644);

  // The threadsafe style re-runs the test binary for the child, so its unset HOME and changed user
  // cannot affect the parent process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each distinct exit code names the check that failed; 0 means that without a home there is no
  // global settings path, no trust file path, no trust and no hooks.
  EXPECT_EXIT(
      {
        base::env::Unsetenv("HOME");
        if (::setgid(54321) != 0 || ::setuid(54321) != 0 || ::chdir(proj_.c_str()) != 0) ::_exit(10);
        if (base::fs::HomeDir()) ::_exit(11);
        if (!GlobalSettingsPath("").empty() || !config::TrustFilePath("").empty()) ::_exit(12);
        if (config::IsProjectTrusted(proj_, "") || config::IsProjectTrusted(".", "")) ::_exit(13);
        if (!Load(proj_, "", config::IsProjectTrusted(proj_, "")).empty()) ::_exit(14);
        if (config::TrustProject(proj_, "")) ::_exit(16);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace penlark::hook
