/*
 * Runs real commands through NewBash(...)->Execute, or through RunShell directly, and checks the
 * output, the error text and what the run leaves behind in files, processes and a pseudo-terminal.
 * A global environment replaces the login-shell PATH probe before any test, so every command sees
 * the test process's environment. Plain tests cover exit reporting, input, time limits,
 * cancellation and output bounds. BashSandboxTest cases run only where the sandbox can start, and
 * compare a read-only grant's strict profile with an approved grant. JobToolsTest puts a jobs
 * manager in the context and drives background runs with the builtin wait, bash_output and
 * kill_shell tools.
 */
#include "tool/builtin/bash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "jobs/jobs.h"
#include "tests/support/loopback.h"
#include "tests/support/process_probe.h"
#include "tests/support/temp_home.h"
#include "tool/builtin/shell_env.h"
#include "tool/output.h"

namespace penlark::tool::builtin {
namespace {

using namespace std::chrono_literals;

// Every test runs commands with the process environment as it is: no login-shell probe.
class BashEnv : public ::testing::Environment {
 public:
  // Runs once before the first test. The replacement never starts a shell, so no test depends on a
  // login shell's PATH.
  void SetUp() override {
    SetShellPATHFunc([](const base::Context&) { return std::string(); });
  }
};
// Registering from a namespace-scope initializer hands the environment to gtest before main runs
// the tests; the returned pointer is kept only to force that registration.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BashEnv);

// Builds the JSON the bash tool parses. Foreground calls carry only "command"; args("ls", true)
// adds "run_in_background": true.
std::string args(const std::string& command, bool background = false) {
  base::json::Value v = {{"command", command}};
  if (background) v["run_in_background"] = true;
  return base::json::Marshal(v);
}

// Gives an empty string on success, so starts_with checks simply fail instead of reading an empty
// optional.
std::string errText(const tool::ExecResult& r) { return r.Err ? r.Err->Message() : std::string(); }

// Waits (bounded) until cond holds.
template <class F>
bool eventually(F cond, std::chrono::seconds limit = 20s) {
  // Polls every 10 ms. It returns false once the deadline passes, so a process that never goes
  // away fails the EXPECT instead of hanging the test.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(BashTest, OutputExitAndArguments) {
  auto bash = NewBash({});
  // Standard error lands between the two standard-output lines, showing both streams are kept
  // interleaved as written.
  auto r = bash->Execute({}, args("echo a; echo b >&2; echo c"));
  EXPECT_EQ(r.Output, "a\nb\nc\n");
  EXPECT_FALSE(r.Err);

  // A non-zero exit keeps the output and adds the status to the error.
  r = bash->Execute({}, args("echo out; exit 3"));
  EXPECT_EQ(r.Output, "out\n");
  EXPECT_EQ(errText(r), "command exited: exit status 3");

  // A shell ended by a signal is reported by the signal's name.
  EXPECT_EQ(errText(bash->Execute({}, args("echo x; kill -KILL $$"))), "command exited: signal: killed");
  EXPECT_EQ(errText(bash->Execute({}, args("kill -TERM $$"))), "command exited: signal: terminated");

  r = bash->Execute({}, args("true"));
  EXPECT_EQ(r.Output, "");
  EXPECT_FALSE(r.Err);

  // "{}" parses but has no command; "{" does not parse; a numeric command has the wrong type. Only
  // the prefix is fixed for the last two because the parser's message follows it.
  EXPECT_EQ(errText(bash->Execute({}, "{}")), "command is required");
  EXPECT_TRUE(errText(bash->Execute({}, "{")).starts_with("invalid args: "));
  EXPECT_TRUE(errText(bash->Execute({}, R"({"command":5})")).starts_with("invalid args: "));
  // A command of only spaces passes the required-command check.
  EXPECT_FALSE(bash->Execute({}, args("   ")).Err) << "a command of spaces runs";
  EXPECT_FALSE(bash->ReadOnly());
  EXPECT_TRUE(bash->Description().starts_with("Execute a command in the shell"));
}

TEST(BashTest, StandardInputIsEmpty) {
  // read hits end of input at once, so a command that reads its input can never block waiting on
  // penlark's terminal.
  auto r = NewBash({})->Execute({}, args("if read -r line; then echo got; else echo eof; fi"));
  EXPECT_EQ(r.Output, "eof\n");
}

// A command cannot push input into penlark's terminal: it runs in a session of its own, so it has
// no controlling terminal to send TIOCSTI to. The control run, in penlark's session, shows that
// the same program would otherwise succeed.
TEST(BashTest, NoInputCanBeInjectedIntoTheTerminal) {
  // python3 is needed to make the ioctl call from inside the shell.
  const auto python = base::LookPath("python3");
  if (!python) GTEST_SKIP() << "python3 is needed to call TIOCSTI";
  // The master side is read below. O_NOCTTY keeps the pty from becoming the test process's own
  // controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  // The generated program opens /dev/tty, its caller's controlling terminal, and pushes each byte
  // of word as terminal input with TIOCSTI. Whatever it manages to push shows up on the master.
  auto inject = [&](const std::string& word) {
    return *python + " -c \"import fcntl, os, termios\nfd = os.open('/dev/tty', os.O_RDWR)\nfor c in b'" +
           word + "': fcntl.ioctl(fd, termios.TIOCSTI, bytes([c]))\"";
  };
  // Forks a child that plays penlark running inside the terminal.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child stands for penlark running in a terminal: the pty is its controlling terminal.
    ::setsid();
    // The child first becomes a session leader with setsid, so opening the slave here without
    // O_NOCTTY makes the slave its controlling terminal.
    int fd = ::open(slave.c_str(), O_RDWR);
    // If the slave cannot be opened, CONTROL never appears on the master and the expectations
    // below fail.
    if (fd < 0) ::_exit(2);
    ShellCommand cmd;
    // /bin/sh and an explicit Env keep the run independent of the context's shell lookup and
    // environment.
    cmd.Command = inject("INJECTED");
    cmd.Shell = {sandbox::ShellKind::Bash, "/bin/sh"};
    cmd.Env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    (void)RunShell(base::Context::Background(), cmd);
    // The control: the same program in this session.
    int rc = std::system(inject("CONTROL").c_str());
    ::_exit(rc == 0 ? 0 : 3);
  }
  // Reads the master in 100 ms polls until CONTROL appears or 30 s pass. The child runs the
  // control only after RunShell returned, so by then any INJECTED bytes would already be in seen.
  std::string seen;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (seen.find("CONTROL") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
    }
  }
  // Exit status 3 means the control's system() call failed: TIOCSTI is refused even inside the
  // child's own session, so this test cannot tell anything.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "TIOCSTI is not allowed here at all";
  EXPECT_NE(seen.find("CONTROL"), std::string::npos) << seen;
  // The control got through and the sandboxed word did not, so the new session is what blocked the
  // injection.
  EXPECT_EQ(seen.find("INJECTED"), std::string::npos) << seen;
}

