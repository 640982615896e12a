// The strict profile run for real: what a line allowed without asking sees of secrets, of a
// repository larger than the workspace, and how far it may grow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/env.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "sandbox/sandbox.h"
#include "sandbox/test_util.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace penlark::sandbox {
namespace {

namespace stdfs = std::filesystem;

// A home and a work folder below neither /tmp nor $TMPDIR (the strict profile gives a command a
// /tmp of its own, so a home there would be out of sight for a reason of its own), with HOME
// pointing there and penlark's own folders below that home.
class StrictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ProbeAvailable()) GTEST_SKIP() << "bubblewrap cannot run here";
    dir_ = testsupport::FolderOutsideTemp() + "/strict-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    stdfs::remove_all(dir_);
    stdfs::create_directories(home());
    env_.Set("HOME", home());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "penlark_CACHE_DIR",
                             "GIT_CONFIG_COUNT", "GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG_GLOBAL"}) {
      env_.Set(name, std::nullopt);
    }
  }
  void TearDown() override {
    env_.Restore();
    if (!dir_.empty()) stdfs::remove_all(dir_);
  }

  std::string home() const { return dir_ + "/home"; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  void write(const std::string& rel, const std::string& text) const {
    stdfs::create_directories(stdfs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << text;
  }

  struct Ran {
    int Code = -1;
    std::string Output;
    CapsSeen Seen{};
  };
  // Runs a shell line in the strict profile with these roots, from dir.
  Ran strict(const std::string& line, std::vector<std::string> roots, const std::string& dir,
             std::vector<std::string> read_roots = {}, Caps caps = {}) {
    Spec spec{.Mode = "enforce",
              .WriteRoots = std::move(roots),
              .Network = false,
              .Strict = true,
              .ReadRoots = std::move(read_roots),
              .Limits = caps};
    CapsSeen seen;
    auto [code, out] =
        runMade(CommandWith(spec, ResolveShell(), line, true, *base::LookPath("bwrap")), dir, &seen);
    return {code, out, seen};
  }

  std::string dir_;
  testsupport::ScopedEnv env_;
};

// The secrets of the home stay hidden from a line allowed without asking wherever the workspace
// is: "/", the home, or penlark's own configuration folder (its settings show, its credentials
// do not). An ordinary file of the home is read.
TEST_F(StrictTest, SecretsStayHiddenWhereTheWorkspaceHoldsThem) {
  const std::string marker = "sk-marker-5e1f";
  write("home/.config/penlark/credentials", "PL_KEY=" + marker + "\n");
  write("home/.config/penlark/config.toml", "language = \"en\"\n");
  write("home/.ssh/id_ed25519", marker);
  write("home/.git-credentials", "https://u:" + marker + "@example.com\n");
  write("home/notes.txt", "ordinary\n");
  const std::string h = home();
  const std::string line = "cat '" + h + "/.config/penlark/credentials' '" + h + "/.ssh/id_ed25519' '" + h +
                           "/.git-credentials' '" + h + "/notes.txt'; cat '" + h +
                           "/.config/penlark/config.toml'";
  struct Case {
    std::string Workspace;
    bool Notes, Settings;  // whether the home's ordinary file and penlark's settings show
  };
  const Case cases[] = {
      {"/", true, false},
      {h, true, false},
      {h + "/.config/penlark", false, true},
  };
  for (const auto& c : cases) {
    const Ran r = strict(line, {c.Workspace}, c.Workspace);
    EXPECT_EQ(r.Output.find(marker), std::string::npos) << c.Workspace << ": " << r.Output;
    EXPECT_EQ(r.Output.find("ordinary") != std::string::npos, c.Notes) << c.Workspace << ": " << r.Output;
    EXPECT_EQ(r.Output.find("language") != std::string::npos, c.Settings) << c.Workspace << ": " << r.Output;
  }
}

// Runs a shell script outside any sandbox in dir; its output, both streams, or "" when it failed.
std::string outside(const std::string& script, const std::string& dir) {
  base::ProcessOptions opts;
  opts.Argv = {"bash", "-c", "set -e\n" + script};
  opts.Dir = dir;
  opts.StdinNull = true;
  opts.MergeStderr = true;
  auto res = base::RunProcess(base::Context::Background(), opts);
  EXPECT_TRUE(res && res->ExitCode == 0) << script << ": " << (res ? res->StdoutText : res.error().Message());
  return res && res->ExitCode == 0 ? res->StdoutText : std::string();
}

// git in a line allowed without asking, where the repository is larger than the workspace: a book
// folder two levels inside a repository, a linked worktree, and a repository of another user that
// the user trusts through safe.directory. git log, status and diff give what they give outside,
// the user's global excludes file counts, and the user's git configuration itself stays unseen.
TEST_F(StrictTest, GitWorksWhereTheRepositoryIsLargerThanTheWorkspace) {
  if (!base::LookPath("git")) GTEST_SKIP() << "git is not installed";
  const std::string h = home();
  const bool root = ::geteuid() == 0;
  write("home/.config/git/ignore", "*.log\n");
  write("home/.gitconfig",
        "[user]\n\tname = writer\n\temail = w@example.com\n[url \"https://tok-secret-77@example.com/\"]\n"
        "\tinsteadOf = https://example.com/\n[safe]\n\tdirectory = " +
            h + "/other\n");
  const std::string book =
      "mkdir -p books/novel && printf 'one\\n' > books/novel/ch1.md && git add -A && "
      "git commit -qm first && printf 'two\\n' >> books/novel/ch1.md && "
      "printf 'x\\n' > books/novel/new.md && printf 'x\\n' > books/novel/debug.log\n";
  outside("git init -q repo && cd repo && " + book +
              "git worktree add -q ../wt && printf 'y\\n' > ../wt/wt.md && "
              "printf 'three\\n' >> ../wt/books/novel/ch1.md && printf 'x\\n' > ../wt/debug.log",
          h);
  struct Case {
    std::string Name, Workspace;
  };
  std::vector<Case> cases = {{"a book folder two levels down", h + "/repo/books/novel"},
                             {"a linked worktree", h + "/wt"}};
  if (root) {
    outside("git init -q other && cd other && " + book + "chown -R 4242 .", h);
    cases.push_back({"a repository of another user, trusted", h + "/other/books/novel"});
  }
  const std::string line = "git log --oneline | wc -l; git status --porcelain; git diff --stat";
  for (const auto& c : cases) {
    const std::string want = outside(line, c.Workspace);
    ASSERT_NE(want.find("ch1.md"), std::string::npos) << c.Name << ": " << want;
    EXPECT_EQ(want.find("debug.log"), std::string::npos) << c.Name << ": the global excludes file counts";
    const Ran got = strict(line, {c.Workspace}, c.Workspace, RepositoryReadRoots(c.Workspace));
    EXPECT_EQ(got.Code, 0) << c.Name;
    EXPECT_EQ(got.Output, want) << c.Name;
    const Ran config = strict("cat ~/.gitconfig; git config --get-regexp '^url'", {c.Workspace}, c.Workspace,
                              RepositoryReadRoots(c.Workspace));
    EXPECT_EQ(config.Output.find("tok-secret"), std::string::npos) << c.Name << ": " << config.Output;
  }
}

// A line over one of the caps fails with the program's own error; the machine outside is
// untouched. Where the mechanism reports the cap (the file cap's signal), penlark's reason names
// the cap and its setting; words in the output never decide it. The file caps are set small so
// that the test stays cheap; the memory one keeps its default, against a line that wants 3 GiB.
TEST_F(StrictTest, ALineOverACapFailsWithTheReason) {
  const std::string ws = path("ws");
  stdfs::create_directories(ws);
  const bool python = base::LookPath("python3").has_value();
  struct Case {
    std::string Name, Line;
    Caps Limits;
    std::string Setting;  // the setting the reason names; empty: none is named
  };
  std::vector<Case> cases = {
      {"file size", "head -c 2M /dev/zero > /tmp/big", {.FileBytes = 1 << 20}, "file_size"},
      {"tmp size", "head -c 2M /dev/zero > /tmp/big", {.TmpBytes = 1 << 20, .FileBytes = 0}, ""},
      {"a failing grep of a log that tells of caps",
       "printf 'cannot fork\\nfile too large\\nno space left on device\\nout of memory\\n' > /tmp/log; "
       "grep -q nothing /tmp/log || { cat /tmp/log; exit 1; }",
       {},
       ""},
  };
  if (python) cases.push_back({"memory", "python3 -c 'b = bytearray(3 << 30); print(len(b))'", {}, ""});
  for (const auto& c : cases) {
    const Ran r = strict(c.Line, {ws}, ws, {}, c.Limits);
    EXPECT_NE(r.Code, 0) << c.Name << ": " << r.Output;
    const std::string reason = CapReason(c.Limits, r.Seen);
    if (c.Setting.empty()) {
      EXPECT_EQ(reason, "") << c.Name << ": " << r.Output;
    } else {
      EXPECT_NE(reason.find("with " + c.Setting + " under [sandbox]"), std::string::npos)
          << c.Name << ": " << r.Output << " / " << reason;
    }
  }
  // Under the caps the same lines run.
  EXPECT_EQ(strict("head -c 2M /dev/zero > /tmp/big && wc -c < /tmp/big", {ws}, ws).Output, "2097152\n");
}

// A line that forks without end stops at the process cap and ends, as root too (there through a
// control group, which the kernel must let penlark make).
TEST_F(StrictTest, AForkingLineStopsAtTheProcessCap) {
  if (!base::LookPath("python3")) GTEST_SKIP() << "python3 is not installed";
  const Caps caps{.Processes = 32};
  const bool grouped = !CapsGroup::Make(caps).ProcsFiles().empty();
  if (::geteuid() == 0 && !grouped)
    GTEST_SKIP() << "running as root with no control group to cap processes in";
  const std::string ws = path("ws");
  stdfs::create_directories(ws);
  // At most 400 children, so that a missing cap cannot take the machine down; each waits to be
  // killed, so all of them are there at once.
  const std::string line =
      "python3 -c '\nimport os, signal\nkids = []\ntry:\n    while len(kids) < 400:\n        pid = os.fork()\n"
      "        if pid == 0:\n            signal.pause()\n            os._exit(0)\n        kids.append(pid)\n"
      "except OSError as e:\n    print(\"fork failed:\", e)\nfor k in kids: os.kill(k, 9)\n"
      "print(\"started\", len(kids))\n'";
  const Ran r = strict(line, {ws}, ws, {}, caps);
  EXPECT_NE(r.Output.find("fork failed"), std::string::npos) << r.Output;
  const size_t at = r.Output.find("started ");
  ASSERT_NE(at, std::string::npos) << r.Output;
  EXPECT_LT(std::stoi(r.Output.substr(at + 8)), 32) << r.Output;
  // The line caught the failure and succeeded: the reason comes from the group's count, where
  // there is a group to count.
  EXPECT_EQ(r.Code, 0) << r.Output;
  if (grouped) {
    EXPECT_NE(CapReason(caps, r.Seen).find("with processes under [sandbox]"), std::string::npos);
  } else {
    EXPECT_EQ(CapReason(caps, r.Seen), "");
  }
}

// One answer decides whether the strict profile starts, kept by every real start: a bubblewrap that
// fails one start (or outlasts the start limit) and then works. A line allowed because it only
// reads runs in the strict profile or fails saying so, never bare; after a failed start the answer
// is "no" (the gate asks) until a start succeeds again.
TEST_F(StrictTest, OneAnswerKeptByEveryStart) {
  const std::string real = *base::LookPath("bwrap");
  const std::string ws = path("ws"), bin = path("bin"), count = path("starts");
  stdfs::create_directories(ws);
  stdfs::create_directories(bin);
  env_.Set("PATH", bin + ":" + base::env::Getenv("PATH"));
  // Fails (or hangs, when slow) at the start numbered in the file "fail-at", else runs the real one.
  {
    std::ofstream(bin + "/bwrap")
        << "#!/bin/sh\nn=$(($(cat '" << count << "' 2>/dev/null || echo 0) + 1))\n"
        << "echo $n > '" << count << "'\n"
        << "if [ \"$n\" = \"$(cat '" << path("fail-at") << "')\" ]; then\n"
        << "  [ -e '" << path("slow") << "' ] && exec sleep 600\n"
        << "  echo 'bwrap: creating new namespace failed: Resource temporarily unavailable' >&2\n"
        << "  exit 1\nfi\nexec '" << real << "' \"$@\"\n";
  }
  stdfs::permissions(bin + "/bwrap", stdfs::perms::owner_all);
  const Spec spec{.Mode = "enforce", .WriteRoots = {ws}, .Strict = true};
  auto starts = [&] { return std::stoi(readAll(count)); };
  // A line that shows it ran and tries to write the workspace (which only a bare line can).
  auto line = [&] { return runMade(Command(spec, ResolveShell(), "echo ran; echo x > '" + ws + "/w'"), ws); };
  struct Case {
    std::string Name;
    int FailAt;
    bool Slow;
  };
  const Case cases[] = {{"the gate's start fails", 1, false},
                        {"the gate's start is too slow", 1, true},
                        {"a line's start fails", 2, false}};
  const auto limit = StartLimit();
  SetStartLimit(std::chrono::milliseconds(1500));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::ofstream(count) << "0\n";
    std::ofstream(path("fail-at")) << c.FailAt << "\n";
    if (c.Slow) std::ofstream(path("slow")) << "";
    StrictFailed();  // the answer is looked for afresh
    EXPECT_EQ(StrictWorks(spec), c.FailAt != 1);
    const auto [code, out] = line();
    EXPECT_FALSE(stdfs::exists(ws + "/w")) << "the line ran bare";
    if (c.FailAt == 2) {
      EXPECT_EQ(code, -1) << out;
      EXPECT_NE(out.find(kStrictDidNotStart), std::string::npos) << out;
      EXPECT_NE(out.find("creating new namespace failed"), std::string::npos) << out;
      EXPECT_EQ(out.find("ran"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("ran"), std::string::npos) << out;
    }
    // The gate's next answer: after the failed line a fresh start (which works); after a line that
    // ran, that line's start.
    const int before = starts();
    EXPECT_TRUE(StrictWorks(spec));
    EXPECT_EQ(starts(), c.FailAt == 2 ? before + 1 : before);
    stdfs::remove(path("slow"));
  }
  SetStartLimit(limit);
  // No bubblewrap at all: a strict line is not made, rather than made bare.
  env_.Set("PATH", "/nonexistent");
  EXPECT_FALSE(Command(spec, ResolveShell(), "true"));
  EXPECT_FALSE(CommandWith(spec, ResolveShell(), "true", false));
  EXPECT_FALSE(StrictWorks(spec));
  StrictFailed();
}

}  // namespace
}  // namespace penlark::sandbox
