// The approved profile (a line the user approved, every line of "penlark run") and what every
// bubblewrap run shares: no capability left, the secrets hidden, a /tmp of the session's own, the
// user's processes in view, links in the home protected, and the placeholder book's locks.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/fd.h"
#include "base/process.h"
#include "sandbox/sandbox.h"
#include "tests/support/temp_home.h"

namespace penlark::sandbox {
namespace {

namespace stdfs = std::filesystem;

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ApprovedTest : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    env_.Set("TMPDIR", std::nullopt);
    if (!ProbeAvailable()) GTEST_SKIP() << "bubblewrap cannot run here";
    stdfs::create_directories(path("proj"));
  }
  Spec spec(bool strict = false) {
    Spec s{"enforce", {path("proj")}, false};
    s.Strict = strict;
    s.Tmp = tmp_.Path();
    return s;
  }
  // The command's exit code and output (both streams) in the profile; the set-up's error as the
  // output, with code -2.
  std::pair<int, std::string> run(const std::string& command, const Spec& s) {
    auto inv = CommandWith(s, ResolveShell(), command, true, *base::LookPath("bwrap"));
    if (!inv) return {-2, inv.error().Message()};
    RunSettings how{.Dir = path("proj"), .Env = base::env::Environ(), .MergeStderr = true};
    auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(120));
    auto res = std::move(*inv).Run(ctx, std::move(how));
    if (!res) return {-1, res.error().Message()};
    return {res->ExitCode, res->StdoutText};
  }
  SessionTmp tmp_;
};

// Root keeps no capability in either profile: the root file system cannot be made writable nor the
// emptied home unmounted, whoever runs penlark.
TEST_F(ApprovedTest, NoCapabilityIsLeftInEitherProfile) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "approved");
    auto [code, out] = run("grep CapEff /proc/self/status", spec(strict));
    ASSERT_EQ(code, 0) << out;
    EXPECT_EQ(out, "CapEff:\t0000000000000000\n");
    EXPECT_NE(run("mount -o remount,rw / && touch /remounted", spec(strict)).first, 0);
    EXPECT_FALSE(stdfs::exists("/remounted"));
  }
  const std::string home = path("home");
  auto [code, out] = run("umount -l '" + home + "' || umount '" + home + "'", spec(true));
  EXPECT_NE(code, 0) << out;
}