// Sandboxed commands with a home folder of their own, where the sandbox keeps its records.
class BashSandboxTest : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    // The base setup must run first. GTEST_SKIP in SetUp keeps the test body from running.
    TempHomeTest::SetUp();
    if (!sandbox::Available()) GTEST_SKIP() << "bubblewrap cannot run here";
  }
};

TEST_F(BashSandboxTest, SandboxedCommandsWriteOnlyInTheRoots) {
  // Both paths carry the pid so that several concurrent runs do not collide. root lies under the
  // current directory, and outside lies in a folder outside the temp area, so it is not covered by
  // any write root.
  const auto here = std::filesystem::current_path();
  const std::string root = (here / ("bash-root-" + std::to_string(::getpid()))).string();
  const std::string outside =
      testsupport::FolderOutsideTemp() + "/bash-outside-" + std::to_string(::getpid());
  std::filesystem::create_directories(root);
  auto bash = NewBash({.Sandbox = {"enforce", {root}, false}, .WorkDir = root});
  auto in = bash->Execute({}, args("echo ok > inside.txt && cat inside.txt"));
  EXPECT_EQ(in.Output, "ok\n");
  EXPECT_FALSE(in.Err);
  // The redirection fails inside the sandbox, so the shell exits non-zero. Only the prefix is
  // checked because the exact status can vary.
  auto out = bash->Execute({}, args("echo no > '" + outside + "'"));
  EXPECT_TRUE(errText(out).starts_with("command exited: exit status ")) << errText(out);
  EXPECT_FALSE(std::filesystem::exists(outside));

  // A protected file of the project that is a link: the command runs, and what the link points to
  // cannot be made.
  std::filesystem::create_symlink("elsewhere.json", root + "/.mcp.json");
  // The first part succeeds, which shows the run itself went ahead. The second part tries to
  // create the link's target by its own name, and that write is refused.
  auto refused = bash->Execute({}, args("echo ran > ran.txt && echo planted > elsewhere.json"));
  EXPECT_TRUE(errText(refused).starts_with("command exited: exit status ")) << errText(refused);
  EXPECT_TRUE(std::filesystem::exists(root + "/ran.txt"));
  EXPECT_FALSE(std::filesystem::exists(root + "/elsewhere.json"));
  // root sits under the current directory rather than the temp home, so it has to be removed here.
  std::filesystem::remove_all(root);
}

