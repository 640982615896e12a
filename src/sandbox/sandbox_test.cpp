#include "sandbox/sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/env.h"
#include "base/process.h"
#include "base/strings.h"
#include "tests/support/loopback.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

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

class SandboxDirsTest : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    env_.Set("TMPDIR", std::nullopt);
  }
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

// Runs argv with env; the exit code (-1 when it could not run) and the output, both streams.
std::pair<int, std::string> runOut(const std::vector<std::string>& argv,
                                   std::optional<std::vector<std::string>> env = std::nullopt) {
  base::ProcessOptions opts;
  opts.Argv = argv;
  opts.Env = std::move(env);
  opts.NewSession = true;
  opts.StdinNull = true;
  opts.MergeStderr = true;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(300));
  auto res = base::RunProcess(ctx, opts);
  if (!res) return {-1, res.error().Message()};
  return {res->ExitCode, res->StdoutText};
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Whether the options hold this run of words, in this order and next to each other.
bool hasRun(const std::vector<std::string>& opts, const std::vector<std::string>& words) {
  return std::search(opts.begin(), opts.end(), words.begin(), words.end()) != opts.end();
}

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A shell script that tries each check in turn and prints "yes <name>" or "no <name>" for it.
std::string probes(const std::vector<std::pair<std::string, std::string>>& checks) {
  std::string s = "r() { if eval \"$1\" >/dev/null 2>&1; then echo \"yes $2\"; else echo \"no $2\"; fi; }\n";
  for (const auto& [name, line] : checks) s += "r " + shellQuoted(line) + " " + name + "\n";
  return s;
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
// write root; the rest of the home and of the caches stays writable. Missing, they are made for
// real, empty and private (no placeholder that one process removes while another binds it).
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

  // Missing: made for real, empty and 0700, where a write directory holds them, and kept.
  stdfs::remove_all(path("home"));
  stdfs::create_directories(path("home/.cache"));
  EXPECT_NE(run(argv(invocation("mkdir -p '" + h + "/.cache/penlark/codegraph/v1/bin'", false))), 0);
  EXPECT_NE(run(argv(invocation("mkdir -p '" + h + "/.penlark' && echo x > '" + h + "/.penlark/settings.json'",
                                false, {path("proj"), h}))),
            0);
  for (const char* f : {"home/.cache/penlark", "home/.penlark", "home/.config/penlark"}) {
    EXPECT_TRUE(stdfs::is_directory(path(f))) << f;
    EXPECT_EQ(stdfs::status(path(f)).permissions() & stdfs::perms::all, stdfs::perms::owner_all) << f;
  }
  EXPECT_FALSE(stdfs::exists(path("home/.cache/penlark/codegraph")));
  EXPECT_TRUE(stdfs::is_empty(path("home/.penlark")));
}

// In a project that has none of them, the protected paths cannot be made either: each gets an
// empty read-only placeholder at its first missing component (a folder, also for a file), removed
// once no command holds it.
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
    for (const char* f : {".git", "penlark.toml", ".mcp.json", ".penlark"}) {
      EXPECT_TRUE(stdfs::is_directory(path("proj/") + f)) << f;
    }
    *first = Invocation{};
    EXPECT_TRUE(stdfs::exists(path("proj/.git")));
    write("proj/penlark.toml/kept", "the user's own");
  }
  EXPECT_FALSE(stdfs::exists(path("proj/.git")));
  EXPECT_FALSE(stdfs::exists(path("proj/.mcp.json")));
  EXPECT_EQ(readAll(path("proj/penlark.toml/kept")), "the user's own");
}

