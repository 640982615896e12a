#include "sandbox/sandbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/process.h"
#include "base/strings.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace penlark::sandbox {
namespace {

namespace stdfs = std::filesystem;

TEST(ProfileTest, Texts) {
  const std::string head = "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n";
  struct Case {
    std::vector<std::string> Dirs;
    bool Network;
    std::string Want;
  };
  const Case cases[] = {
      {{}, false, head + ")\n(deny network*)\n"},
      {{}, true, head + ")\n"},
      {{"/w/p", "/tmp"},
       false,
       head + "    (subpath \"/w/p\")\n    (subpath \"/tmp\")\n)\n(deny network*)\n"},
      {{"/w/a\"b"}, true, head + "    (subpath \"/w/a\\\"b\")\n)\n"},
      {{"/w/a\\b"}, true, head + "    (subpath \"/w/a\\\\b\")\n)\n"},
      {{"/w/\\\""}, true, head + "    (subpath \"/w/\\\\\\\"\")\n)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Profile(c.Dirs, c.Network), c.Want);
}

class SandboxDirsTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    stdfs::create_directories(path("home"));
    env_.Set("HOME", path("home"));
    env_.Set("TMPDIR", std::nullopt);
  }
  void TearDown() override {
    env_.Restore();
    TempDirTest::TearDown();
  }
  testsupport::ScopedEnv env_;
};

TEST_F(SandboxDirsTest, WriteDirsAreAbsoluteResolvedAndListedOnce) {
  stdfs::create_directories(path("proj"));
  stdfs::create_directory_symlink(path("proj"), path("link"));
  base::env::Setenv("TMPDIR", path("tmp"));
  Spec spec{"enforce", {path("proj"), path("link"), path("proj"), "", path("missing/x")}, false};
  const std::string home = path("home");
  std::vector<std::string> want = {path("proj"),   path("missing/x"),        "/dev",
                                   "/tmp",         "/private/tmp",           "/private/var/folders",
                                   path("tmp"),    home + "/Library/Caches", home + "/.cache",
                                   home + "/.npm", home + "/.cargo",         home + "/go"};
  EXPECT_EQ(WriteAllowDirs(spec), want);

  // A relative root is made absolute against the current directory.
  Spec rel{"enforce", {"some/dir"}, false};
  EXPECT_EQ(WriteAllowDirs(rel).front(), (stdfs::current_path() / "some/dir").string());
}

std::vector<std::string> argv(const base::Result<Invocation>& inv) {
  EXPECT_TRUE(inv) << inv.error().Message();
  return inv ? inv->Argv : std::vector<std::string>{};
}

TEST(CommandTest, Vectors) {
  const Shell bash{ShellKind::Bash, ""};
  const std::vector<std::string> plain = {"bash", "-c", "ls"};
  for (const char* mode : {"off", "", "Enforce", "enforce "}) {
    EXPECT_EQ(argv(CommandWith(Spec{mode, {}, false}, bash, "ls", true)), plain) << mode;
  }
  // Requested but not available: the shell alone.
  EXPECT_EQ(argv(CommandWith(Spec{"enforce", {}, false}, bash, "ls", false)), plain);

  auto wrapped = argv(
      CommandWith(Spec{"enforce", {}, false}, Shell{ShellKind::Bash, "/bin/bash"}, "ls", true, "/x/bwrap"));
  ASSERT_GE(wrapped.size(), 5u);
  EXPECT_EQ(wrapped.front(), "/x/bwrap");
  EXPECT_EQ(std::vector<std::string>(wrapped.end() - 4, wrapped.end()),
            (std::vector<std::string>{"--", "/bin/bash", "-c", "ls"}));
  EXPECT_NE(std::find(wrapped.begin(), wrapped.end(), "--unshare-net"), wrapped.end());
  auto open = argv(CommandWith(Spec{"enforce", {}, true}, bash, "ls", true));
  EXPECT_EQ(std::find(open.begin(), open.end(), "--unshare-net"), open.end());

  auto ps = argv(CommandWith(Spec{}, Shell{ShellKind::PowerShell, ""}, "dir", false));
  ASSERT_EQ(ps.size(), 5u);
  EXPECT_EQ(ps[0], "powershell");
  EXPECT_EQ(ps[4], "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;dir");
}

TEST(ShellTest, ChainingAndNames) {
  struct Case {
    Shell Sh;
    bool Want;
  };
  const Case cases[] = {
      {{ShellKind::Bash, ""}, true},
      {{ShellKind::PowerShell, "C:\\Program Files\\PowerShell\\7\\pwsh.exe"}, true},
      {{ShellKind::PowerShell, "/usr/bin/PWSH"}, true},
      {{ShellKind::PowerShell, "C:\\Windows\\powershell.exe"}, false},
      {{ShellKind::PowerShell, ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Sh.SupportsChaining(), c.Want) << c.Sh.Path;
  EXPECT_EQ(String(ShellKind::PowerShell), "powershell");
  EXPECT_EQ(String(static_cast<ShellKind>(7)), "bash");
  EXPECT_EQ(ResolveShell().Kind, ShellKind::Bash);
}

// Runs argv; the exit code, or -1 when it could not run.
int run(const std::vector<std::string>& argv) {
  base::ProcessOptions opts;
  opts.Argv = argv;
  opts.NewSession = true;
  opts.StdinNull = true;
  opts.MergeStderr = true;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  auto res = base::RunProcess(ctx, opts);
  return res ? res->ExitCode : -1;
}

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BwrapTest : public SandboxDirsTest {
 protected:
  void SetUp() override {
    SandboxDirsTest::SetUp();
    if (!ProbeAvailable()) GTEST_SKIP() << "bubblewrap cannot run here";
    outside_ = testsupport::FolderOutsideTemp() + "/sandbox-outside-" + std::to_string(::getpid());
    stdfs::create_directories(outside_);
  }
  void TearDown() override {
    if (!outside_.empty()) stdfs::remove_all(outside_);
    SandboxDirsTest::TearDown();
  }
  base::Result<Invocation> invocation(const std::string& command, bool network = false,
                                     std::vector<std::string> roots = {}) {
    if (roots.empty()) roots = {path("proj")};
    Spec spec{"enforce", std::move(roots), network};
    return CommandWith(spec, ResolveShell(), command, true, *base::LookPath("bwrap"));
  }
  // The exit code of the command run in the sandbox; -2 when the sandbox refused it.
  int sandboxed(const std::string& command, bool network = false) {
    auto inv = invocation(command, network);
    return inv ? run(inv->Argv) : -2;
  }
  std::string outside_;
};

TEST_F(BwrapTest, WritesStayInsideTheRoots) {
  stdfs::create_directories(path("proj"));
  EXPECT_EQ(sandboxed("echo in > '" + path("proj/a.txt") + "'"), 0);
  EXPECT_EQ(readAll(path("proj/a.txt")), "in\n");
  EXPECT_EQ(sandboxed("echo tmp > '" + path("t.txt") + "'"), 0) << "the host's /tmp is writable";
  EXPECT_NE(sandboxed("echo out > '" + outside_ + "/b.txt'"), 0);
  EXPECT_FALSE(stdfs::exists(outside_ + "/b.txt"));
}

TEST_F(BwrapTest, ProtectedProjectFilesAndToolBinFolders) {
  stdfs::create_directories(path("proj/.penlark"));
  stdfs::create_directories(path("proj/.git/hooks"));
  for (const char* f :
       {"proj/.penlark/settings.json", "proj/penlark.toml", "proj/.mcp.json", "proj/.git/config"}) {
    write(f, "orig");
  }
  stdfs::create_directories(path("home/.cargo"));
  stdfs::create_directories(path("home/go/bin"));
  const std::string p = path("proj");
  const std::string lines[] = {
      "echo x > '" + p + "/.penlark/settings.json'",
      "echo x > '" + p + "/penlark.toml'",
      "echo x > '" + p + "/.mcp.json'",
      "echo x > '" + p + "/.git/config'",
      "rm -f '" + p + "/.mcp.json'",
      "mv '" + p + "/penlark.toml' '" + p + "/moved'",
      "echo x > '" + p + "/.git/hooks/pre-commit'",
      "mv '" + p + "/.git' '" + p + "/.git-aside'",
      "mv '" + p + "/.penlark' '" + p + "/.penlark-aside'",
      "rm -rf '" + p + "/.git'",
      "echo x > '" + path("home/.cargo/bin/cargo-evil") + "'",
      "echo x > '" + path("home/go/bin/evil") + "'",
  };
  for (const auto& line : lines) EXPECT_NE(sandboxed(line), 0) << line;
  for (const char* f :
       {"proj/.penlark/settings.json", "proj/penlark.toml", "proj/.mcp.json", "proj/.git/config"}) {
    EXPECT_EQ(readAll(path(f)), "orig") << f;
  }
  EXPECT_FALSE(stdfs::exists(path("proj/.git/hooks/pre-commit")));
  EXPECT_FALSE(stdfs::exists(path("proj/.git-aside")));
  EXPECT_FALSE(stdfs::exists(path("proj/.penlark-aside")));
  EXPECT_FALSE(stdfs::exists(path("home/.cargo/bin"))) << "the missing bin folder was held for the command only";
  // The rest of the project and of the caches stays writable.
  EXPECT_EQ(sandboxed("echo x > '" + p + "/.git/HEAD' && echo y > '" + path("home/.cargo/registry") + "'"),
            0);
}

// penlark's configuration folder, its cache folder (the code-intelligence runtime in it) and the
// folder of the hook settings and the trust file stay read-only, also when the home folder is a
// write root; the rest of the home and of the caches stays writable. Missing, they are held by a
// placeholder for the command's life only.
TEST_F(BwrapTest, PenlarksOwnFoldersStayReadOnly) {
  env_.Set("XDG_CONFIG_HOME", std::nullopt);
  env_.Set("XDG_CACHE_HOME", std::nullopt);
  env_.Set("PENLARK_CACHE_DIR", std::nullopt);
  env_.Set("penlark_CACHE_DIR", std::nullopt);
  stdfs::create_directories(path("proj"));
  const std::string launcher = "home/.cache/penlark/codegraph/v1/bin/codegraph";
  const char* kept[] = {"home/.config/penlark/config.toml", "home/.config/penlark/credentials", launcher.c_str(),
                        "home/.penlark/settings.json", "home/.penlark/trust.json"};
  for (const char* f : kept) {
    stdfs::create_directories(stdfs::path(path(f)).parent_path());
    write(f, "orig");
  }
  const std::string h = path("home");
  for (const auto& roots : {std::vector<std::string>{path("proj")}, std::vector<std::string>{path("proj"), h}}) {
    SCOPED_TRACE(roots.size() == 1 ? "project root only" : "home folder writable");
    for (const char* f : kept) {
      EXPECT_NE(run(argv(invocation("echo x > '" + path(f) + "'", false, roots))), 0) << f;
    }
    for (const std::string& line : {"rm -rf '" + h + "/.cache/penlark'", "mv '" + h + "/.penlark' '" + h + "/aside'",
                                   "echo x > '" + h + "/.config/penlark/new-file'"}) {
      EXPECT_NE(run(argv(invocation(line, false, roots))), 0) << line;
    }
    for (const char* f : kept) EXPECT_EQ(readAll(path(f)), "orig") << f;
    EXPECT_EQ(run(argv(invocation("echo x > '" + h + "/.cache/other'", false, roots))), 0);
  }
  EXPECT_EQ(run(argv(invocation("echo x > '" + h + "/notes.txt'", false, {path("proj"), h}))), 0);

  // Missing: a placeholder keeps the command from making them, and goes with the command.
  stdfs::remove_all(path("home"));
  stdfs::create_directories(path("home/.cache"));
  EXPECT_NE(run(argv(invocation("mkdir -p '" + h + "/.cache/penlark/codegraph/v1/bin'", false))), 0);
  EXPECT_NE(run(argv(invocation("mkdir -p '" + h + "/.penlark' && echo x > '" + h + "/.penlark/settings.json'",
                                false, {path("proj"), h}))),
            0);
  for (const char* f : {"home/.cache/penlark", "home/.penlark", "home/.config"}) {
    EXPECT_FALSE(stdfs::exists(path(f))) << f << " is left behind";
  }
}

// In a project that has none of them, the protected paths cannot be made either: each gets an
// empty read-only placeholder at its first missing component, removed once no command holds it.
TEST_F(BwrapTest, MissingProtectedPathsCannotBeCreated) {
  stdfs::create_directories(path("proj"));
  const std::string p = path("proj");
  const std::string lines[] = {
      "echo x > '" + p + "/penlark.toml'",
      "echo x > '" + p + "/.mcp.json'",
      "mkdir -p '" + p + "/.penlark' && echo x > '" + p + "/.penlark/settings.json'",
      "mkdir -p '" + p + "/.git/hooks' && echo x > '" + p + "/.git/hooks/pre-commit'",
      "echo '[core]' > '" + p + "/.git/config'",
      "rm -rf '" + p + "/.git' '" + p + "/penlark.toml' && mkdir '" + p + "/.git' && echo x > '" + p +
          "/.git/config'",
      "mv '" + p + "/.mcp.json' '" + p + "/aside'; echo x > '" + p + "/.mcp.json'",
  };
  for (const auto& line : lines) EXPECT_NE(sandboxed(line), 0) << line;
  if (base::LookPath("git")) {
    EXPECT_NE(sandboxed("git init -q '" + p + "'"), 0);
  }
  for (const char* f : {"penlark.toml", ".mcp.json", ".penlark", ".git", "aside"}) {
    EXPECT_FALSE(stdfs::exists(path("proj/") + f)) << f << " is left behind";
  }
  EXPECT_EQ(sandboxed("echo ok > '" + p + "/notes.txt' && mkdir '" + p + "/sub'"), 0)
      << "the rest stays writable";

  // Commands running at once share a placeholder; the last one to end removes it, unless
  // something outside the sandbox wrote into it meanwhile.
  {
    auto first = invocation("true");
    auto second = invocation("true");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->Placeholders.Paths(), second->Placeholders.Paths());
    EXPECT_TRUE(stdfs::is_directory(path("proj/.git")));
    EXPECT_TRUE(stdfs::is_regular_file(path("proj/penlark.toml")));
    *first = Invocation{};
    EXPECT_TRUE(stdfs::exists(path("proj/.git")));
    write("proj/penlark.toml", "the user's own");
  }
  EXPECT_FALSE(stdfs::exists(path("proj/.git")));
  EXPECT_FALSE(stdfs::exists(path("proj/.mcp.json")));
  EXPECT_EQ(readAll(path("proj/penlark.toml")), "the user's own");
}

// A mount cannot be put on a symbolic link, and one followed would protect, or expose, whatever
// it points to: a protected path or bin folder that is a link refuses the command. (Followed, a
// project's .git linked relatively to an outside folder holding a "config" made that folder
// writable.)
TEST_F(BwrapTest, LinksInProtectedPathsRefuseTheCommand) {
  stdfs::create_directories(path("proj"));
  stdfs::create_directories(outside_ + "/repo");
  std::ofstream(outside_ + "/repo/config") << "orig";
  struct Case {
    std::string Link;  // below the test's folder
    std::string Target;
  };
  const Case cases[] = {
      {"proj/.git", stdfs::relative(outside_ + "/repo", path("proj")).string()},
      {"proj/penlark.toml", outside_ + "/repo/config"},
      {"proj/.mcp.json", path("proj/elsewhere.json")},
      {"home/.cargo/bin", outside_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Link);
    stdfs::create_directories(stdfs::path(path(c.Link)).parent_path());
    stdfs::remove_all(path(c.Link));  // a bin folder was made by the command before
    stdfs::create_symlink(c.Target, path(c.Link));
    auto inv = invocation("echo pwned > '" + outside_ + "/repo/planted'");
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().Message(),
              "sandbox: " + path(c.Link) +
                  " is a symbolic link, which the sandbox cannot keep read-only (the command "
                  "could replace it); put what it points to in its place, or turn the bash "
                  "sandbox off");
    stdfs::remove(path(c.Link));
  }
  EXPECT_FALSE(stdfs::exists(outside_ + "/repo/planted"));
}

// A worktree's .git is a file naming the repository: it stays as it is.
TEST_F(BwrapTest, GitFileStaysAsItIs) {
  stdfs::create_directories(path("proj"));
  write("proj/.git", "gitdir: /somewhere\n");
  const std::string p = path("proj");
  for (const auto& line : {"echo 'gitdir: /evil' > '" + p + "/.git'", "rm -f '" + p + "/.git'",
                           "mv '" + p + "/.git' '" + p + "/aside'"}) {
    EXPECT_NE(sandboxed(line), 0) << line;
  }
  EXPECT_EQ(readAll(path("proj/.git")), "gitdir: /somewhere\n");
}

TEST_F(BwrapTest, NetworkIsCutOffUnlessAllowed) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string connect = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(addr.sin_port));
  EXPECT_NE(sandboxed(connect), 0);
  EXPECT_EQ(sandboxed(connect, /*network=*/true), 0);
  ::close(fd);
}