// A line the gate let run unasked because it only reads runs in the strict sandbox: it cannot
// write the workspace nor reach the network (which the settings allow), and git in it is told to
// run nothing the repository names; the same line approved writes and connects.
TEST_F(BashSandboxTest, ALineAllowedAsReadOnlyRunsInTheStrictSandbox) {
  const std::string root = path("home/ws");
  std::filesystem::create_directories(root);
  write("home/ws/README", "hello\n");
  // listener.Connect() yields a command line that connects to this listener, so succeeding or
  // failing shows whether the network was reached.
  testsupport::LoopbackListener listener;
  auto bash = NewBash({.Sandbox = {"enforce", {root}, true}, .WorkDir = root});
  // The two contexts differ only in their grant, so any difference in the results below comes from
  // the profile the grant selects.
  const base::Context read_only = tool::WithGrant(base::Context::Background(), tool::Grant::ReadOnly);
  const base::Context approved = tool::WithGrant(base::Context::Background(), tool::Grant::Approved);

  EXPECT_TRUE(bash->Execute(read_only, args("echo x > made.txt")).Err);
  EXPECT_FALSE(std::filesystem::exists(root + "/made.txt"));
  EXPECT_TRUE(bash->Execute(read_only, args(listener.Connect())).Err);
  // In the strict profile the environment carries two git settings, disables git's optional locks
  // so reading commands write no lock files, and points TMPDIR at the profile's own /tmp.
  auto seen =
      bash->Execute(read_only, args("cat README; echo $GIT_CONFIG_COUNT $GIT_OPTIONAL_LOCKS $TMPDIR"));
  EXPECT_EQ(seen.Output, "hello\n2 0 /tmp\n");
  EXPECT_FALSE(seen.Err);

  EXPECT_FALSE(bash->Execute(approved, args("echo x > made.txt")).Err);
  EXPECT_TRUE(std::filesystem::exists(root + "/made.txt"));
  EXPECT_FALSE(bash->Execute(approved, args(listener.Connect())).Err);
  // A context with no grant runs like an approved one, so none of the strict profile's variables
  // are set and the default "none" prints.
  EXPECT_EQ(bash->Execute({}, args("echo ${GIT_CONFIG_COUNT:-none}")).Output, "none\n")
      << "no grant: approved";
}