// A mount cannot be put on a symbolic link: a protected path or bin folder that is a link gets what
// it points to protected instead, and the command runs. Nothing becomes writable by following a
// link (once, a project's .git linked relatively to an outside folder holding a "config" made that
// folder writable), and a link to a missing file inside the project cannot be filled in.
TEST_F(BwrapTest, LinksInProtectedPathsProtectWhatTheyPointTo) {
  stdfs::create_directories(path("proj"));
  stdfs::create_directories(outside_ + "/repo");
  std::ofstream(outside_ + "/repo/config") << "orig";
  struct Case {
    std::string Link;  // below the test's folder
    std::string Target;
    std::string Write;  // what the command tries to write through the link
  };
  const Case cases[] = {
      {"proj/.git", stdfs::relative(outside_ + "/repo", path("proj")).string(), path("proj/.git/config")},
      {"proj/penlark.toml", outside_ + "/repo/config", path("proj/penlark.toml")},
      {"proj/.mcp.json", path("proj/elsewhere.json"), path("proj/elsewhere.json")},
      {"home/.cargo/bin", outside_, path("home/.cargo/bin/tool")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Link);
    stdfs::create_directories(stdfs::path(path(c.Link)).parent_path());
    stdfs::remove_all(path(c.Link));  // a bin folder was made by the command before
    stdfs::create_symlink(c.Target, path(c.Link));
    auto inv = invocation("echo ran; echo pwned > '" + outside_ + "/repo/planted' || echo pwned > '" + c.Write +
                          "' || echo refused");
    ASSERT_TRUE(inv) << inv.error().Message();
    auto [code, out] = runOut(inv->Argv);
    EXPECT_EQ(out.substr(0, 4), "ran\n");
    EXPECT_NE(out.find("refused"), std::string::npos) << out;
    stdfs::remove(path(c.Link));
  }
  EXPECT_FALSE(stdfs::exists(outside_ + "/repo/planted"));
  EXPECT_EQ(readAll(outside_ + "/repo/config"), "orig");
  EXPECT_FALSE(stdfs::exists(path("proj/elsewhere.json")));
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
  testsupport::LoopbackListener listener;
  EXPECT_NE(sandboxed(listener.Connect()), 0);
  EXPECT_EQ(sandboxed(listener.Connect(), /*network=*/true), 0);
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

// A line that only reads keeps the basics of the environment and git's settings, nothing else
// whatever its name; an approved line keeps what it was given.
TEST_F(SandboxDirsTest, TheStrictEnvironmentIsTheBasics) {
  // No git settings of the machine's own files join those given.
  env_.Set("GIT_CONFIG_NOSYSTEM", "1");
  env_.Set("GIT_CONFIG_GLOBAL", "/dev/null");
  const std::vector<std::string> given = {
      "PATH=/usr/bin",
      "HOME=/home/u",
      "USER=u",
      "LOGNAME=u",
      "SHELL=/bin/bash",
      "LANG=C.UTF-8",
      "LC_ALL=C",
      "LC_TIME=en_GB",
      "TERM=xterm",
      "COLORTERM=truecolor",
      "NO_COLOR=1",
      "TZ=UTC",
      "TMPDIR=/var/tmp",
      "PWD=/w",
      "GIT_CONFIG_COUNT=1",
      "GIT_CONFIG_KEY_0=safe.directory",
      "GIT_CONFIG_VALUE_0=*",
      "EDITOR=vi",
      "LD_PRELOAD=/x.so",
      "SSH_AUTH_SOCK=/run/a",
      "HTTPS_PROXY=http://proxy:3128",
      "XDG_RUNTIME_DIR=/run/user/1",
      "DISPLAY=:0",
      "PENLARK_LOG=debug",
      "GOFLAGS=-mod=mod",
      "GIT_DIR=/elsewhere",
      "LCX=1",
  };
  Invocation strict;
  strict.Strict = true;
  strict.Wrapped = true;
  const std::vector<std::string> want = {"PATH=/usr/bin",
                                         "HOME=/home/u",
                                         "USER=u",
                                         "LOGNAME=u",
                                         "SHELL=/bin/bash",
                                         "LANG=C.UTF-8",
                                         "LC_ALL=C",
                                         "LC_TIME=en_GB",
                                         "TERM=xterm",
                                         "COLORTERM=truecolor",
                                         "NO_COLOR=1",
                                         "TZ=UTC",
                                         "PWD=/w",
                                         "GIT_CONFIG_KEY_0=safe.directory",
                                         "GIT_CONFIG_VALUE_0=*",
                                         "GIT_CONFIG_KEY_1=core.fsmonitor",
                                         "GIT_CONFIG_VALUE_1=false",
                                         "GIT_CONFIG_KEY_2=core.hooksPath",
                                         "GIT_CONFIG_VALUE_2=/dev/null",
                                         "GIT_CONFIG_COUNT=3",
                                         "GIT_OPTIONAL_LOCKS=0",
                                         "TMPDIR=/tmp",
                                         "GOCACHE=/tmp/go-cache",
                                         "GOMODCACHE=/tmp/go-mod",
                                         "GOPATH=/tmp/go",
                                         "GOPROXY=off",
                                         "GOTELEMETRY=off",
                                         "GOTOOLCHAIN=local"};
  EXPECT_EQ(strict.Environment(given), want);

  // git settings that carry a credential go, all of them; penlark's own still reach git.
  std::vector<std::string> with_header = given;
  with_header.insert(with_header.end(), {"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_1=http.extraheader",
                                         "GIT_CONFIG_VALUE_1=Authorization: Bearer t"});
  const std::vector<std::string> env = strict.Environment(with_header);
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_FALSE(has("GIT_CONFIG_VALUE_0=*"));
  EXPECT_FALSE(has("GIT_CONFIG_VALUE_1=Authorization: Bearer t"));
  EXPECT_TRUE(has("GIT_CONFIG_KEY_0=core.fsmonitor"));
  EXPECT_TRUE(has("GIT_CONFIG_COUNT=2"));

  Invocation approved;
  approved.Wrapped = true;
  EXPECT_EQ(approved.Environment(given), given);
}

// The options of the two profiles side by side: the strict one binds nothing writable but a
// private /tmp, cuts the network whatever the settings say and empties the home folder but for
// the workspace; both run in a process-ID namespace of their own.
TEST_F(SandboxDirsTest, ProfileOptions) {
  const std::string home = path("home"), proj = path("home/proj");
  stdfs::create_directories(proj);
  stdfs::create_directories(home + "/.ssh");
  stdfs::create_directories(home + "/.config/penlark");
  write("home/.netrc", "machine x password y");
  const Spec approved{"enforce", {proj}, true};
  Spec strict = approved;
  strict.Strict = true;
  auto setup = BwrapOptions(approved);
  ASSERT_TRUE(setup) << setup.error().Message();
  auto strict_setup = BwrapOptions(strict);
  ASSERT_TRUE(strict_setup);
  EXPECT_TRUE(strict_setup->Placeholders.Paths().empty()) << "nothing to protect where nothing is writable";
  const std::vector<std::string>& a = setup->Options;
  const std::vector<std::string>& s = strict_setup->Options;
  struct Case {
    std::vector<std::string> Run;
    bool Approved, Strict;
  };
  const Case cases[] = {
      {{"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"}, true, true},
      {{"--cap-drop", "ALL"}, true, true},
      {{"--new-session"}, true, true},
      {{"--bind", proj, proj}, true, false},
      {{"--ro-bind", proj, proj}, false, true},
      {{"--bind", "/tmp", "/tmp"}, false, false},
      {{"--tmpfs", "/tmp"}, true, true},  // an approved command without a session's /tmp
      {{"--tmpfs", home}, false, true},
      {{"--remount-ro", home}, false, true},
      {{"--tmpfs", home + "/.ssh"}, true, false},  // the strict profile empties the whole home
      {{"--remount-ro", home + "/.ssh"}, true, false},
      {{"--ro-bind", "/dev/null", home + "/.netrc"}, true, false},
      {{"--unshare-net"}, false, true},  // the settings allow the network
      {{"--unshare-pid"}, false, true},  // an approved command sees the user's processes
      {{"--unshare-ipc"}, false, true},
      {{"--die-with-parent"}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasRun(a, c.Run), c.Approved) << "approved: " << joined(c.Run);
    EXPECT_EQ(hasRun(s, c.Run), c.Strict) << "strict: " << joined(c.Run);
  }
  EXPECT_EQ(std::count(s.begin(), s.end(), "--bind"), 0) << joined(s);
  EXPECT_EQ(s, StrictOptions(strict));

  // Where the workspace is the home folder itself, the home stays, and its secrets are hidden.
  const std::vector<std::string> at_home = StrictOptions(Spec{"enforce", {home}, false, true});
  EXPECT_FALSE(hasRun(at_home, {"--tmpfs", home}));
  EXPECT_TRUE(hasRun(at_home, {"--ro-bind", home, home}));
  for (const std::string& hidden : {home + "/.ssh", home + "/.config/penlark"}) {
    EXPECT_TRUE(hasRun(at_home, {"--tmpfs", hidden})) << hidden;
    EXPECT_TRUE(hasRun(at_home, {"--remount-ro", hidden})) << hidden;
  }
  EXPECT_TRUE(hasRun(at_home, {"--ro-bind", "/dev/null", home + "/.netrc"}));
  EXPECT_FALSE(hasRun(at_home, {"--tmpfs", home + "/.aws"})) << "a secret folder that is not there";
}

// What a line allowed without asking may do, against what an approved one may (both with the
// network allowed by the settings).
TEST_F(BwrapTest, TheStrictProfileWritesNothingConnectsNowhereAndSeesOnlyTheWorkspace) {
  const std::string home = path("home"), proj = path("home/proj");
  stdfs::create_directories(proj);
  stdfs::create_directories(home + "/.ssh");
  write("home/proj/readme", "hello");
  write("home/private.txt", "secret");
  write("home/.ssh/id", "key");
  testsupport::LoopbackListener listener;
  const std::string scratch = "/tmp/penlark-strict-" + std::to_string(::getpid());
  const std::string script = probes({
      {"write-workspace", "echo x > '" + proj + "/new'"},
      {"read-workspace", "grep -q hello '" + proj + "/readme'"},
      {"read-home", "cat '" + home + "/private.txt'"},
      {"read-ssh", "cat '" + home + "/.ssh/id'"},
      {"write-tmp", "echo x > '" + scratch + "' && grep -q x '" + scratch + "'"},
      {"connect", listener.Connect()},
      {"read-penlark-environ", "cat /proc/" + std::to_string(::getpid()) + "/environ"},
  });
  auto run_as = [&](const Spec& spec) {
    auto inv = CommandWith(spec, ResolveShell(), script, true, *base::LookPath("bwrap"));
    EXPECT_TRUE(inv) << inv.error().Message();
    return inv ? runOut(inv->Argv, inv->Environment(base::env::Environ())).second : std::string();
  };
  EXPECT_EQ(run_as(Spec{"enforce", {proj}, true, true}),
            "no write-workspace\nyes read-workspace\nno read-home\nno read-ssh\nyes write-tmp\nno connect\n"
            "no read-penlark-environ\n");
  EXPECT_FALSE(stdfs::exists(scratch)) << "the strict /tmp is the command's own";
  EXPECT_EQ(run_as(Spec{"enforce", {home}, true, true}),
            "no write-workspace\nyes read-workspace\nyes read-home\nno read-ssh\nyes write-tmp\nno connect\n"
            "no read-penlark-environ\n");
  EXPECT_EQ(
      run_as(Spec{"enforce", {proj}, true}),
      "yes write-workspace\nyes read-workspace\nyes read-home\nno read-ssh\nyes write-tmp\nyes connect\n"
      "no read-penlark-environ\n");
  stdfs::remove(scratch);
}

// The files git reads as configuration or attributes, or that point at another repository, in the
// project's git folder, its submodules' and its worktrees', and the files the tools and the login
// shell source or read settings from: read-only when they exist, held by a placeholder when they
// are missing (an empty file, a commondir naming the folder itself), refused when they are links.
TEST_F(BwrapTest, GitAndToolSettingsStayReadOnly) {
  const std::string p = path("proj"), h = path("home");
  for (const char* d : {"proj/.git/hooks", "proj/.git/info", "proj/.git/modules/lib/sub/hooks",
                        "proj/.git/worktrees/wt", "home/.cargo", "home/.config"}) {
    stdfs::create_directories(path(d));
  }
  for (const char* f : {"proj/.git/HEAD", "proj/.git/config", "proj/.git/modules/lib/sub/HEAD",
                        "proj/.git/worktrees/wt/HEAD"}) {
    write(f, "orig\n");
  }
  struct Case {
    std::string Path;
    std::string Placeholder;  // what a missing Path is held by
    std::string Content;      // a placeholder file's text
    bool Dir = false;
  };
  const Case cases[] = {
      {p + "/.git/commondir", p + "/.git/commondir", ".\n"},
      {p + "/.git/config.worktree", p + "/.git/config.worktree", ""},
      {p + "/.git/info/attributes", p + "/.git/info/attributes", ""},
      {p + "/.git/modules/lib/sub/config", p + "/.git/modules/lib/sub/config", ""},
      {p + "/.git/modules/lib/sub/commondir", p + "/.git/modules/lib/sub/commondir", ".\n"},
      {p + "/.git/worktrees/wt/config.worktree", p + "/.git/worktrees/wt/config.worktree", ""},
      {p + "/.git/worktrees/wt/commondir", p + "/.git/worktrees/wt/commondir", "../..\n"},
      {h + "/.cargo/env", h + "/.cargo/env", ""},
      {h + "/.cargo/config.toml", h + "/.cargo/config.toml", ""},
      {h + "/.cargo/config", h + "/.cargo/config", ""},
      {h + "/.npmrc", h + "/.npmrc", ""},
      {h + "/.config/pip", h + "/.config/pip", "", true},
      {h + "/.config/go/env", h + "/.config/go", "", true},
  };
  const std::vector<std::string> roots = {p, h};
  std::string plant;
  for (const auto& c : cases)
    plant += "mkdir -p \"$(dirname '" + c.Path + "')\"; echo x >> '" + c.Path + "'\n";
  plant += "echo planted";

  // Missing: each held by its placeholder, read-only, and gone with the command.
  {
    auto inv = invocation("true", false, roots);
    ASSERT_TRUE(inv) << inv.error().Message();
    const std::vector<std::string> held = inv->Placeholders.Paths();
    const std::vector<std::string>& a = inv->Argv;
    for (const auto& c : cases) {
      EXPECT_TRUE(hasRun(a, {"--ro-bind", c.Placeholder, c.Placeholder})) << c.Path;
      EXPECT_NE(std::find(held.begin(), held.end(), c.Placeholder), held.end()) << c.Path;
      EXPECT_EQ(stdfs::is_directory(c.Placeholder), c.Dir) << c.Path;
      if (!c.Dir) {
        EXPECT_EQ(readAll(c.Placeholder), c.Content) << c.Path;
      }
    }
    auto [code, out] = runOut(inv->Argv);
    EXPECT_EQ(code, 0) << out;
  }
  {
    auto inv = invocation(plant, false, roots);
    ASSERT_TRUE(inv) << inv.error().Message();
    auto [code, out] = runOut(inv->Argv);
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), "planted\n") << out;
  }
  for (const auto& c : cases) EXPECT_FALSE(stdfs::exists(c.Placeholder)) << c.Path << " is left behind";

  // Existing: bound read-only, unchanged by the command. (A commondir names its repository.)
  auto text_of = [](const Case& c) { return c.Content.empty() ? std::string("orig\n") : c.Content; };
  for (const auto& c : cases) {
    stdfs::create_directories(stdfs::path(c.Path).parent_path());
    if (c.Dir) {
      stdfs::create_directories(c.Path);
    } else {
      std::ofstream(c.Path) << text_of(c);
    }
  }
  {
    auto inv = invocation(plant, false, roots);
    ASSERT_TRUE(inv) << inv.error().Message();
    const std::vector<std::string> held = inv->Placeholders.Paths();
    for (const auto& c : cases) {
      EXPECT_TRUE(hasRun(inv->Argv, {"--ro-bind", c.Path, c.Path})) << c.Path;
      EXPECT_EQ(std::find(held.begin(), held.end(), c.Placeholder), held.end()) << c.Path;
    }
    (void)runOut(inv->Argv);
  }
  for (const auto& c : cases) {
    if (!c.Dir) {
      EXPECT_EQ(readAll(c.Path), text_of(c)) << c.Path;
    }
  }

  // A link to a folder outside every write directory: the command runs, and nothing is made there.
  for (const auto& c : cases) {
    stdfs::remove_all(c.Path);
    stdfs::create_symlink(outside_, c.Path);
    auto inv = invocation("true", false, roots);
    ASSERT_TRUE(inv) << c.Path << ": " << inv.error().Message();
    auto [code, out] = runOut(inv->Argv);
    EXPECT_EQ(code, 0) << c.Path << ": " << out;
    EXPECT_TRUE(stdfs::is_empty(outside_)) << c.Path;
    stdfs::remove(c.Path);
    if (c.Dir) {
      stdfs::create_directories(c.Path);
    } else {
      std::ofstream(c.Path) << text_of(c);
    }
  }
}