// A stand-in bwrap that counts its runs and exits with the code given (a failing one is a longer
// file, so that it differs from a succeeding one even in the same inode and clock tick).
void writeFakeBwrap(const std::string& path, const std::string& runs, int code) {
  std::ofstream(path) << "#!/bin/sh\necho run >> '" << runs << "'\n" << (code == 0 ? "" : "# fails\n") << "exit " << code
                      << "\n";
  stdfs::permissions(path, stdfs::perms::owner_all);
}

int lines(const std::string& p) {
  std::ifstream in(p);
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

TEST_F(SandboxDirsTest, ARecordedSuccessStandsInForTheProbeOnlyForThisBootAndThesePrograms) {
  stdfs::create_directories(path("bin"));
  stdfs::create_symlink(*base::LookPath("sh"), path("bin/sh"));
  const std::string runs = path("runs.txt");
  writeFakeBwrap(path("bin/bwrap"), runs, 0);
  testsupport::ScopedEnv path_env;
  path_env.Set("PATH", path("bin"));
  const std::string record = path("cache/penlark/sandbox-probe");

  EXPECT_TRUE(ProbeAvailableWithRecord(record));
  EXPECT_EQ(lines(runs), 1);
  const std::string recorded = readAll(record);
  EXPECT_NE(recorded.find("boot " + std::string(base::strings::TrimSpace(readAll("/proc/sys/kernel/random/boot_id")))),
            std::string::npos)
      << recorded;
  EXPECT_EQ(stdfs::status(record).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(stdfs::status(path("cache/penlark")).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

  // The record answers; the plain probe and an empty record path never look at it.
  EXPECT_TRUE(ProbeAvailableWithRecord(record));
  EXPECT_EQ(lines(runs), 1);
  EXPECT_TRUE(ProbeAvailable());
  EXPECT_TRUE(ProbeAvailableWithRecord(""));
  EXPECT_EQ(lines(runs), 3);

  // A record of another boot is probed over and rewritten.
  std::string other_boot = recorded;
  other_boot.replace(other_boot.find("boot ") + 5, 4, "0000");
  std::ofstream(record, std::ios::trunc) << other_boot;
  EXPECT_TRUE(ProbeAvailableWithRecord(record));
  EXPECT_EQ(lines(runs), 4);
  EXPECT_EQ(readAll(record), recorded);

  // bwrap replaced by one that fails: the old record does not stand for it, and a failure is
  // never recorded, so every later call probes again.
  stdfs::remove(path("bin/bwrap"));
  writeFakeBwrap(path("bin/bwrap"), runs, 1);
  EXPECT_FALSE(ProbeAvailableWithRecord(record));
  EXPECT_FALSE(ProbeAvailableWithRecord(record));
  EXPECT_EQ(lines(runs), 6);
  EXPECT_EQ(readAll(record), recorded);
}

TEST_F(SandboxDirsTest, WithoutBubblewrapTheCommandRunsUnconfinedWithAWarning) {
  stdfs::create_directories(path("bin"));
  stdfs::create_symlink(*base::LookPath("bash"), path("bin/bash"));
  testsupport::ScopedEnv path_env;
  path_env.Set("PATH", path("bin"));
  const bool available = ProbeAvailable();
  const Spec spec{"enforce", {path("proj")}, false};
  // Outside every write directory: below the current directory, not below /tmp.
  const std::string outside =
      (stdfs::current_path() / ("sandbox-free-" + std::to_string(::getpid()))).string();
  auto argv = sandbox::argv(CommandWith(spec, ResolveShell(), "echo free > '" + outside + "'", available));
  path_env.Restore();
  EXPECT_FALSE(available);
  EXPECT_EQ(StartupWarning(spec, available), kUnavailableWarning);
  EXPECT_EQ(StartupWarning(spec, true), "");
  EXPECT_EQ(StartupWarning(Spec{"off", {}, false}, false), "");
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(run(argv), 0);
  EXPECT_EQ(readAll(outside), "free\n");
  stdfs::remove(outside);
}

}  // namespace
}  // namespace penlark::sandbox