// What an approved command leaves that makes git run a program later, outside the sandbox, is
// told before the turn goes on: in the transcript (a notice) and in the command's result, naming
// the folder and the setting; in the foreground and in the background. A plain `git init` names
// no program and is not told.
TEST_F(BashSandboxTest, WhatACommandLeavesForGitToRunIsTold) {
  const std::string root = path("home/ws");
  std::filesystem::create_directories(root);
  // Ignoring the global and system git config keeps the user's own settings out of what gets
  // reported.
  const std::string git = "env GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git";
  // The workspace repository is made outside the sandbox, before the tool exists.
  ASSERT_EQ(::system(("cd '" + root + "' && " + git + " init -q").c_str()), 0);
  auto bash = NewBash({.Sandbox = {"enforce", {root}, false}, .WorkDir = root});
  std::vector<std::string> notices;
  // The manager is needed only for the background run at the end; the notice callback collects
  // every notice the tool sends.
  auto manager = jobs::NewManager(nullptr);
  const base::Context ctx = jobs::WithManager(tool::WithNotice(base::Context::Background(),
                                                               [&](const std::string& text) {
                                                                 notices.push_back(text);
                                                                 return true;
                                                               }),
                                              manager);

  // Want must appear both in the tool's result and in exactly one notice; an empty Want means the
  // run must report nothing extra.
  struct Case {
    const char* What;
    std::string Command;
    std::string Want;  // in the result and the notice; empty: nothing told
  } cases[] = {
      {"a plain git init", git + " init -q plain && echo made", ""},
      {"a nested repository with a watcher, recorded as a submodule",
       git + " init -q sub && " + git + " -C sub config core.fsmonitor ./watch.sh && " + git +
           " update-index --add --cacheinfo 160000,1111111111111111111111111111111111111111,sub",
       "sub: core.fsmonitor = ./watch.sh (in " + root +
           "/sub/.git/config); the folder is recorded as a submodule"},
      {"a .git file pointing anywhere", "mkdir other && echo 'gitdir: /tmp/elsewhere' > other/.git",
       "other: gitdir: /tmp/elsewhere"},
  };
  // notices is reset for each case so that the count of one belongs to this command alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    notices.clear();
    auto r = bash->Execute(ctx, args(c.Command));
    EXPECT_FALSE(r.Err) << errText(r);
    if (c.Want.empty()) {
      EXPECT_EQ(r.Output, "made\n");
      EXPECT_TRUE(notices.empty());
      continue;
    }
    EXPECT_NE(r.Output.find(c.Want), std::string::npos) << r.Output;
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(c.Want), std::string::npos) << notices[0];
  }

  notices.clear();
  // The background run returns at once. Its report comes only when wait collects the job, in the
  // wait result and as one notice. The key is reported lowercased, as the expected text shows.
  bash->Execute(ctx, args(git + " init -q bg && " + git + " -C bg config core.hooksPath /tmp/hooks", true));
  auto waited = tool::LookupBuiltin("wait")->Execute(ctx, "");
  EXPECT_NE(waited.Output.find("bg: core.hookspath = /tmp/hooks"), std::string::npos) << waited.Output;
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("bg: core.hookspath = /tmp/hooks"), std::string::npos) << notices[0];
}

// The note that the session's /tmp was emptied comes before the command's output, which it
// concerns.
TEST_F(BashSandboxTest, TheTmpNoteComesBeforeTheOutput) {
  const std::string root = path("home/ws");
  std::filesystem::create_directories(root);
  // The session's /tmp holds 200000 bytes, over the 64 << 10 = 65536-byte cap, so the run empties
  // it before the command starts and prefixes a note saying so.
  sandbox::SessionTmp tmp;
  ASSERT_FALSE(tmp.Path().empty());
  std::ofstream(tmp.Path() + "/big") << std::string(200000, 'x');
  sandbox::Spec spec{"enforce", {root}, false};
  spec.Tmp = tmp.Path();
  spec.Limits.TmpBytes = 64 << 10;
  // RunShell is called directly so that Output shows the note exactly where it sits, ahead of
  // "out\n".
  const ShellOutcome out =
      RunShell(base::Context::Background(), {.Command = "echo out", .Sandbox = spec, .Dir = root});
  EXPECT_TRUE(out.Output.starts_with("note: /tmp held more than 64 KiB")) << out.Output;
  EXPECT_TRUE(out.Output.ends_with("emptied before this command\nout\n")) << out.Output;
}

// With git's settings given in penlark's environment (as containers set safe.directory), git
// works in both profiles: the settings reach it whole, beside penlark's own.
TEST_F(BashSandboxTest, GitWorksInBothProfilesWithGitSettingsInTheEnvironment) {
  if (!base::LookPath("git")) GTEST_SKIP() << "git is not installed";
  const std::string root = path("home/ws");
  std::filesystem::create_directories(root);
  write("home/ws/notes.txt", "one\n");
  // With no Sandbox spec this setup runs unconfined. It commits notes.txt and then changes it, so
  // status and diff have something to show.
  auto prepared =
      NewBash({.WorkDir = root})
          ->Execute(
              {},
              args(
                  "git init -q -b main && git add -A && git -c user.name=t -c user.email=t@example.com commit -qm one "
                  "&& echo two >> notes.txt"));
  ASSERT_FALSE(prepared.Err) << prepared.Output;
  // git reads settings from these COUNT/KEY/VALUE variables. Here they mark every directory as
  // safe, and the final grep checks the setting survives beside the strict profile's own settings.
  env_.Set("GIT_CONFIG_COUNT", "1");
  env_.Set("GIT_CONFIG_KEY_0", "safe.directory");
  env_.Set("GIT_CONFIG_VALUE_0", "*");
  auto bash = NewBash({.Sandbox = {"enforce", {root}, false}, .WorkDir = root});
  const std::string line =
      "git status --porcelain && git log --format=%s && git diff --stat | tail -1 && "
      "git config --get-all safe.directory | grep -qx '[*]' && echo trusted";
  // The same line must give identical output under both grants.
  for (auto grant : {tool::Grant::ReadOnly, tool::Grant::Approved}) {
    auto r = bash->Execute(tool::WithGrant(base::Context::Background(), grant), args(line));
    EXPECT_FALSE(r.Err) << errText(r) << "\n" << r.Output;
    EXPECT_EQ(r.Output, " M notes.txt\none\n 1 file changed, 1 insertion(+)\ntrusted\n")
        << (grant == tool::Grant::ReadOnly ? "strict" : "approved");
  }
}