// A worktree's git folder lies elsewhere; where a write root holds it, its settings and those of
// the repository it belongs to stay read-only too.
TEST_F(BwrapTest, TheGitFolderAGitFileNamesIsProtected) {
  // The repository outside the temporary folders, which the sandbox keeps writable.
  const std::string main = outside_ + "/main", wt = path("wt");
  stdfs::create_directories(main + "/.git/worktrees/wt");
  stdfs::create_directories(main + "/.git/hooks");
  stdfs::create_directories(wt);
  std::ofstream(main + "/.git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(main + "/.git/config") << "orig\n";
  std::ofstream(main + "/.git/worktrees/wt/HEAD") << "ref: refs/heads/wt\n";
  std::ofstream(main + "/.git/worktrees/wt/commondir") << "../..\n";
  write("wt/.git", "gitdir: " + main + "/.git/worktrees/wt\n");
  auto inv = invocation("true", false, {wt, main});
  ASSERT_TRUE(inv) << inv.error().Message();
  for (const std::string& f :
       {wt + "/.git", main + "/.git/config", main + "/.git/hooks", main + "/.git/worktrees/wt/commondir",
        main + "/.git/worktrees/wt/config.worktree"}) {
    EXPECT_TRUE(hasRun(inv->Argv, {"--ro-bind", f, f})) << f;
  }
  // Not held by a write root: nothing to protect there.
  auto alone = invocation("true", false, {wt});
  ASSERT_TRUE(alone);
  EXPECT_FALSE(hasRun(alone->Argv, {"--ro-bind", main + "/.git/config", main + "/.git/config"}));
}

// The placeholders in a project are folders: git neither shows nor commits them, so a command's
// "git add -A" takes none of them, and nothing shows as deleted after the command.
TEST_F(BwrapTest, PlaceholdersInTheProjectStayOutOfGit) {
  auto git = base::LookPath("git");
  if (!git) GTEST_SKIP() << "git is not installed";
  const std::string p = path("proj");
  stdfs::create_directories(p);
  write("proj/notes.txt", "x\n");
  const std::string id = "-c user.name=t -c user.email=t@example.com";
  ASSERT_EQ(run({"bash", "-c",
                 "cd '" + p + "' && git init -q -b main && git add -A && git " + id + " commit -qm one"}),
            0);
  auto [code, out] = runOut(argv(invocation("cd '" + p + "' && git add -A && git status --porcelain")));
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "");
  auto [after_code, after] = runOut({"bash", "-c", "cd '" + p + "' && git status --porcelain"});
  EXPECT_EQ(after_code, 0);
  EXPECT_EQ(after, "");
}

