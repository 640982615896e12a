/*
 * Tests the sandbox module from the text of the write profile up to real runs under bubblewrap.
 * Covered are the write directories, the argument vectors from CommandWith, shell chaining, the
 * probe and its record on disk, the session's texts, the strict environment, and the options of
 * the approved and strict profiles. The SandboxDirsTest cases mostly build vectors and texts and
 * check them. The BwrapTest cases run shell commands in the sandbox and check what they could
 * write, read or reach. Several tests narrow PATH to a bin folder of their own with ScopedEnv, so
 * the probe finds only the bwrap script written there; the order of calls in those tests matters,
 * because the counts of bwrap runs add up from one call to the next.
 */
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
#include "sandbox/test_util.h"
#include "tests/support/loopback.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace penlark::sandbox {
namespace {

namespace stdfs = std::filesystem;

// Each case gives the write directories, whether the network is allowed, and the whole expected
// text: each directory becomes one subpath line inside the allow block, and the deny rule for the
// network follows only when the network is not allowed.
TEST(ProfileTest, Texts) {
  const std::string head = "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n";
  struct Case {
    std::vector<std::string> Dirs;
    bool Network;
    std::string Want;
  };
  // The last three cases check quoting inside the subpath string: a double quote comes out as
  // backslash-quote and a backslash as two backslashes. So the directory /w/ followed by a
  // backslash and a quote is written with three backslashes before that quote.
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

// WriteAllowDirs is expected to drop the empty root and to resolve the symlink, so link and the
// second proj collapse into the first proj. It keeps the root that does not exist yet, and then
// appends the fixed system folders, TMPDIR and the cache folders below path("home") in this order.
TEST_F(SandboxDirsTest, WriteDirsAreAbsoluteResolvedAndListedOnce) {
  stdfs::create_directories(path("proj"));
  stdfs::create_directory_symlink(path("proj"), path("link"));
  // TMPDIR is set so that the list has a known entry of its own, between the fixed temporary
  // folders and the home's caches.
  base::env::Setenv("TMPDIR", path("tmp"));
  // Spec is built here as mode, write roots and whether the network is allowed; the later tests
  // pass a fourth value for the strict profile.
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

TEST(CommandTest, Vectors) {
  const Shell bash{ShellKind::Bash, ""};
  const std::vector<std::string> plain = {"bash", "-c", "ls"};
  // Only the mode spelled exactly enforce wraps. off, the empty mode, a capitalised Enforce and
  // enforce with a trailing space all give the bare bash -c vector, even with bubblewrap
  // available, because WrapWith returns early when the spec does not enforce.
  for (const char* mode : {"off", "", "Enforce", "enforce "}) {
    EXPECT_EQ(argv(CommandWith(Spec{mode, {}, false}, bash, "ls", true)), plain) << mode;
  }
  // Requested but not available: the shell alone.
  EXPECT_EQ(argv(CommandWith(Spec{"enforce", {}, false}, bash, "ls", false)), plain);

  // With the sandbox on and available, WrapWith builds the bwrap program given, then its options,
  // then --, then the shell's own vector. That is why the first element is /x/bwrap and the last
  // four are -- /bin/bash -c ls.
  auto wrapped = argv(
      CommandWith(Spec{"enforce", {}, false}, Shell{ShellKind::Bash, "/bin/bash"}, "ls", true, "/x/bwrap"));
  ASSERT_GE(wrapped.size(), 5u);
  EXPECT_EQ(wrapped.front(), "/x/bwrap");
  EXPECT_EQ(std::vector<std::string>(wrapped.end() - 4, wrapped.end()),
            (std::vector<std::string>{"--", "/bin/bash", "-c", "ls"}));
  // The third Spec value is false here, so the network is cut and --unshare-net is among the
  // options; with it true, as in open below, the option is absent.
  EXPECT_NE(std::find(wrapped.begin(), wrapped.end(), "--unshare-net"), wrapped.end());
  auto open = argv(CommandWith(Spec{"enforce", {}, true}, bash, "ls", true));
  EXPECT_EQ(std::find(open.begin(), open.end(), "--unshare-net"), open.end());

  // A default Spec does not enforce, so the availability passed does not matter. The empty
  // PowerShell path falls back to powershell, and the script is the UTF-8 encoding line joined to
  // the command: five words in all.
  auto ps = argv(CommandWith(Spec{}, Shell{ShellKind::PowerShell, ""}, "dir", false));
  ASSERT_EQ(ps.size(), 5u);
  EXPECT_EQ(ps[0], "powershell");
  EXPECT_EQ(ps[4], "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;dir");
}

// SupportsChaining lowercases the part after the last slash or backslash. Both the Windows path
// ending in pwsh.exe and /usr/bin/PWSH therefore count as pwsh, while powershell.exe and an empty
// path do not, and any Bash shell chains whatever its path.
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
  // A value outside the enum still reads as bash, because String tests only for PowerShell.
  EXPECT_EQ(String(static_cast<ShellKind>(7)), "bash");
  // ResolveShell gives Bash whether or not bash is found on PATH; only the path differs.
  EXPECT_EQ(ResolveShell().Kind, ShellKind::Bash);
}

TEST_F(BwrapTest, WritesStayInsideTheRoots) {
  stdfs::create_directories(path("proj"));
  // proj is a write root, so the redirection succeeds there and the file holds what was written.
  EXPECT_EQ(sandboxed("echo in > '" + path("proj/a.txt") + "'"), 0);
  EXPECT_EQ(readAll(path("proj/a.txt")), "in\n");
  EXPECT_EQ(sandboxed("echo tmp > '" + path("t.txt") + "'"), 0) << "the host's /tmp is writable";
  // outside_ lies below no write directory, so the redirection must fail inside the sandbox and
  // leave no file on the host.
  EXPECT_NE(sandboxed("echo out > '" + outside_ + "/b.txt'"), 0);
  EXPECT_FALSE(stdfs::exists(outside_ + "/b.txt"));
}

TEST_F(BwrapTest, NetworkIsCutOffUnlessAllowed) {
  // Connect gives a shell command that reaches this listener. It must fail under the default
  // setting, where the network is cut, and exit 0 with network=true.
  testsupport::LoopbackListener listener;
  EXPECT_NE(sandboxed(listener.Connect()), 0);
  EXPECT_EQ(sandboxed(listener.Connect(), /*network=*/true), 0);
}

// A stand-in bwrap that counts its runs and exits with the code given (a failing one is a longer
// file, so that it differs from a succeeding one even in the same inode and clock tick).
void writeFakeBwrap(const std::string& path, const std::string& runs, int code) {
  // Each run appends one line to the runs file, so the tests count bwrap's starts with
  // lines(runs).
  std::ofstream(path) << "#!/bin/sh\necho run >> '" << runs << "'\n"
                      << (code == 0 ? "" : "# fails\n") << "exit " << code << "\n";
  // owner_all gives the owner read, write and execute, enough for the probe to start the script
  // through its #! line.
  stdfs::permissions(path, stdfs::perms::owner_all);
}

// Counts the lines read by getline; a file that does not exist counts as zero, because the stream
// fails at once.
int lines(const std::string& p) {
  std::ifstream in(p);
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

TEST_F(SandboxDirsTest, ARecordedSuccessStandsInForTheProbeOnlyForThisBootAndThesePrograms) {
  stdfs::create_directories(path("bin"));
  // PATH below holds only this bin folder, so sh is linked in to stay reachable by name.
  stdfs::create_symlink(*base::LookPath("sh"), path("bin/sh"));
  const std::string runs = path("runs.txt");
  writeFakeBwrap(path("bin/bwrap"), runs, 0);
  testsupport::ScopedEnv path_env;
  path_env.Set("PATH", path("bin"));
  const std::string record = path("cache/penlark/sandbox-probe");

  // The first probe with a record path runs bwrap once and, having succeeded, writes the record.
  EXPECT_TRUE(ProbeAvailableWithRecord(record));
  EXPECT_EQ(lines(runs), 1);
  const std::string recorded = readAll(record);
  // The record must name the current boot: "boot " followed by the trimmed boot ID from /proc.
  EXPECT_NE(recorded.find("boot " +
                          std::string(base::strings::TrimSpace(readAll("/proc/sys/kernel/random/boot_id")))),
            std::string::npos)
      << recorded;
  // The record is readable and writable by its owner only, and the folder made for it is open to
  // its owner only.
  EXPECT_EQ(stdfs::status(record).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(stdfs::status(path("cache/penlark")).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

  // The record answers; the plain probe and an empty record path never look at it.
  EXPECT_TRUE(ProbeAvailableWithRecord(record));
  // Still one run: the second call answered from the record. ProbeAvailable and an empty record
  // path each run bwrap again, bringing the count to three.
  EXPECT_EQ(lines(runs), 1);
  EXPECT_TRUE(ProbeAvailable());
  EXPECT_TRUE(ProbeAvailableWithRecord(""));
  EXPECT_EQ(lines(runs), 3);

  // A record of another boot is probed over and rewritten.
  std::string other_boot = recorded;
  // Overwrites the four characters after "boot " with zeros, so that the record names another
  // boot. The next call runs bwrap (four runs) and writes back the same text as the first record.
  other_boot.replace(other_boot.find("boot ") + 5, 4, "0000");
  std::ofstream(record, std::ios::trunc) << other_boot;
  EXPECT_TRUE(ProbeAvailableWithRecord(record));
  EXPECT_EQ(lines(runs), 4);
  EXPECT_EQ(readAll(record), recorded);

  // bwrap replaced by one that fails: the old record does not stand for it, and a failure is
  // never recorded, so every later call probes again.
  stdfs::remove(path("bin/bwrap"));
  writeFakeBwrap(path("bin/bwrap"), runs, 1);
  // The record still holds the earlier success, yet both calls run the failing script: runs goes
  // from four to six, and the record keeps its old text.
  EXPECT_FALSE(ProbeAvailableWithRecord(record));
  EXPECT_FALSE(ProbeAvailableWithRecord(record));
  EXPECT_EQ(lines(runs), 6);
  EXPECT_EQ(readAll(record), recorded);
}

// PATH holds only a bin folder with bash, so no bwrap is found. The probe reports it as not
// installed with the install remedy, CommandWith returns the three-word bash vector, and that
// vector writes a file outside every write directory.
TEST_F(SandboxDirsTest, WithoutBubblewrapTheCommandRunsUnconfinedWithAWarning) {
  stdfs::create_directories(path("bin"));
  stdfs::create_symlink(*base::LookPath("bash"), path("bin/bash"));
  testsupport::ScopedEnv path_env;
  path_env.Set("PATH", path("bin"));
  // The availability, the vector and the reason are all taken while PATH is narrowed; Restore puts
  // PATH back before the command runs.
  const bool available = ProbeAvailable();
  const Spec spec{"enforce", {path("proj")}, false};
  // Outside every write directory: below the current directory, not below /tmp.
  const std::string outside =
      (stdfs::current_path() / ("sandbox-free-" + std::to_string(::getpid()))).string();
  auto argv = sandbox::argv(CommandWith(spec, ResolveShell(), "echo free > '" + outside + "'", available));
  const Absence why = ProbeWhyUnavailable();
  path_env.Restore();
  EXPECT_FALSE(available);
  EXPECT_EQ(why.What, "bubblewrap (bwrap) is not installed");
  EXPECT_EQ(why.Fix, "install bubblewrap");
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(run(argv), 0);
  EXPECT_EQ(readAll(outside), "free\n");
  stdfs::remove(outside);
}

// A bubblewrap that is there but cannot start is named with its own complaint, and the way to let
// it start is the user namespaces; one that starts leaves nothing missing.
TEST_F(SandboxDirsTest, WhatIsMissingIsTold) {
  stdfs::create_directories(path("bin"));
  stdfs::create_symlink(*base::LookPath("sh"), path("bin/sh"));
  // The script writes a bwrap: complaint to standard error and exits 1. What must quote that
  // complaint in parentheses, and the remedy must name the user-namespace sysctl.
  std::ofstream(path("bin/bwrap"))
      << "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n";
  stdfs::permissions(path("bin/bwrap"), stdfs::perms::owner_all);
  testsupport::ScopedEnv path_env;
  path_env.Set("PATH", path("bin"));
  const Absence refused = ProbeWhyUnavailable();
  EXPECT_EQ(refused.What, "bubblewrap cannot start here (bwrap: setting up uid map: Permission denied)");
  EXPECT_NE(refused.Fix.find("kernel.unprivileged_userns_clone=1"), std::string::npos) << refused.Fix;
  // Truncating rewrites the same file as a script that exits 0. After that, ProbeWhyUnavailable
  // reports nothing missing and no remedy.
  std::ofstream(path("bin/bwrap"), std::ios::trunc) << "#!/bin/sh\nexit 0\n";
  const Absence none = ProbeWhyUnavailable();
  EXPECT_EQ(none.What, "");
  EXPECT_EQ(none.Fix, "");
}

// What a session says of its sandbox is true for the setting, the host and the front end: the
// start-up line only where the sandbox is asked for and missing, what is missing and its remedy,
// never a remedy that is already in place, and no questions promised where none are asked.
TEST(SandboxTextsTest, TrueForTheSettingTheHostAndTheFrontEnd) {
  const Spec on{"enforce", {}, false}, off{"off", {}, false};
  const Absence missing{"bubblewrap (bwrap) is not installed", "install bubblewrap"};
  struct Case {
    std::string Name;
    Spec Setting;
    bool Available, Unattended;
    // Each list holds words that must all appear in its text; an empty list means the text itself
    // must be empty.
    std::vector<std::string> Warning, Reason, Notice;  // what each says (words in it); {}: empty
    // Never holds words that must appear in no text shown to the user; cases that list their own
    // replace this default.
    std::vector<std::string> Never = {"unavailable on this platform"};
  };
  const std::vector<Case> cases = {
      {"on, missing, asked",
       on,
       false,
       false,
       {"bubblewrap (bwrap) is not installed", "running bash unconfined", "asks before it runs",
        "one you allow runs as you, with no sandbox", "install bubblewrap"},
       {"bwrap) is not installed", "asks before it runs", "install bubblewrap"},
       {"bwrap) is not installed", "asks before it runs"},
       {"unavailable on this platform", "bash = \"enforce\""}},
      {"on, missing, penlark run",
       on,
       false,
       true,
       {"bubblewrap (bwrap) is not installed", "running bash unconfined", "penlark run asks nothing",
        "install bubblewrap"},
       {"bwrap) is not installed"},
       {},
       {"unavailable on this platform", "bash = \"enforce\"", "asks before"}},
      {"on, the strict one does not start, asked",
       on,
       true,
       false,
       {},
       {"stricter sandbox", "does not start", "asks before it runs"},
       {"stricter sandbox", "asks before it runs"},
       {"install", "bash = \"enforce\""}},
      {"on, the strict one does not start, penlark run",
       on,
       true,
       true,
       {},
       {"stricter sandbox"},
       {"stricter sandbox", "penlark run asks nothing", "sandbox of approved lines"},
       {"asks before", "bash = \"enforce\""}},
      {"off, asked",
       off,
       false,
       false,
       {},
       {"bash is \"off\"", "asks before it runs", "set [sandbox] bash = \"enforce\""},
       {"bash is \"off\"", "asks before it runs"},
       {"install", "namespaces"}},
      {"off, penlark run",
       off,
       false,
       true,
       {},
       {"bash is \"off\""},
       {"bash is \"off\"", "penlark run asks nothing", "no sandbox"},
       {"asks before", "install"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Unattended stands for penlark run, where nobody is asked, so the texts must not promise a
    // question.
    const std::string warning = StartupWarning(c.Setting, c.Available, missing, c.Unattended);
    const std::string reason = NoStrictReason(c.Setting, c.Available, missing);
    const std::string notice = NoStrictNotice(c.Setting, c.Available, missing, c.Unattended);
    for (const auto& [text, want] : {std::pair{warning, c.Warning}, {reason, c.Reason}, {notice, c.Notice}}) {
      if (want.empty()) {
        EXPECT_EQ(text, "");
      }
      for (const auto& w : want) EXPECT_NE(text.find(w), std::string::npos) << w << " in: " << text;
    }
    // The question's reason is read only where someone is asked.
    std::vector<std::string> told = {warning, notice};
    if (!c.Unattended) told.push_back(reason);
    for (const auto& text : told) {
      for (const auto& w : c.Never) EXPECT_EQ(text.find(w), std::string::npos) << w << " in: " << text;
    }
  }
  // With the sandbox on and available, there is no start-up warning, even with an empty Absence.
  EXPECT_EQ(StartupWarning(on, true, {}, false), "");
}

// A line that only reads keeps the basics of the environment and git's settings, nothing else
// whatever its name; an approved line keeps what it was given.
TEST_F(SandboxDirsTest, TheStrictEnvironmentIsTheBasics) {
  // No git settings of the machine's own files join those given.
  env_.Set("GIT_CONFIG_NOSYSTEM", "1");
  env_.Set("GIT_CONFIG_GLOBAL", "/dev/null");
  // The given environment mixes the basics with names that must all be dropped. Among them is LCX,
  // which starts with LC but lacks the underscore of LC_*, and GIT_DIR, which is not one of git's
  // config settings.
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
  // The given TMPDIR=/var/tmp is dropped, and TMPDIR=/tmp is added with go's settings because the
  // invocation is Wrapped. The given git entry 0 is kept, the two added git settings take indexes
  // 1 and 2, and the count is written after them as 3.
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
  // A second GIT_CONFIG_COUNT=2 and an http.extraheader value make the git settings carry a
  // credential. Every given git entry is then dropped, not only the header, so the added settings
  // start at index 0 and the count is 2.
  with_header.insert(with_header.end(), {"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_1=http.extraheader",
                                         "GIT_CONFIG_VALUE_1=Authorization: Bearer t"});
  const std::vector<std::string> env = strict.Environment(with_header);
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_FALSE(has("GIT_CONFIG_VALUE_0=*"));
  EXPECT_FALSE(has("GIT_CONFIG_VALUE_1=Authorization: Bearer t"));
  EXPECT_TRUE(has("GIT_CONFIG_KEY_0=core.fsmonitor"));
  EXPECT_TRUE(has("GIT_CONFIG_COUNT=2"));

  // A non-strict invocation gets env unchanged even when wrapped, TMPDIR=/var/tmp included; Run
  // sets TMPDIR to /tmp itself afterwards for a wrapped command.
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
  // Both specs allow the network and write to proj below home; strict differs only in its strict
  // flag.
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
  // Each case is a sequence of options, with whether the approved options and the strict options
  // must contain it.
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
  // The strict options hold no --bind at all, so nothing from the host is writable in the strict
  // profile.
  EXPECT_EQ(std::count(s.begin(), s.end(), "--bind"), 0) << joined(s);
  // For a strict spec, BwrapOptions gives exactly StrictOptions.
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
  // scratch is under the host's /tmp. The strict run writes and reads it, yet no file may be left
  // on the host, which shows that its /tmp is private.
  const std::string scratch = "/tmp/penlark-strict-" + std::to_string(::getpid());
  // probes builds one script that prints a yes or no line for each named check, in order, so that
  // the output of a whole profile can be compared in one string.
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
    if (!inv) return std::string();
    // Run is called on an rvalue Invocation, hence the std::move. The environment given is the
    // process's own, and for a strict spec Environment trims it.
    auto res = std::move(*inv).Run(base::Context::Background(), RunSettings{.Env = base::env::Environ()});
    return res ? res->StdoutText : res.error().Message();
  };
  // Strict with proj as the workspace: the network is allowed by the settings, yet the command
  // connects nowhere, writes nothing in the workspace and reads neither the home nor .ssh.
  EXPECT_EQ(run_as(Spec{"enforce", {proj}, true, true}),
            "no write-workspace\nyes read-workspace\nno read-home\nno read-ssh\nyes write-tmp\nno connect\n"
            "no read-penlark-environ\n");
  EXPECT_FALSE(stdfs::exists(scratch)) << "the strict /tmp is the command's own";
  // With the home as the workspace, the home's files become readable, but .ssh stays hidden.
  EXPECT_EQ(run_as(Spec{"enforce", {home}, true, true}),
            "no write-workspace\nyes read-workspace\nyes read-home\nno read-ssh\nyes write-tmp\nno connect\n"
            "no read-penlark-environ\n");
  // The approved profile writes the workspace, reads the home and connects, yet still cannot read
  // .ssh or the test process's environment.
  EXPECT_EQ(
      run_as(Spec{"enforce", {proj}, true}),
      "yes write-workspace\nyes read-workspace\nyes read-home\nno read-ssh\nyes write-tmp\nyes connect\n"
      "no read-penlark-environ\n");
  stdfs::remove(scratch);
}

}  // namespace
}  // namespace penlark::sandbox
