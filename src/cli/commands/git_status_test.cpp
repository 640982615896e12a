#include "cli/commands/git_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/process.h"
#include "base/strings.h"
#include "sandbox/sandbox.h"
#include "tests/support/process_probe.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace penlark::cli {
namespace {

namespace fs = std::filesystem;

TEST(ParseGitNumstat, Lines) {
  struct Case {
    std::string Out;
    int64_t Added, Removed;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"3\t0\ta.txt\n", 3, 0},
      {"1\t2\ta.txt\n\n4\t5\tb.txt\n", 5, 7},
      {"-\t-\timage.png\n2\t1\tc.txt", 2, 1},  // a binary file adds nothing
      {"7\n", 0, 0},                           // fewer than two fields
      {"x\t3\tf\n", 0, 3},                     // each field on its own
      {"  10   20   spaced name\n", 10, 20},
      {"99999999999999999999\t1\tf\n", 0, 1},  // not a number that fits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseGitNumstat(c.Out), std::make_pair(c.Added, c.Removed)) << c.Out;
  }
}

TEST(CountUntracked, Lines) {
  struct Case {
    std::string Out;
    int64_t Want;
  };
  const Case cases[] = {
      {"", 0},
      {"?? a\n?? b\n", 2},
      {" M a\n?? b\nA  c\n", 1},
      {"??\n?? \n", 1},  // "??" alone is too short
      {"?? a\n\n\n", 1},
      {"!! ignored\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CountUntracked(c.Out), c.Want) << c.Out;
}

// Real repositories in a temporary directory, with git's global and system settings kept out.
class GitStatusTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (!base::LookPath("git")) GTEST_SKIP() << "git is not installed";
    env_.Set("HOME", dir_);
    env_.Set("XDG_CONFIG_HOME", dir_ + "/.config");
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    env_.Set("GIT_AUTHOR_NAME", "t");
    env_.Set("GIT_AUTHOR_EMAIL", "t@example.com");
    env_.Set("GIT_COMMITTER_NAME", "t");
    env_.Set("GIT_COMMITTER_EMAIL", "t@example.com");
    repo_ = dir_ + "/myrepo";
    fs::create_directories(repo_);
  }

  // Runs git in the repository; the test fails when it does not succeed.
  std::string git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    base::ProcessOptions o;
    o.Argv = args;
    o.Dir = repo_;
    o.StdinNull = true;
    auto r = base::RunProcess(base::Context::Background(), o);
    EXPECT_TRUE(r && r->ExitCode == 0) << base::strings::TrimSpace(r ? r->StderrText : r.error().Message());
    return r ? std::string(base::strings::TrimSpace(r->StdoutText)) : "";
  }
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(repo_ + "/" + name).parent_path());
    std::ofstream(repo_ + "/" + name, std::ios::binary) << text;
  }
  void initWithCommit() {
    git({"init", "-q", "-b", "main"});
    put("a.txt", "one\ntwo\n");
    put("logo.bin", std::string("\0\1\2", 3));
    git({"add", "."});
    git({"commit", "-q", "-m", "first"});
  }
  // Sandboxed where bubblewrap can run, else unconfined in a project trusted.
  base::Result<GitStatus> load(const std::string& dir,
                               GitReadAccess access = {.Sandbox = true, .Trusted = true}) {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(20));
    auto r = LoadGitStatus(ctx, dir, access);
    cancel();
    return r;
  }
  // A script that leaves a marker file when something runs it: in the repository, or failing that
  // in the home folder.
  std::string markerScript(const std::string& name, const std::string& at = "") {
    const std::string path = (at.empty() ? dir_ : at) + "/" + name + ".sh";
    std::ofstream(path) << "#!/bin/sh\ncat >/dev/null\ntouch '" << repo_ << "/ran-" << name << "' || touch '"
                        << dir_ << "/ran-" << name << "'\nexit 0\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  bool ran(const std::string& name) const {
    return fs::exists(dir_ + "/ran-" + name) || fs::exists(repo_ + "/ran-" + name);
  }
  void forget(const std::string& name) const {
    fs::remove(dir_ + "/ran-" + name);
    fs::remove(repo_ + "/ran-" + name);
  }

  testsupport::ScopedEnv env_;
  std::string repo_;
};