// The worker of the next test: sandboxed commands, with the home folder a write root, that try to
// create the protected paths; it fails when one is made or a sandbox does not start.
TEST(PlaceholderWorker, DISABLED_Run) {
  const std::string p = base::env::Getenv("PENLARK_PLACEHOLDER_WORKER");
  if (p.empty()) GTEST_SKIP() << "started by TwoProcessesShareTheirPlaceholders";
  const std::string h = base::env::Getenv("HOME");
  std::string line;
  for (const std::string& target :
       {h + "/.cargo/bin/evil", h + "/.npm/bin/evil", h + "/go/bin/evil", h + "/.cache/penlark/evil",
        h + "/.cargo/env", h + "/.npmrc", h + "/.config/pip/pip.conf", p + "/penlark.toml", p + "/.mcp.json",
        p + "/.git/config", p + "/.penlark/settings.json"}) {
    line += "mkdir -p \"$(dirname '" + target + "')\" 2>/dev/null; if echo x 2>/dev/null > '" + target +
            "'; then echo 'made " + target + "'; exit 3; fi\n";
  }
  const auto bwrap = base::LookPath("bwrap");
  ASSERT_TRUE(bwrap);
  for (int i = 0; i < 8; ++i) {
    auto inv = CommandWith(Spec{"enforce", {p, h}, false}, ResolveShell(), line, true, *bwrap);
    ASSERT_TRUE(inv) << inv.error().Message();
    auto [code, out] = runOut(inv->Argv);
    ASSERT_EQ(code, 0) << out;
  }
}