// go's reading commands work unasked in a module that needs nothing downloaded, their caches in
// the strict profile's own /tmp; where a module is missing, go says so itself.
TEST_F(BashSandboxTest, GoReadingCommandsWorkInTheStrictProfile) {
  if (!base::LookPath("go")) GTEST_SKIP() << "go is not installed";
  const std::string root = path("home/mod");
  std::filesystem::create_directories(root + "/sub");
  // The module imports only its own package and the standard library, so nothing needs to be
  // downloaded.
  write("home/mod/go.mod", "module example.com/m\n\ngo 1.18\n");
  write("home/mod/main.go", "package main\n\nimport \"example.com/m/sub\"\n\nfunc main() { sub.Hi() }\n");
  write("home/mod/sub/sub.go", "package sub\n\nimport \"fmt\"\n\nfunc Hi() { fmt.Println(\"hi\") }\n");
  auto bash = NewBash({.Sandbox = {"enforce", {root}, false}, .WorkDir = root});
  const base::Context read_only = tool::WithGrant(base::Context::Background(), tool::Grant::ReadOnly);
  struct Case {
    std::string Line, Output;
  };
  // go env shows that the strict profile points go's caches into its own /tmp and turns the module
  // proxy off.
  const Case cases[] = {
      {"go list ./...", "example.com/m\nexample.com/m/sub\n"},
      {"go vet ./... && echo vetted", "vetted\n"},
      {"go env GOCACHE GOMODCACHE GOPROXY", "/tmp/go-cache\n/tmp/go-mod\noff\n"},
  };
  for (const auto& c : cases) {
    auto r = bash->Execute(read_only, args(c.Line));
    EXPECT_FALSE(r.Err) << c.Line << ": " << errText(r) << "\n" << r.Output;
    EXPECT_EQ(r.Output, c.Output) << c.Line;
  }
  // Importing an unknown module makes go fail by itself, and its message naming the import passes
  // through unchanged.
  write("home/mod/sub/sub.go",
        "package sub\n\nimport \"example.org/missing/dep\"\n\nfunc Hi() { dep.X() }\n");
  auto missing = bash->Execute(read_only, args("go vet ./..."));
  EXPECT_TRUE(missing.Err);
  EXPECT_NE(missing.Output.find("example.org/missing/dep"), std::string::npos) << missing.Output;
}

// A line allowed unasked in a book folder two levels inside a repository in the home sees the
// repository: git log works there as it does outside.
TEST_F(BashSandboxTest, AReadOnlyLineSeesTheRepositoryAroundTheWorkspace) {
  if (!base::LookPath("git")) GTEST_SKIP() << "git is not installed";
  // The write root is book, two levels below the repository root. status prints nothing because
  // ch1.md is committed, so the output is the log line alone.
  const std::string repo = path("home/repo"), book = repo + "/books/novel";
  std::filesystem::create_directories(book);
  write("home/repo/books/novel/ch1.md", "one\n");
  // The repository is made outside the sandbox: it lies above the write root.
  ASSERT_EQ(::system(("cd '" + book + "' && git init -q '" + repo +
                      "' && git add ch1.md && git -c user.name=w -c user.email=w@e commit -qm first")
                         .c_str()),
            0);
  // Only book is a write root; the read-only profile must still be shown the enclosing repository
  // so that git can find it.
  auto bash = NewBash({.Sandbox = {"enforce", {book}, false}, .WorkDir = book});
  const base::Context read_only = tool::WithGrant(base::Context::Background(), tool::Grant::ReadOnly);
  auto log = bash->Execute(read_only, args("git log --format=%s; git status --porcelain"));
  EXPECT_EQ(log.Output, "first\n");
  EXPECT_FALSE(log.Err) << errText(log);
}