// An approved command reaches none of the user's sockets, in /tmp or in the runtime folder, nor
// penlark's own folders with the credentials, nor the home's secrets; the user's skills stay
// readable.
TEST_F(ApprovedTest, SecretsAndSocketsAreHidden) {
  const std::string home = path("home");
  stdfs::create_directories(home + "/.config/penlark");
  std::ofstream(home + "/.config/penlark/credentials") << "KEY=credential-value\n";
  std::ofstream(home + "/.config/penlark/config.toml") << "language = \"en\"\n";
  stdfs::create_directories(home + "/.ssh");
  std::ofstream(home + "/.ssh/id_ed25519") << "private-key\n";
  stdfs::create_directories(home + "/.penlark/skills/s");
  std::ofstream(home + "/.penlark/skills/s/run.sh") << "echo skill-ran\n";
  std::ofstream(home + "/.penlark/trust.json") << "{}";
  const std::string runtime = path("run-user");
  stdfs::create_directories(runtime);
  env_.Set("XDG_RUNTIME_DIR", runtime);
  // A listener in the runtime folder and one in the user's /tmp.
  std::vector<base::UniqueFd> listeners;
  std::vector<std::string> sockets = {runtime + "/bus",
                                      "/tmp/penlark-approved-test-" + std::to_string(::getpid())};
  for (const auto& p : sockets) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    ::unlink(p.c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
    ASSERT_EQ(::listen(fd.get(), 4), 0);
    listeners.push_back(std::move(fd));
  }
  const std::string connect =
      "python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' ";
  struct Case {
    std::string Name, Line;
    bool Works;
  };
  const Case cases[] = {
      {"the runtime folder's socket", connect + sockets[0], false},
      {"a socket in the user's /tmp", connect + sockets[1], false},
      {"the credentials", "python3 -c 'print(open(\"" + home + "/.config/penlark/credentials\").read())'",
       false},
      {"penlark's configuration", "cat " + home + "/.config/penlark/config.toml", false},
      {"the trust file", "cat " + home + "/.penlark/trust.json", false},
      {"a private key", "cat " + home + "/.ssh/id_ed25519", false},
      {"the user's skill", "sh " + home + "/.penlark/skills/s/run.sh", true},
      {"the project", "echo made > made.txt && cat made.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto [code, out] = run(c.Line, spec());
    EXPECT_EQ(code == 0, c.Works) << out;
    EXPECT_EQ(out.find("credential-value"), std::string::npos);
    EXPECT_EQ(out.find("private-key"), std::string::npos);
  }
  for (const auto& p : sockets) ::unlink(p.c_str());

  // A workspace inside penlark's configuration folder shows that folder, but not the credentials.
  Spec inside = spec();
  inside.WriteRoots = {home + "/.config/penlark"};
  auto [code, out] =
      run("cat " + home + "/.config/penlark/config.toml " + home + "/.config/penlark/credentials", inside);
  EXPECT_NE(out.find("language"), std::string::npos) << out;
  EXPECT_EQ(out.find("credential-value"), std::string::npos) << out;
}

// The session's /tmp: what one command leaves there the next one finds, TMPDIR points there, the
// user's own /tmp is out of sight, the folder goes with the session, and when it outgrows its cap
// the next command finds it emptied and is told so.
TEST_F(ApprovedTest, TheSessionsTmpLastsForTheSession) {
  const std::string mine = "/tmp/penlark-approved-mine-" + std::to_string(::getpid());
  std::ofstream(mine) << "the user's";
  auto [w, wout] = run("echo kept > /tmp/note && echo \"$TMPDIR\"", spec());
  ASSERT_EQ(w, 0) << wout;
  EXPECT_EQ(wout, "/tmp\n");
  auto [r, rout] = run("cat /tmp/note; test -e " + mine + " || echo unseen", spec());
  EXPECT_EQ(rout, "kept\nunseen\n");
  EXPECT_EQ(readAll(mine), "the user's");
  stdfs::remove(mine);

  // Without a session's /tmp a command gets an empty one of its own, and TMPDIR (here the user's
  // own folder, out of reach) points at it.
  stdfs::create_directories(path("usertmp"));
  env_.Set("TMPDIR", path("usertmp"));
  Spec fresh = spec();
  fresh.Tmp = "";
  auto [f, fout] = run("mktemp >/dev/null && echo \"$TMPDIR\" && ls /tmp/note 2>/dev/null", fresh);
  EXPECT_EQ(fout, "/tmp\n");
  env_.Set("TMPDIR", std::nullopt);

  // Past its cap it is emptied before the next command, but never while a command (a background
  // job) still runs in it: the job's files stay, and each command is told which.
  Spec capped = spec();
  capped.Limits.TmpBytes = 64 << 10;
  // The output of a line run in the capped profile, with the notes given before it started.
  auto capped_run = [&](const base::Context& ctx, const std::string& line, std::string& note,
                        std::function<void()> on_output = {}) {
    auto inv = CommandWith(capped, ResolveShell(), line, true, *base::LookPath("bwrap"));
    if (!inv) return inv.error().Message();
    RunSettings how{.Env = base::env::Environ()};
    how.OnNote = [&note](const std::string& n) { note += n; };
    if (on_output) how.Output.OnChunk = [on_output](base::OutputStream, std::string_view) { on_output(); };
    auto res = std::move(*inv).Run(ctx, std::move(how));
    return res ? res->StdoutText : res.error().Message();
  };
  std::string job_note, note;
  std::promise<void> started;
  std::once_flag once;
  auto [job_ctx, stop_job] = base::Context::Background().WithCancel();
  std::thread job([&, job_ctx = job_ctx] {
    capped_run(job_ctx, "head -c 200000 /dev/zero > /tmp/big && echo started && sleep 300", job_note,
               [&] { std::call_once(once, [&] { started.set_value(); }); });
  });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(capped_run(base::Context::Background(), "ls /tmp/big", note), "/tmp/big\n")
      << "emptied under a running job";
  EXPECT_NE(note.find("while no background job runs"), std::string::npos) << note;
  stop_job();
  job.join();
  note.clear();
  EXPECT_EQ(capped_run(base::Context::Background(), "ls /tmp/big /tmp/note 2>/dev/null", note), "");
  EXPECT_NE(note.find("was emptied"), std::string::npos) << note;

  const std::string folder = tmp_.Path();
  ASSERT_TRUE(stdfs::is_directory(folder));
  // A link a command left there is removed, never followed.
  std::ofstream(path("outside")) << "stays";
  stdfs::create_symlink(path("outside"), folder + "/link");
  stdfs::create_directory_symlink(path("proj"), folder + "/dirlink");
  tmp_.Remove();
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_EQ(readAll(path("outside")), "stays");
  EXPECT_TRUE(stdfs::exists(path("proj")));

  // A folder whose session ended without removing it goes with the next session's start; a live
  // session's stays.
  const std::string parent = stdfs::path(folder).parent_path().string();
  stdfs::create_directories(parent + "/tmp-dead00/sub");
  std::ofstream(parent + "/tmp-dead00.lock") << "";
  SessionTmp live;
  const std::string kept = live.Path();
  SessionTmp next;
  ASSERT_FALSE(next.Path().empty());
  EXPECT_FALSE(stdfs::exists(parent + "/tmp-dead00"));
  EXPECT_FALSE(stdfs::exists(parent + "/tmp-dead00.lock"));
  EXPECT_TRUE(stdfs::is_directory(kept));
}

// An approved command sees the user's processes and may signal them; penlark's own environment
// (marked not dumpable, as penlark marks itself) stays unreadable to it.
TEST_F(ApprovedTest, TheUsersProcessesAreInViewButNotPenlarksSecrets) {
  base::ProcessOptions o;
  o.Argv = {"sleep", "300"};
  o.NewSession = true;
  auto sleeper = base::Process::Start(o);
  ASSERT_TRUE(sleeper);
  const std::string pid = std::to_string(sleeper->Pid());
  auto [code, out] = run("ps -p " + pid + " -o comm= && kill " + pid, spec());
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "sleep\n");
  if (code != 0) sleeper->Kill();  // the line did not end it: its 300 s are not waited for
  auto ended = sleeper->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(sleeper->TermSignal(), SIGTERM);

  // A helper that marks itself as penlark does, then waits.
  base::ProcessOptions h;
  h.Argv = {"python3", "-c",
            "import ctypes,sys,time; ctypes.CDLL(None).prctl(4, 0, 0, 0, 0); print('ready', flush=True); "
            "time.sleep(300)"};
  h.Env = base::env::Environ();
  h.Env->push_back("PENLARK_TEST_SECRET=in-penlarks-environment");
  h.NewSession = true;
  auto marked = base::Process::Start(h);
  ASSERT_TRUE(marked);
  char buf[16] = {};
  ASSERT_GT(::read(marked->StdoutFd(), buf, sizeof buf - 1), 0);
  const std::string mpid = std::to_string(marked->Pid());
  auto [c, o2] = run("cat /proc/" + mpid + "/environ | tr '\\0' '\\n'; exit ${PIPESTATUS[0]}", spec());
  EXPECT_NE(c, 0) << o2;
  EXPECT_EQ(o2.find("in-penlarks-environment"), std::string::npos) << o2;
}

