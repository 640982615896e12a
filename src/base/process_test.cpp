#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "tests/support/process_probe.h"
#include "tests/support/secret_env.h"

namespace penlark::base {
namespace {

using namespace std::chrono_literals;

ProcessOptions Cmd(std::vector<std::string> argv) {
  ProcessOptions o;
  o.Argv = std::move(argv);
  return o;
}
ProcessOptions Shell(std::string script) { return Cmd({"/bin/sh", "-c", std::move(script)}); }

using testsupport::ProcessGone;

bool WaitUntil(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IgnoreSigpipe();
    char tmpl[] = "/tmp/penlark-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// True once pid is no child of ours to reap: it was reaped (no zombie is left) or never was ours.
bool Reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Reads the first line the child writes on its standard output.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST_F(ProcessTest, DestroyingTheHandleEndsAndReapsTheChild) {
  // The shell starts a grandchild, reports its pid and waits for it. A child that leads its own
  // group takes the grandchild with it; one in penlark's group is killed alone, so the group it
  // shares with us is never signalled.
  struct Case {
    const char* Name;
    bool NewSession;
    bool GrandchildGone;
  } cases[] = {
      {"group leader", true, true},
      {"in our group", false, false},
  };
  for (const auto& c : cases) {
    auto opts = Shell("sleep 300 & echo $!; wait");
    opts.NewSession = c.NewSession;
    opts.PipeStderr = false;
    pid_t child = -1, grandchild = -1;
    {
      auto p = Process::Start(opts);
      ASSERT_TRUE(p) << p.error().Message();
      child = p->Pid();
      grandchild = std::stoi(ReadLine(p->StdoutFd()));
      ASSERT_FALSE(p->TryWait()) << c.Name;
    }
    EXPECT_TRUE(Reaped(child)) << c.Name << ": child " << child << " left unreaped";
    if (c.GrandchildGone) {
      EXPECT_TRUE(WaitUntil([&] { return ProcessGone(grandchild); })) << c.Name;
    } else {
      EXPECT_FALSE(ProcessGone(grandchild)) << c.Name;
      ::kill(grandchild, SIGKILL);
    }
  }

  // A child that has exited but was never waited for is reaped too: no zombie stays behind.
  pid_t exited = -1;
  {
    auto p = Process::Start(Cmd({"true"}));
    ASSERT_TRUE(p) << p.error().Message();
    exited = p->Pid();
    ASSERT_TRUE(WaitUntil([&] { return ProcessGone(exited); }));
    ASSERT_FALSE(Reaped(exited));  // a zombie, still ours
  }
  EXPECT_TRUE(Reaped(exited));
}

TEST_F(ProcessTest, MovingKeepsOneOwner) {
  auto opts = Shell("echo ready; cat >/dev/null; echo bye");
  opts.PipeStdin = true;
  auto started = Process::Start(opts);
  ASSERT_TRUE(started) << started.error().Message();
  const pid_t pid = started->Pid();
  const int out = started->StdoutFd();

  Process owner(std::move(*started));
  {
    // The moved-from handle owns nothing: destroying it neither kills the child nor closes the
    // pipes the new owner now holds.
    Process gone(std::move(*started));
    EXPECT_EQ(started->Pid(), -1);
    EXPECT_EQ(started->StdoutFd(), -1);
    EXPECT_FALSE(started->Wait());
    EXPECT_FALSE(started->TryWait());
  }
  EXPECT_EQ(owner.Pid(), pid);
  EXPECT_EQ(owner.StdoutFd(), out);
  EXPECT_EQ(ReadLine(owner.StdoutFd()), "ready");
  EXPECT_FALSE(owner.TryWait());

  // Assigning over a handle ends the child it owned before taking the other one.
  auto other = Process::Start(Cmd({"sleep", "300"}));
  ASSERT_TRUE(other) << other.error().Message();
  const pid_t replaced = other->Pid();
  *other = std::move(owner);
  EXPECT_TRUE(Reaped(replaced));
  EXPECT_EQ(other->Pid(), pid);
  EXPECT_EQ(owner.Pid(), -1);

  // The pipes moved along intact: the child still hears its input close and answers.
  other->CloseStdin();
  EXPECT_EQ(ReadLine(other->StdoutFd()), "bye");
  EXPECT_EQ(other->Wait().value(), 0);
}

TEST_F(ProcessTest, KillIsHarmlessOnceReaped) {
  // Kill after the child was reaped does nothing: its pid may be another program's by now.
  auto p = Process::Start(Cmd({"sleep", "300"}));
  ASSERT_TRUE(p) << p.error().Message();
  p->Kill();
  EXPECT_EQ(p->Wait().value(), 128 + SIGKILL);
  p->Kill();
  EXPECT_EQ(p->TryWait(), 128 + SIGKILL);
  Process().Kill();  // owns nothing
}

// A bare program name is found through the absolute PATH entries only: an empty or relative
// entry ("", ".", "bin") would let a project's own bin/ supply the program.
TEST_F(ProcessTest, PathLookupSkipsEmptyAndRelativeEntries) {
  const std::string project = dir_ + "/project";
  const std::string trusted = dir_ + "/trusted";
  auto script = [](const std::string& file, const std::string& says) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << "#!/bin/sh\necho " << says << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  };
  script(project + "/bin/tool", "project");
  script(project + "/tool", "project");
  script(trusted + "/tool", "trusted");
  const std::optional<std::string> old_path = env::LookupEnv("PATH");
  struct Case {
    std::string Path;
    std::optional<std::string> Want;
  } cases[] = {
      {"bin:.::" + trusted, trusted + "/tool"},
      {"bin", std::nullopt},
      {".:", std::nullopt},
      {"", std::nullopt},
      {trusted + "/:bin", trusted + "/tool"},
  };
  for (const auto& c : cases) {
    env::Setenv("PATH", c.Path);
    EXPECT_EQ(LookPath("tool"), c.Want) << c.Path;
    // The child runs in the project, where a relative entry would be searched.
    ProcessOptions o = Cmd({"tool"});
    o.Dir = project;
    auto r = RunProcess(Context::Background(), o);
    if (c.Want) {
      ASSERT_TRUE(r) << c.Path << ": " << r.error().Message();
      EXPECT_EQ(r->StdoutText, "trusted\n") << c.Path;
    } else {
      ASSERT_FALSE(r) << c.Path << ": ran " << r->StdoutText;
      EXPECT_TRUE(r.error().Is(ErrNotExist)) << r.error().Message();
      EXPECT_EQ(r.error().Message(), "exec: \"tool\": executable file not found in $PATH");
    }
  }
  if (old_path) {
    env::Setenv("PATH", *old_path);
  } else {
    env::Unsetenv("PATH");
  }
}

TEST_F(ProcessTest, ExitCodes) {
  // An exit code of 128+n is told from the signal n by Signal.
  struct Case {
    std::string Script;
    int Code;
    int Signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"exit 143", 143, 0},
      {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL, SIGKILL},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(Context::Background(), Shell(c.Script));
    ASSERT_TRUE(r) << c.Script << ": " << r.error().Message();
    EXPECT_EQ(r->ExitCode, c.Code) << c.Script;
    EXPECT_EQ(r->Signal, c.Signal) << c.Script;
    EXPECT_FALSE(r->Canceled) << c.Script;
  }
}

TEST_F(ProcessTest, OutputsEnvironmentAndDirectory) {
  auto opts = Shell("echo out; echo err >&2; echo \"$GREETING\"; pwd");
  opts.Env = std::vector<std::string>{"GREETING=hello", "PATH=/usr/bin:/bin"};
  opts.Dir = dir_;
  auto r = RunProcess(Context::Background(), opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StdoutText, "out\nhello\n" + std::filesystem::canonical(dir_).string() + "\n");
  EXPECT_EQ(r->StderrText, "err\n");

  // A replaced environment holds only what was given.
  opts = Cmd({"env"});
  opts.Env = std::vector<std::string>{"ONLY=1"};
  r = RunProcess(Context::Background(), opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StdoutText, "ONLY=1\n");

  // A program run from a file of another name sees the name it was given.
  opts = Cmd({"penlark-named", "-c", "tr '\\0' '\\n' </proc/$$/cmdline | head -1"});
  opts.Program = "/bin/sh";
  r = RunProcess(Context::Background(), opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StdoutText, "penlark-named\n");

  opts = Shell("echo a; echo b >&2");
  opts.MergeStderr = true;
  r = RunProcess(Context::Background(), opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StdoutText, "a\nb\n");
  EXPECT_EQ(r->StderrText, "");
}

// A child given no environment of its own gets penlark's without the secrets; a list given on
// purpose reaches it as it is, a secret name included.
TEST_F(ProcessTest, ChildEnvironmentHoldsNoSecrets) {
  testsupport::SecretEnv secrets;
  auto r = RunProcess(Context::Background(), Cmd({"env"}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(testsupport::SecretEnv::Seen(r->StdoutText), testsupport::SecretEnv::Passing());
  EXPECT_NE(("\n" + r->StdoutText).find("\nPATH="), std::string::npos) << r->StdoutText;

  auto opts = Cmd({"env"});
  opts.Env = std::vector<std::string>{"PL_TEST_API_KEY=given"};
  r = RunProcess(Context::Background(), opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StdoutText, "PL_TEST_API_KEY=given\n");
}

TEST_F(ProcessTest, LargeInputNeverDeadlocks) {
  std::string input(4 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 1000) input[i] = '\n';
  // cat writes everything back while it is still being fed: both pipes fill unless drained.
  auto r = RunProcess(Context::Background(), Cmd({"cat"}), input);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StdoutText.size(), input.size());
  EXPECT_TRUE(r->StdoutText == input);
}

TEST_F(ProcessTest, ChildThatExitsWithoutReadingIsNoError) {
  const std::string input(1 << 20, 'y');
  for (const char* script : {"exit 0", "head -c 10 >/dev/null; echo done"}) {
    auto r = RunProcess(Context::Background(), Shell(script), input);
    ASSERT_TRUE(r) << script << ": " << r.error().Message();
    EXPECT_EQ(r->ExitCode, 0) << script;
  }
}

TEST_F(ProcessTest, StdinFromDevNull) {
  // With a null standard input a reader sees end of file at once instead of waiting on a terminal.
  auto opts = Cmd({"cat"});
  opts.StdinNull = true;
  auto r = RunProcess(Context::Background(), opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StdoutText, "");
  EXPECT_EQ(r->ExitCode, 0);
}

TEST_F(ProcessTest, StderrToDevNull) {
  // A child whose diagnostics must not reach penlark's terminal writes them into /dev/null; a
  // pipe or a merge, when also asked for, wins.
  struct Case {
    bool Pipe, Merge;
    std::string Want;
  } cases[] = {{false, false, "/dev/null"}, {true, false, "pipe:"}, {false, true, "pipe:"}};
  for (const auto& c : cases) {
    auto opts = Shell("readlink /proc/self/fd/2; echo noise >&2");
    opts.StderrNull = true;
    opts.PipeStderr = c.Pipe;
    opts.MergeStderr = c.Merge;
    auto r = RunProcess(Context::Background(), opts);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->StdoutText.starts_with(c.Want)) << r->StdoutText;
    EXPECT_EQ(r->StdoutText.find("noise") != std::string::npos, c.Merge) << r->StdoutText;
    EXPECT_EQ(r->ExitCode, 0);
  }
}

TEST_F(ProcessTest, ExecFailureIsReportedByStart) {
  ASSERT_TRUE(fs::WriteFile(dir_ + "/not-executable", "#!/bin/sh\n", 0644));
  auto in_missing_dir = Cmd({"true"});
  in_missing_dir.Dir = dir_ + "/no-such-dir";
  auto missing_program = Cmd({"true"});
  missing_program.Program = dir_ + "/missing";
  auto in_a_file = Cmd({"true"});
  in_a_file.Dir = dir_ + "/not-executable";
  struct Case {
    ProcessOptions Opts;
    bool NotExist;
    std::string Message;  // the start of it
  } cases[] = {
      {Cmd({"penlark-no-such-program"}), true,
       "exec: \"penlark-no-such-program\": executable file not found"},
      {Cmd({dir_ + "/missing"}), true, "exec " + dir_ + "/missing: "},
      {Cmd({dir_ + "/not-executable"}), false, "exec " + dir_ + "/not-executable: "},
      {in_missing_dir, true, "chdir " + dir_ + "/no-such-dir: "},
      {in_a_file, false, "chdir " + dir_ + "/not-executable: "},
  };
  for (const auto& c : cases) {
    auto p = Process::Start(c.Opts);
    ASSERT_FALSE(p) << c.Opts.Argv[0];
    EXPECT_EQ(p.error().Is(ErrNotExist), c.NotExist) << p.error().Message();
    EXPECT_TRUE(p.error().Message().starts_with(c.Message)) << p.error().Message();
    auto r = RunProcess(Context::Background(), c.Opts);
    EXPECT_FALSE(r) << c.Opts.Argv[0];
  }
  EXPECT_FALSE(Process::Start(ProcessOptions{}));
}

TEST_F(ProcessTest, ChildSeesOnlyStandardDescriptors) {
  // A descriptor opened without O_CLOEXEC elsewhere in the process must not leak either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto r = RunProcess(Context::Background(), Cmd({"ls", "/proc/self/fd"}));
  ::close(leaky);
  ASSERT_TRUE(r) << r.error().Message();
  // 3 is the directory ls itself opened to list /proc/self/fd.
  EXPECT_EQ(r->StdoutText, "0\n1\n2\n3\n");
}

// penlark ignores SIGPIPE, and a thread that starts a child may block signals: the program gets
// neither, or it would not stop when its reader goes away or when it is told to.
TEST_F(ProcessTest, ChildDoesNotInheritPenlarksSignalSettings) {
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  auto r = RunProcess(Context::Background(), Cmd({"cat", "/proc/self/status"}));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  auto mask = [&](const std::string& name) {
    const size_t at = r->StdoutText.find("\n" + name + ":");
    EXPECT_NE(at, std::string::npos) << r->StdoutText;
    return at == std::string::npos ? ~0ull
                                   : std::stoull(r->StdoutText.substr(at + name.size() + 2), nullptr, 16);
  };
  EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << r->StdoutText;
  EXPECT_EQ(mask("SigBlk"), 0u) << r->StdoutText;
}

// A script without a "#!" line runs through /bin/sh, with its arguments, as a shell runs it.
TEST_F(ProcessTest, ScriptWithoutInterpreterLineRunsThroughTheShell) {
  const std::string script = dir_ + "/plain-script";
  ASSERT_TRUE(fs::WriteFile(script, "echo \"$0|$1|$2\"\n", 0755));
  for (bool in_dir : {false, true}) {
    auto opts = Cmd({script, "one", "two words"});
    if (in_dir) opts.Dir = dir_;
    auto r = RunProcess(Context::Background(), opts);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->StdoutText, script + "|one|two words\n");
    EXPECT_EQ(r->ExitCode, 0);
  }
}