// An unasked line that reaches a cap says which when the sandbox reports it (the file cap's
// signal); what a line prints never makes one: a failing grep of a log that tells of memory, forks
// and disk space gets no cap line, and a line over the memory cap keeps the program's own error
// (the per-process data limit reports nothing else).
TEST_F(BashSandboxTest, AReadOnlyLineSaysWhichCapItReachedWhenTheSandboxReportsIt) {
  const std::string root = path("home/ws");
  std::filesystem::create_directories(root);
  std::ofstream(root + "/build.log") << "fork failed: resource temporarily unavailable\nout of memory\n"
                                        "no space left on device\nfile too large\n";
  struct Case {
    std::string Name, Line;
    sandbox::Caps Limits;
    // An empty Own always matches because find("") returns 0, so that case checks only the cap
    // line.
    std::string Own, Cap;  // the program's own words; penlark's cap line (empty: none)
  };
  std::vector<Case> cases = {
      {"a grep of a log that tells of caps", "grep -v fork build.log; exit 1", {}, "out of memory", ""},
      {"a file past the file cap", "head -c 2M /dev/zero > /tmp/big", {.FileBytes = 1 << 20}, "",
       "\npenlark: this line reached the cap on the size of a file it writes (1 MiB) for lines that run without "
       "asking; raise it with file_size under [sandbox] in config.toml\n"},
  };
  if (base::LookPath("python3")) {
    // Asks for a 3 << 30 byte (3 GiB) buffer under the default limits; the test expects python's
    // own MemoryError and no cap line.
    cases.push_back({"memory", "python3 -c 'b = bytearray(3 << 30); print(len(b))'", {}, "MemoryError", ""});
  }
  const base::Context read_only = tool::WithGrant(base::Context::Background(), tool::Grant::ReadOnly);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new tool for each case because the limits belong to the tool's sandbox settings.
    auto bash = NewBash({.Sandbox = {.Mode = "enforce", .WriteRoots = {root}, .Limits = c.Limits}, .WorkDir = root});
    auto r = bash->Execute(read_only, args(c.Line));
    EXPECT_TRUE(r.Err);
    EXPECT_NE(r.Output.find(c.Own), std::string::npos) << r.Output;
    if (c.Cap.empty()) {
      EXPECT_EQ(r.Output.find("reached the cap"), std::string::npos) << r.Output;
    } else {
      EXPECT_NE(r.Output.find(c.Cap), std::string::npos) << r.Output;
    }
  }
}

TEST(BashTest, TimeLimitKillsTheGroup) {
  // The default two-minute limit prints as "2m0s" through %v.
  EXPECT_EQ(base::Sprintf("command timed out (> %v)", BashConfig{}.Limit), "command timed out (> 2m0s)");
  auto bash = NewBash({.Limit = 300ms});
  // The shell prints the pid of its background sleep and waits on it. After 300 ms the whole
  // process group is killed, so that sleep must disappear as well.
  auto r = bash->Execute({}, args("sleep 300 & echo $!; wait"));
  EXPECT_EQ(errText(r), "command timed out (> 300ms)");
  // stoi stops at the newline, leaving just the pid.
  pid_t child = std::stoi(r.Output);
  EXPECT_TRUE(eventually([&] { return testsupport::ProcessGone(child); }));
}

TEST(BashTest, CancellationKillsChildren) {
  // The progress callback cancels the run as soon as the first full line, the sleep's pid, has
  // arrived.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::atomic<pid_t> child{0};
  std::string seen;
  // Chunks come in on the running call's tasks, so seen needs the lock. child is atomic because it
  // is read after Execute returns.
  std::mutex mu;
  auto with_progress = tool::WithProgress(ctx, [&](const std::string& chunk) {
    std::lock_guard lock(mu);
    seen += chunk;
    if (seen.find('\n') != std::string::npos && child == 0) {
      child = std::stoi(seen);
      cancel();
    }
  });
  auto r = NewBash({})->Execute(with_progress, args("sleep 300 & echo $!; wait"));
  // A cancelled run reports the context's error as its exit.
  EXPECT_EQ(errText(r), "command exited: context canceled");
  ASSERT_NE(child.load(), 0);
  EXPECT_TRUE(eventually([&] { return testsupport::ProcessGone(child); }));
}

TEST(BashTest, ChildHoldingTheOutputIsCutOff) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output, which stays open after the shell exits. The run
  // gives up after the 5 s close wait rather than waiting 8 s for the sleep.
  auto r = NewBash({})->Execute({}, args("sleep 8 & echo done"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.Output, "done\n");
  EXPECT_FALSE(r.Err);
  EXPECT_LT(took, 8s) << "the run waits for the output at most 5 s after the shell exited";
}