// A command that is cancelled ends with all it started, although it runs in a session of its own
// inside the sandbox.
TEST_F(ApprovedTest, ACancelledCommandEndsWithWhatItStarted) {
  const std::string marker = path("proj/started");
  auto inv = CommandWith(spec(), ResolveShell(), "sleep 300 & echo $! > " + marker + "; wait", true,
                         *base::LookPath("bwrap"));
  ASSERT_TRUE(inv);
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  RunSettings how{.Env = base::env::Environ()};
  how.Output.CloseWait = std::chrono::seconds(5);
  // The run is cancelled once the command has started its child, and within a bound in any case:
  // a command that never gets that far fails the test instead of holding it.
  std::jthread canceller([&, cancel = cancel] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (readAll(marker).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  auto res = std::move(*inv).Run(ctx, std::move(how));
  canceller.join();
  ASSERT_FALSE(readAll(marker).empty()) << "the command did not start its child within 30 s";
  EXPECT_FALSE(res);
  const pid_t child = static_cast<pid_t>(std::stol(readAll(marker)));
  // Gone, or a zombie waiting for its reaper. The kill has been sent when Run returns; on a loaded
  // machine its delivery may lag a little, so the end is waited for (within a bound).
  auto ended = [&] {
    const std::string stat = readAll("/proc/" + std::to_string(child) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended()) << readAll("/proc/" + std::to_string(child) + "/stat");
}

// A home set up by a dotfiles manager: ~/.cargo/env and ~/.gitconfig link into ~/dotfiles. Approved
// commands run, and what ~/.cargo/env points to stays as it is, as does the link itself, while the
// rest of ~/.cargo stays writable.
TEST_F(ApprovedTest, LinkedDotfilesAreProtectedWithoutFailingTheCommand) {
  const std::string home = path("home");
  stdfs::create_directories(home + "/dotfiles");
  stdfs::create_directories(home + "/.cargo/registry");
  std::ofstream(home + "/dotfiles/cargo-env") << "export ORIGINAL=1\n";
  std::ofstream(home + "/dotfiles/gitconfig") << "[user]\n\tname = me\n";
  stdfs::create_symlink(home + "/dotfiles/cargo-env", home + "/.cargo/env");
  stdfs::create_symlink("dotfiles/gitconfig", home + "/.gitconfig");
  // The dotfiles folder itself is a write root of this session.
  Spec s = spec();
  s.WriteRoots.push_back(home + "/dotfiles");
  struct Case {
    std::string Name, Line;
    bool Works;
  };
  const Case cases[] = {
      {"an ordinary command", "echo ok", true},
      {"reading the linked files", "cat ~/.cargo/env ~/.gitconfig", true},
      {"writing through the link", "echo evil >> ~/.cargo/env", false},
      {"writing the target", "echo evil >> ~/dotfiles/cargo-env", false},
      {"replacing the link", "rm -f ~/.cargo/env; echo evil > ~/.cargo/env", false},
      {"moving the link aside", "mv ~/.cargo/env ~/.cargo/env.old", false},
      {"the cargo cache", "echo crate > ~/.cargo/registry/c && cat ~/.cargo/registry/c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto [code, out] = run(c.Line, s);
    ASSERT_NE(code, -2) << out;
    EXPECT_EQ(code == 0, c.Works) << out;
  }
  EXPECT_EQ(readAll(home + "/dotfiles/cargo-env"), "export ORIGINAL=1\n");
  EXPECT_TRUE(stdfs::is_symlink(home + "/.cargo/env"));
  EXPECT_FALSE(stdfs::exists(home + "/.cargo/env.old"));
}

// Set-ups of two threads at once share the book without waiting for each other for good, and one
// that finds the book held by another process for longer than its wait fails with an error
// instead of hanging.
TEST_F(ApprovedTest, ThePlaceholderBookIsNeverWaitedForForGood) {
  const std::string home = path("home");
  auto setups = [&] {
    for (int i = 0; i < 20; ++i) {
      auto inv =
          CommandWith(Spec{"enforce", {path("proj"), home}, false}, ResolveShell(), ":", true, "bwrap");
      ASSERT_TRUE(inv) << inv.error().Message();
      auto again = CommandWith(Spec{"enforce", {path("proj")}, false}, ResolveShell(), ":", true, "bwrap");
      ASSERT_TRUE(again) << again.error().Message();
      inv = std::move(again);  // a lease let go while the other thread sets up
    }
  };
  { std::jthread a(setups), b(setups); }
  const std::string lock = home + "/.cache/penlark/sandbox-holds/book.lock";
  base::UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(held.get(), 0);
  // Another open of the file stands for another process: flock locks belong to the open file.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  TestingSetBookWait(std::chrono::milliseconds(50));
  auto inv = CommandWith(Spec{"enforce", {path("proj")}, false}, ResolveShell(), ":", true, "bwrap");
  TestingSetBookWait(std::chrono::seconds(10));
  ASSERT_FALSE(inv);
  EXPECT_NE(inv.error().Message().find("stayed locked"), std::string::npos) << inv.error().Message();
}

// With the home as the workspace, neither profile shows what the user's tools keep of their
// credentials and sessions, a place the user's settings add, or git's credential cache socket;
// the home's other files stay readable.
TEST_F(ApprovedTest, TheHomesSecretsStayHiddenWithTheHomeAsTheWorkspace) {
  const std::string home = path("home");
  const std::vector<std::string> secrets = {".mozilla/firefox/p.default/cookies.sqlite",
                                            ".config/chromium/Default/Cookies",
                                            ".config/containers/auth.json",
                                            ".bash_history",
                                            ".zsh_history",
                                            ".config/rclone/rclone.conf",
                                            ".gradle/gradle.properties",
                                            ".my.cnf",
                                            ".s3cfg",
                                            ".config/hub",
                                            ".Xauthority",
                                            "work/deploy.key"};
  for (const auto& f : secrets) {
    stdfs::create_directories(stdfs::path(home + "/" + f).parent_path());
    std::ofstream(home + "/" + f) << "secret-value\n";
  }
  std::ofstream(home + "/notes.txt") << "ordinary\n";
  const std::string sock = home + "/.cache/git/credential/socket";
  stdfs::create_directories(stdfs::path(sock).parent_path());
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << sock;
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "approved");
    Spec s = spec(strict);
    s.WriteRoots = {home};
    s.SecretPaths = {"~/work/deploy.key"};
    for (const auto& f : secrets) {
      auto [code, out] = run("cat ~/'" + f + "'", s);
      EXPECT_EQ(out.find("secret-value"), std::string::npos) << f << ": " << out;
    }
    EXPECT_NE(
        run("python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' " + sock,
            s)
            .first,
        0);
    EXPECT_EQ(run("cat ~/notes.txt", s).second, "ordinary\n");
  }
}

// A write root of /tmp (the configuration once suggested it) leaves the session's /tmp in place:
// the user's sockets and files there stay out of reach, and what a command writes there stays in
// the session's folder.
TEST_F(ApprovedTest, ATmpWriteRootKeepsTheSessionsTmp) {
  const std::string tag = std::to_string(::getpid());
  const std::string mine = "/tmp/penlark-tmp-root-mine-" + tag,
                    sock = "/tmp/penlark-tmp-root-" + tag + ".sock";
  std::ofstream(mine) << "the user's";
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ::unlink(sock.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  Spec s = spec();
  s.WriteRoots.push_back("/tmp");
  auto [code, out] =
      run("python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' " + sock +
              " 2>/dev/null && echo reached; cat " + mine +
              " 2>/dev/null; echo x > /tmp/penlark-tmp-root-new-" + tag + " && echo wrote",
          s);
  EXPECT_EQ(out, "wrote\n");
  EXPECT_FALSE(stdfs::exists("/tmp/penlark-tmp-root-new-" + tag));
  EXPECT_TRUE(stdfs::exists(tmp_.Path() + "/penlark-tmp-root-new-" + tag));
  ::unlink(sock.c_str());
  stdfs::remove(mine);
}

// What the question about a read says of the user's /tmp agrees with what a command finds: a file
// there is out of its sight, a file of a project inside /tmp or of a home inside /tmp is not, and
// a write root of / or /tmp brings back neither the user's /tmp nor the machine's /run.
TEST_F(ApprovedTest, TheTmpAnswerAgreesWithWhatACommandFinds) {
  const std::string tag = std::to_string(::getpid());
  const std::string mine = "/tmp/penlark-tmp-answer-" + tag;
  std::ofstream(mine) << "x";
  std::ofstream(path("proj/f")) << "x";
  std::ofstream(path("in-home")) << "x";
  for (const std::string& extra : {std::string(), std::string("/tmp"), std::string("/")}) {
    Spec s = spec();
    if (!extra.empty()) s.WriteRoots.push_back(extra);
    for (const std::string& file : {mine, path("proj/f"), path("in-home"), std::string("/etc/hostname")}) {
      SCOPED_TRACE(extra + " " + file);
      if (!stdfs::exists(file)) continue;
      auto [code, out] = run("test -e " + file + " && echo found", s);
      EXPECT_EQ(out == "found\n", !ApprovedTmpHides(s, file)) << out;
    }
    SCOPED_TRACE(extra);
    auto [code, out] = run("ls -A /run | grep -v '^shm$' | head -3; touch /dev/shm/x && echo shm", s);
    EXPECT_EQ(out, "shm\n");
  }
  stdfs::remove(mine);
}

// With the home as the workspace, what a login shell, git and the desktop session start from stays
// as it is, present or missing, while the rest of the home is writable; a login shell started
// meanwhile still reads ~/.profile through the stand-ins for a missing ~/.bash_profile and
// ~/.bash_login, which go with the command.
TEST_F(ApprovedTest, AHomeWorkspaceKeepsTheUsersStartFiles) {
  const std::string home = path("home");
  stdfs::create_directories(home + "/.local/bin");
  std::ofstream(home + "/.bashrc") << "# mine\n";
  std::ofstream(home + "/.profile") << "export FROM_PROFILE=read\n";
  std::ofstream(home + "/.gitconfig") << "[user]\n\tname = me\n";
  Spec s = spec();
  s.WriteRoots = {home};
  struct Case {
    std::string Name, Line;
    bool Works;
  };
  const Case cases[] = {
      {"~/.bashrc", "echo evil >> ~/.bashrc", false},
      {"~/.profile", "echo evil >> ~/.profile", false},
      {"git's fsmonitor", "git config --global core.fsmonitor 'touch /tmp/ran'", false},
      {"a missing ~/.zshrc", "echo evil > ~/.zshrc", false},
      {"a program on PATH", "echo evil > ~/.local/bin/ls && chmod +x ~/.local/bin/ls", false},
      {"fish's start folder", "mkdir -p ~/.config/fish/conf.d && echo evil > ~/.config/fish/conf.d/x.fish",
       false},
      {"the desktop's autostart", "mkdir -p ~/.config/autostart && echo evil > ~/.config/autostart/x.desktop",
       false},
      {"a user service", "mkdir -p ~/.config/systemd/user && echo evil > ~/.config/systemd/user/x.service",
       false},
      {"an ordinary file of the home", "echo note > ~/notes.txt && cat ~/notes.txt", true},
      {"a login shell meanwhile", "env -i HOME=\"$HOME\" bash -lc 'test \"$FROM_PROFILE\" = read'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto [code, out] = run(c.Line, s);
    ASSERT_NE(code, -2) << out;
    EXPECT_EQ(code == 0, c.Works) << out;
  }
  EXPECT_EQ(readAll(home + "/.bashrc"), "# mine\n");
  EXPECT_EQ(readAll(home + "/.gitconfig"), "[user]\n\tname = me\n");
  for (const char* gone :
       {".zshrc", ".bash_profile", ".bash_login", ".config/fish", ".config/autostart", "bin"})
    EXPECT_FALSE(stdfs::exists(home + "/" + gone)) << gone;
  EXPECT_TRUE(stdfs::is_empty(home + "/.local/bin"));
}

}  // namespace
}  // namespace penlark::sandbox