// Two processes of the same user run sandboxed commands at once in one home and one project: a
// placeholder one holds is one to the other as well (never bound writable, never removed while
// held), every sandbox starts, and nothing is left behind.
TEST_F(BwrapTest, TwoProcessesShareTheirPlaceholders) {
  const std::string p = path("proj");
  stdfs::create_directories(p);
  std::vector<std::string> env = base::env::Environ();
  env.push_back("PENLARK_PLACEHOLDER_WORKER=" + p);
  const std::vector<std::string> worker = {stdfs::read_symlink("/proc/self/exe").string(),
                                           "--gtest_filter=PlaceholderWorker.DISABLED_Run",
                                           "--gtest_also_run_disabled_tests"};
  std::pair<int, std::string> results[2];
  {
    std::jthread first([&] { results[0] = runOut(worker, env); });
    std::jthread second([&] { results[1] = runOut(worker, env); });
  }
  for (const auto& [code, out] : results) EXPECT_EQ(code, 0) << out;
  for (const char* f : {"home/.cargo", "home/.npm", "home/go", "home/.npmrc", "home/.config/pip",
                        "proj/penlark.toml", "proj/.mcp.json", "proj/.git", "proj/.penlark"}) {
    EXPECT_FALSE(stdfs::exists(path(f))) << f << " is left behind";
  }
  std::vector<std::string> book;
  std::error_code ec;
  for (stdfs::directory_iterator it(path("home/.cache/penlark/sandbox-holds"), ec), end; !ec && it != end;
       it.increment(ec)) {
    book.push_back(it->path().filename().string());
  }
  EXPECT_EQ(book, std::vector<std::string>{"book.lock"}) << "every record goes with its placeholder";
}

}  // namespace
}  // namespace penlark::sandbox