TEST(BashTest, LongOutputIsBoundedAndProgressCoalesced) {
  int calls = 0;
  size_t streamed = 0;
  auto ctx = tool::WithProgress(base::Context::Background(), [&](const std::string& chunk) {
    ++calls;
    streamed += chunk.size();
  });
  auto start = std::chrono::steady_clock::now();
  auto r =
      NewBash({})->Execute(ctx, args("for i in $(seq 1 3000); do echo line $i; done; yes | head -c 3000000"));
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Output.starts_with("line 1\nline 2\n"));
  EXPECT_TRUE(r.Output.ends_with("y\ny\n"));
  EXPECT_NE(r.Output.find("bytes — rerun with narrower args to see the middle]"), std::string::npos);
  size_t total = 3000000;
  for (int i = 1; i <= 3000; ++i) total += base::Sprintf("line %d\n", i).size();
  EXPECT_NE(r.Output.find(base::Sprintf(" of %d bytes", total)), std::string::npos)
      << r.Output.substr(0, 200);
  // With its error line it still passes the agent's shortening unchanged.
  EXPECT_FALSE(tool::ShortenOutput("error: command exited: exit status 255\n" + r.Output).Truncated);
  EXPECT_GE(calls, 1);
  // Chunks are coalesced over 100 ms, so a run of ms milliseconds may call back at most ms / 100
  // times, plus two for the edges.
  EXPECT_LE(calls, ms / 100 + 2);
  EXPECT_GT(streamed, 0u);
}

TEST(BashTest, PowerShellRefusesChainingOutsideQuotes) {
  // Refusal depends only on the path's name: powershell.exe means Windows PowerShell, while pwsh
  // parses && and ||. Neither path exists, so the commands that get past the check fail to start.
  auto ps = NewBash({.Shell = {sandbox::ShellKind::PowerShell, "/nonexistent/powershell.exe"}});
  const std::string refusal = "this shell is Windows PowerShell, which does not parse '&&' or '||'.";
  EXPECT_TRUE(errText(ps->Execute({}, args("a && b"))).starts_with(refusal));
  EXPECT_TRUE(errText(ps->Execute({}, args("a || b"))).starts_with(refusal));
  // Operators inside quotes are not refused; this call fails only because the shell cannot start.
  EXPECT_FALSE(errText(ps->Execute({}, args("echo 'a && b' \"c || d\""))).starts_with(refusal));
  EXPECT_TRUE(ps->Description().find("NOTE: bash is not available on this host") != std::string::npos);
  auto pwsh = NewBash({.Shell = {sandbox::ShellKind::PowerShell, "/nonexistent/pwsh"}});
  EXPECT_FALSE(errText(pwsh->Execute({}, args("a && b"))).starts_with(refusal));
}

TEST(CommandPreviewTest, Labels) {
  const std::string sixty(60, 'x');
  EXPECT_EQ(CommandPreview(sixty), std::string(48, 'x') + "…");
  // Exactly 48 characters pass unchanged; only longer text gets the ellipsis.
  EXPECT_EQ(CommandPreview(std::string(48, 'x')), std::string(48, 'x'));
  // Surrounding spaces are trimmed and the newline becomes a space, so the label stays on one
  // line.
  EXPECT_EQ(CommandPreview("  npm run\nbuild  "), "npm run build");
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "é";
  std::string want;
  for (int i = 0; i < 48; ++i) want += "é";
  // é takes two bytes in UTF-8, so 50 of them are 100 bytes. The cut keeps 48 characters (96
  // bytes), which shows the limit counts characters and never splits one.
  EXPECT_EQ(CommandPreview(wide), want + "…");
}

class JobToolsTest : public ::testing::Test {
 protected:
  tool::ExecResult call(const std::string& name, const std::string& a) {
    return tool::LookupBuiltin(name)->Execute(ctx_, a);
  }
  // Each test gets a fresh fixture and manager, so job ids start again at bash-1.
  std::shared_ptr<jobs::Manager> manager_ = jobs::NewManager(nullptr);
  base::Context ctx_ = jobs::WithManager(base::Context::Background(), manager_);
  std::shared_ptr<tool::Tool> bash_ = NewBash({});
};