TEST_F(ProcessTest, CancelKillsWholeGroup) {
  // The shell starts a grandchild that holds the output pipe and records its pid; cancelling must
  // end the grandchild too, not only the shell.
  const std::string pid_file = dir_ + "/grandchild";
  auto opts =
      Shell("sleep 300 & echo $! > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file + "; wait");
  opts.NewSession = true;
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread canceller([&, cancel = cancel] {
    WaitUntil([&] { return fs::Exists(pid_file); });
    cancel();
  });
  auto r = RunProcess(ctx, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  pid_t grandchild = std::stoi(fs::ReadFile(pid_file).value());
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(grandchild); }))
      << "grandchild " << grandchild << " still runs";
}

TEST_F(ProcessTest, DeadlineEndsRun) {
  auto [ctx, cancel] = Context::Background().WithTimeout(20ms);
  auto r = RunProcess(ctx, Cmd({"sleep", "300"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();

  // A context that is already over starts nothing.
  auto [done, cancelDone] = Context::Background().WithCancel();
  cancelDone();
  r = RunProcess(done, Cmd({"true"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
}

TEST_F(ProcessTest, StartSignalWait) {
  auto opts = Cmd({"sleep", "300"});
  opts.PipeStdout = opts.PipeStderr = false;
  auto p = Process::Start(opts);
  ASSERT_TRUE(p) << p.error().Message();
  auto& proc = *p;
  EXPECT_EQ(proc.StdoutFd(), -1);
  EXPECT_FALSE(proc.TryWait());
  ASSERT_TRUE(proc.Signal(SIGKILL));
  EXPECT_EQ(proc.Wait().value(), 128 + SIGKILL);
  EXPECT_EQ(proc.TryWait(), 128 + SIGKILL);
  // Once reaped, its pid may be someone else's: signalling it is refused.
  EXPECT_FALSE(proc.Signal(SIGKILL));
}

TEST_F(ProcessTest, NewSessionLeadsItsOwnGroup) {
  auto opts = Cmd({"sleep", "300"});
  opts.NewSession = true;
  auto p = Process::Start(opts);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(::getpgid(p->Pid()), p->Pid());
  EXPECT_EQ(::getsid(p->Pid()), p->Pid());
  ASSERT_TRUE(p->Signal(SIGKILL, true));
  EXPECT_EQ(p->Wait().value(), 128 + SIGKILL);
}

}  // namespace
}  // namespace penlark::base

namespace penlark::base {
namespace {

TEST_F(ProcessTest, OutputCapKeepsTheHeadAndChunksSeeEverything) {
  // 300000 bytes on standard output, a short line on standard error.
  auto opts = Shell("head -c 300000 /dev/zero | tr '\\0' a; echo oops >&2");
  RunOptions run;
  run.MaxOutputBytes = 100000;
  std::string seen_out, seen_err;
  run.OnChunk = [&](OutputStream s, std::string_view chunk) {
    (s == OutputStream::Stdout ? seen_out : seen_err).append(chunk);
  };
  auto r = RunProcess(Context::Background(), opts, {}, run);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->StdoutText, std::string(100000, 'a'));
  EXPECT_TRUE(r->StdoutTruncated);
  EXPECT_EQ(r->StderrText, "oops\n");
  EXPECT_FALSE(r->StderrTruncated);
  EXPECT_EQ(seen_out, std::string(300000, 'a')) << "the callback sees every byte, past the cap too";
  EXPECT_EQ(seen_err, "oops\n");

  // Exactly at the cap is not truncated; no cap keeps everything.
  run.OnChunk = nullptr;
  run.MaxOutputBytes = 5;
  r = RunProcess(Context::Background(), Shell("printf hello"), {}, run);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StdoutText, "hello");
  EXPECT_FALSE(r->StdoutTruncated);
  r = RunProcess(Context::Background(), opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StdoutText.size(), 300000u);
  EXPECT_FALSE(r->StdoutTruncated);
}

TEST_F(ProcessTest, GrandchildHoldingThePipeDoesNotHoldTheRun) {
  // The shell exits at once; the sleeping grandchild keeps the output pipe open for a minute.
  auto opts = Shell("sleep 60 & echo $!");
  opts.NewSession = true;
  RunOptions run;
  run.CloseWait = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(Context::Background(), opts, {}, run);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 0);
  pid_t grandchild = std::stoi(r->StdoutText);
  EXPECT_LT(took, 30s) << "the run waited for the grandchild";
  EXPECT_FALSE(ProcessGone(grandchild)) << "the limit closes the pipes; it kills nobody";
  ::kill(grandchild, SIGKILL);
}

TEST_F(ProcessTest, KilledRunReadsOnUntilTheOutputsClose) {
  // Output written before the kill still reaches the callback; the group is killed, so the pipe
  // closes long before the limit.
  auto opts = Shell("echo before; sleep 300 & wait");
  opts.NewSession = true;
  auto [ctx, cancel] = Context::Background().WithCancel();
  RunOptions run;
  run.CloseWait = 20s;
  std::string seen;
  run.OnChunk = [&, cancel = cancel](OutputStream, std::string_view chunk) {
    seen.append(chunk);
    if (seen.find('\n') != std::string::npos) cancel();
  };
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(ctx, opts, {}, run);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  EXPECT_EQ(seen, "before\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "waited for the limit although the group died";
}

TEST_F(ProcessTest, KeepOutputOnCancelReturnsWhatWasRead) {
  // The child writes to both outputs, then outlives the deadline; the run keeps what it read.
  auto opts = Shell("echo partial; echo note >&2; sleep 300 & wait");
  opts.NewSession = true;
  RunOptions run;
  run.KeepOutputOnCancel = true;
  run.CloseWait = 20s;
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::string seen;
  run.OnChunk = [&, cancel = cancel](OutputStream, std::string_view chunk) {
    seen.append(chunk);
    if (seen.find("partial\n") != std::string::npos && seen.find("note\n") != std::string::npos) cancel();
  };
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(ctx, opts, {}, run);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Canceled);
  EXPECT_TRUE(r->Canceled->Is(ErrCanceled)) << r->Canceled->Message();
  EXPECT_EQ(r->StdoutText, "partial\n");
  EXPECT_EQ(r->StderrText, "note\n");
  EXPECT_EQ(r->Signal, SIGKILL);
  EXPECT_EQ(r->ExitCode, 128 + SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "waited for the limit although the group died";

  // Without a close limit the run stops reading at the kill, and the cap still applies.
  auto [ctx2, cancel2] = Context::Background().WithCancel();
  run = RunOptions{};
  run.KeepOutputOnCancel = true;
  run.MaxOutputBytes = 4;
  run.OnChunk = [cancel = cancel2](OutputStream, std::string_view) { cancel(); };
  r = RunProcess(ctx2, Shell("echo partial; exec sleep 300"), {}, run);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Canceled);
  EXPECT_EQ(r->StdoutText, "part");
  EXPECT_TRUE(r->StdoutTruncated);
  EXPECT_EQ(r->Signal, SIGKILL);

  // A deadline is reported as such.
  auto [timed, cancelTimed] = Context::Background().WithTimeout(50ms);
  run.OnChunk = nullptr;
  r = RunProcess(timed, Cmd({"sleep", "300"}), {}, run);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Canceled);
  EXPECT_TRUE(r->Canceled->Is(ErrDeadlineExceeded)) << r->Canceled->Message();
  EXPECT_EQ(r->Signal, SIGKILL);
  EXPECT_EQ(r->StdoutText, "");

  // A context that is already over still starts nothing.
  auto [done, cancelDone] = Context::Background().WithCancel();
  cancelDone();
  r = RunProcess(done, Cmd({"true"}), {}, run);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
}

TEST_F(ProcessTest, CancelReachesAChildThatClosedItsOutputs) {
  // Once the outputs are closed the run waits for the exit, and cancellation must still end it.
  auto [ctx, cancel] = Context::Background().WithTimeout(100ms);
  auto r = RunProcess(ctx, Shell("exec >/dev/null 2>&1; sleep 300"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();

  // And a child that closes them before it exits still reports its code.
  r = RunProcess(Context::Background(), Shell("exec >&- 2>&-; sleep 0.1; exit 3"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 3);
}

}  // namespace
}  // namespace penlark::base

namespace penlark::base {
namespace {

// A passed descriptor reaches the program as 3, and nothing else leaks past it.
TEST(ProcessPassTest, APassedDescriptorIsThree) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], "given", 5), 5);
  ::close(p[1]);
  ProcessOptions opts;
  opts.Argv = {"/bin/sh", "-c", "cat <&3; ls /proc/self/fd | wc -l"};
  opts.PassFd = p[0];
  auto res = RunProcess(Context::Background(), opts);
  ::close(p[0]);
  ASSERT_TRUE(res) << res.error().Message();
  // 0, 1, 2, 3 and the one ls opens to list them.
  EXPECT_EQ(res->StdoutText, "given5\n");
}

}  // namespace
}  // namespace penlark::base