TEST_F(GitStatusTest, NotARepository) {
  auto r = load(repo_);
  EXPECT_FALSE(r.has_value());
}

TEST_F(GitStatusTest, NoCommitsYet) {
  git({"init", "-q", "-b", "trunk"});
  put("new.txt", "x\n");
  auto r = load(repo_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Repo, "myrepo");
  EXPECT_EQ(r->Branch, "trunk");
  EXPECT_FALSE(r->Detached);
  EXPECT_EQ(r->Added, 0);  // the diff against HEAD fails: the counts stay 0
  EXPECT_EQ(r->Removed, 0);
  EXPECT_EQ(r->Untracked, 1);
}

TEST_F(GitStatusTest, CleanDirtyAndDetached) {
  initWithCommit();
  auto clean = load(repo_);
  ASSERT_TRUE(clean) << clean.error().Message();
  EXPECT_EQ(clean->Branch, "main");
  EXPECT_EQ(std::make_tuple(clean->Added, clean->Removed, clean->Untracked), std::make_tuple(0, 0, 0));

  put("a.txt", "one\n2\n3\n4\n");                  // two lines removed... one kept, three added
  put("logo.bin", std::string("\0\3\4\5", 4));     // a binary change counts nothing
  put("u1.txt", "x");
  put("sub/u2.txt", "y");
  fs::create_directories(repo_ + "/deeper/inside");
  auto dirty = load(repo_ + "/deeper/inside");  // from a sub-directory too
  ASSERT_TRUE(dirty) << dirty.error().Message();
  EXPECT_EQ(dirty->Repo, "myrepo");
  EXPECT_EQ(dirty->Added, 3);
  EXPECT_EQ(dirty->Removed, 1);
  EXPECT_EQ(dirty->Untracked, 2);  // u1.txt and the directory sub/

  const std::string head = git({"rev-parse", "--short", "HEAD"});
  git({"checkout", "-q", "--detach"});
  auto detached = load(repo_);
  ASSERT_TRUE(detached) << detached.error().Message();
  EXPECT_EQ(detached->Branch, head);
  EXPECT_TRUE(detached->Detached);
}

// A repository's configuration names programs for the file monitor, the external diff and the
// text conversion; reading the status runs none of them.
TEST_F(GitStatusTest, TheRepositoryCannotMakeTheStatusRunPrograms) {
  initWithCommit();
  git({"config", "core.fsmonitor", markerScript("fsmonitor")});
  git({"config", "diff.external", markerScript("extdiff")});
  git({"config", "diff.conv.textconv", markerScript("textconv")});
  put(".gitattributes", "*.txt diff=conv\n");
  put("a.txt", "changed\n");
  // The fixture does arm them: plain git runs each.
  git({"status", "--porcelain"});
  git({"diff", "HEAD"});
  ASSERT_TRUE(ran("fsmonitor") && ran("extdiff")) << "fixture did not arm the programs";
  for (const auto& [name, access] :
       {std::pair{"sandboxed", GitReadAccess{.Sandbox = true, .Trusted = false}},
        std::pair{"unconfined in a trusted project", GitReadAccess{.Sandbox = false, .Trusted = true}}}) {
    SCOPED_TRACE(name);
    if (access.Sandbox && !sandbox::Available()) continue;
    for (const char* m : {"fsmonitor", "extdiff", "textconv"}) forget(m);
    auto r = load(repo_, access);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Added, 1);
    EXPECT_FALSE(ran("fsmonitor"));
    EXPECT_FALSE(ran("extdiff"));
    EXPECT_FALSE(ran("textconv"));
  }
}