TEST_F(JobToolsTest, BackgroundOutputFilterAndWait) {
  auto r = bash_->Execute(ctx_, args("echo apple; echo berry; echo avocado", true));
  EXPECT_EQ(r.Output,
            "Started background job \"bash-1\". It keeps running across turns; read new output with "
            "bash_output(job_id=\"bash-1\"), wait for it with wait, or stop it with "
            "kill_shell(job_id=\"bash-1\").");
  auto w = call("wait", R"({"job_ids":["bash-1"]})");
  // wait reports the job's command and state, then its whole output. Reading it here does not use
  // up what bash_output returns next.
  EXPECT_EQ(w.Output, "[bash-1 (echo apple; echo berry; echo avocado)] done\napple\nberry\navocado\n");

  // bash_output returns only the lines matching the filter, then counts the output as read, so the
  // second call has nothing new.
  auto out = call("bash_output", R"({"job_id":"bash-1","filter":"^a"})");
  EXPECT_EQ(out.Output, "[bash-1] done\napple\navocado");
  EXPECT_EQ(call("bash_output", R"({"job_id":"bash-1"})").Output, "[bash-1] done\n(no new output)");

  bash_->Execute(ctx_, args("echo one; echo two", true));
  call("wait", "");
  EXPECT_EQ(call("bash_output", R"({"job_id":"bash-2","filter":"zzz"})").Output,
            "[bash-2] done\n(no new output)");
  bash_->Execute(ctx_, args("echo three", true));
  call("wait", "{}");
  // An invalid regular expression is an error, not an empty match.
  EXPECT_TRUE(errText(call("bash_output", R"({"job_id":"bash-3","filter":"("})"))
                  .starts_with("invalid filter regexp: "));

  EXPECT_EQ(errText(call("bash_output", R"({"job_id":"bash-9"})")), "no background job \"bash-9\"");
  EXPECT_EQ(errText(call("bash_output", "{}")), "job_id is required");
  EXPECT_TRUE(errText(call("bash_output", "[")).starts_with("invalid args: "));
  // Every job has finished, so wait with no ids has nothing left to wait on.
  EXPECT_EQ(call("wait", "").Output, "No background jobs to wait for.");
}

TEST_F(JobToolsTest, FailedJobKillAndWaitBlocks) {
  bash_->Execute(ctx_, args("echo partial; exit 4", true));
  bash_->Execute(ctx_, args("sleep 300", true));
  // wait on the finished and the running job blocks until its limit.
  auto start = std::chrono::steady_clock::now();
  // One job is still running, so wait blocks for the full one-second limit and then reports each
  // job's state, separated by a blank line.
  auto w = call("wait", R"({"job_ids":["bash-1","bash-2"],"timeout_seconds":1})");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(w.Output.starts_with("[bash-1 (echo partial; exit 4)] failed\n")) << w.Output;
  EXPECT_NE(w.Output.find("\n\n[bash-2 (sleep 300)] running"), std::string::npos) << w.Output;

  EXPECT_EQ(call("kill_shell", R"({"job_id":"bash-2"})").Output, "Killed background job \"bash-2\".");
  // A second kill and an unknown id get the same not-running message rather than an error.
  EXPECT_EQ(call("kill_shell", R"({"job_id":"bash-2"})").Output,
            "Background job \"bash-2\" was not running (already finished or unknown).");
  EXPECT_EQ(call("kill_shell", R"({"job_id":"nope"})").Output,
            "Background job \"nope\" was not running (already finished or unknown).");
  EXPECT_EQ(errText(call("kill_shell", "{}")), "job_id is required");
  auto done = call("wait", R"({"job_ids":["bash-2"]})");
  EXPECT_TRUE(done.Output.starts_with("[bash-2 (sleep 300)] killed")) << done.Output;
}

TEST(JobToolsNoManagerTest, Errors) {
  const base::Context none;
  // Without a manager in the context only background runs are refused; foreground runs still work,
  // and the job tools report that they are unavailable.
  EXPECT_EQ(errText(NewBash({})->Execute(none, args("echo x", true))),
            "background execution is not available in this context");
  EXPECT_EQ(NewBash({})->Execute(none, args("echo x")).Output, "x\n");
  for (const char* name : {"bash_output", "kill_shell", "wait"}) {
    EXPECT_EQ(errText(tool::LookupBuiltin(name)->Execute(none, R"({"job_id":"bash-1"})")),
              "background jobs are not available in this context")
        << name;
  }
}

}  // namespace
}  // namespace penlark::tool::builtin