// A filter driver that the repository's own configuration defines and its attributes select runs
// whenever git reads a changed file; in the sandbox it can write nothing, in the repository or
// the home folder.
TEST_F(GitStatusTest, AFilterDriverRunsOnlyInTheSandbox) {
  if (!sandbox::Available()) GTEST_SKIP() << "bubblewrap cannot run here";
  initWithCommit();
  git({"config", "filter.x.clean", markerScript("filter", repo_ + "/.git")});
  put(".gitattributes", "* filter=x\n");
  put("a.txt", "changed\n");
  git({"status", "--porcelain"});
  ASSERT_TRUE(ran("filter")) << "fixture did not arm the filter";
  forget("filter");
  auto r = load(repo_, {.Sandbox = true, .Trusted = false});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Branch, "main");
  EXPECT_FALSE(ran("filter"));
}

// The user's global excludes file counts in the sandbox as it does for the user's own git status:
// the tag's untracked count is git's.
TEST_F(GitStatusTest, TheUntrackedCountHonoursTheGlobalExcludesFile) {
  initWithCommit();
  fs::create_directories(dir_ + "/.config/git");
  std::ofstream(dir_ + "/.config/git/ignore") << "*.log\n";
  put("new.md", "x\n");
  put("debug.log", "x\n");
  const int64_t want = CountUntracked(git({"status", "--porcelain"}));
  ASSERT_EQ(want, 1);
  auto r = load(repo_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Untracked, want);
}

// Without the sandbox, git reads run only in a trusted project: elsewhere no git starts and the
// tag is hidden.
TEST_F(GitStatusTest, WithoutTheSandboxOnlyATrustedProjectIsRead) {
  initWithCommit();
  const std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  std::ofstream(bin + "/git") << "#!/bin/sh\ntouch '" << dir_ << "/ran-git'\nexec '" << *base::LookPath("git")
                              << "' \"$@\"\n";
  ::chmod((bin + "/git").c_str(), 0755);
  env_.Set("PATH", bin + ":" + base::env::Getenv("PATH"));
  auto untrusted = load(repo_, {.Sandbox = false, .Trusted = false});
  EXPECT_FALSE(untrusted.has_value());
  EXPECT_FALSE(ran("git"));
  auto trusted = load(repo_, {.Sandbox = false, .Trusted = true});
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(trusted->Branch, "main");
  EXPECT_TRUE(ran("git"));
}

// The folders of a repository, from its working tree and below it, also through a ".git" file
// (a linked worktree) and its commondir.
TEST_F(GitStatusTest, FindRepository) {
  initWithCommit();
  fs::create_directories(repo_ + "/sub/dir");
  auto top = FindRepository(repo_ + "/sub/dir");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Top, repo_);
  EXPECT_EQ(top->GitDir, repo_ + "/.git");
  EXPECT_EQ(top->CommonDir, repo_ + "/.git");
  git({"worktree", "add", "-q", dir_ + "/wt"});
  auto wt = FindRepository(dir_ + "/wt");
  ASSERT_TRUE(wt);
  EXPECT_EQ(wt->Top, dir_ + "/wt");
  EXPECT_EQ(wt->GitDir, repo_ + "/.git/worktrees/wt");
  EXPECT_EQ(wt->CommonDir, repo_ + "/.git");
  auto in_wt = load(dir_ + "/wt");
  ASSERT_TRUE(in_wt) << in_wt.error().Message();
  EXPECT_EQ(in_wt->Branch, "wt");
  EXPECT_FALSE(FindRepository(dir_).has_value());
}

GitStatus fetch(GitReadAccess access = {.Sandbox = true, .Trusted = true}) {
  tui::Cmd cmd = FetchGitStatus(access);
  const tui::Msg m = cmd.node()->Func(base::Context::Background());
  const auto* g = m.As<GitStatusMsg>();
  if (g) return g->Status;
  GitStatus none;
  none.Repo = "no message";
  return none;
}

TEST_F(GitStatusTest, FetchOfTheWorkingDirectory) {
  initWithCommit();
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(repo_.c_str()), 0);
  // The fetch has 700 ms for its six runs (runs past it fail, and their parts stay at their
  // defaults); a machine busy enough to miss that gets more tries before this counts as a fault.
  GitStatus in_repo;
  for (int i = 0; i < 8 && in_repo.Branch != "main"; ++i) in_repo = fetch();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  GitStatus outside = fetch();
  env_.Set("PATH", dir_ + "/no-such-bin");
  ASSERT_EQ(::chdir(repo_.c_str()), 0);
  GitStatus without_git = fetch();
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(in_repo.Repo, "myrepo");
  EXPECT_EQ(in_repo.Branch, "main");
  EXPECT_EQ(outside.Repo, "");  // an empty status hides the tag
  EXPECT_EQ(outside.Branch, "");
  EXPECT_EQ(without_git.Repo, "");
}

// A git on PATH that never answers: it writes its pid and its child's, then waits for the child.
class HangingGitTest : public GitStatusTest {
 protected:
  void SetUp() override {
    GitStatusTest::SetUp();
    if (IsSkipped()) return;
    const std::string bin = dir_ + "/bin";
    fs::create_directories(bin);
    std::ofstream(bin + "/git") << "#!/bin/sh\necho $$ > '" << dir_ << "/git.pid.tmp'\nsleep 60 &\necho $! > '"
                                << dir_ << "/child.pid'\nmv '" << dir_ << "/git.pid.tmp' '" << dir_
                                << "/git.pid'\nwait\n";
    ::chmod((bin + "/git").c_str(), 0755);
    env_.Set("PATH", bin + ":/usr/bin:/bin");
    // The fetch looks at the working directory, which must be in a repository for git to run.
    fs::create_directories(repo_ + "/.git");
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(::chdir(repo_.c_str()), 0);
  }
  void TearDown() override {
    if (cwd_[0] != 0) {
      EXPECT_EQ(::chdir(cwd_), 0);
    }
    GitStatusTest::TearDown();
  }
  // Both processes of the script are gone (waiting a bounded while for them).
  void expectKilled() {
    pid_t git_pid = 0, child_pid = 0;
    std::ifstream(dir_ + "/git.pid") >> git_pid;
    std::ifstream(dir_ + "/child.pid") >> child_pid;
    ASSERT_GT(git_pid, 0);
    ASSERT_GT(child_pid, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!testsupport::ProcessGone(git_pid) || !testsupport::ProcessGone(child_pid)) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(testsupport::ProcessGone(git_pid));
    EXPECT_TRUE(testsupport::ProcessGone(child_pid));
  }
  static constexpr GitReadAccess kUnconfined{.Sandbox = false, .Trusted = true};
  char cwd_[PATH_MAX] = {};
};

// A git that never answers is killed with everything it started when the deadline passes.
TEST_F(HangingGitTest, AHangingGitIsKilledAtTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  GitStatus st = fetch(kUnconfined);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.Repo, "");
  // Bounded well above the deadline for a loaded machine, far below the script's own minute.
  EXPECT_LT(took, std::chrono::seconds(20));
  expectKilled();
}

// Quitting the chat cancels the context the program gave the fetch: the runs are killed then
// and nothing is reported.
TEST_F(HangingGitTest, TheProgramsCancelEndsTheFetch) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  tui::Cmd cmd = FetchGitStatus(kUnconfined);
  tui::Msg got;
  std::thread task([&, ctx = ctx] { got = cmd.node()->Func(ctx); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(dir_ + "/git.pid") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancel();
  task.join();
  EXPECT_FALSE(got) << "a cancelled fetch reported a status";
  expectKilled();
}

}  // namespace
}  // namespace penlark::cli
