/*
 * Tests the codegraph entry points against real environment variables, shell scripts and
 * directories created under a per-test temporary directory. CodegraphTest uses dir_, path() and
 * write() from TempDirTest and adds script(), which writes a /bin/sh script with a chosen mode,
 * plus an EnvGuard that restores every variable a test set once the fixture is destroyed. The
 * tests cover cache-directory selection, the order in which a launcher is resolved, one-time
 * project initialisation with its failure and cancellation cases, and the single-slot install
 * task.
 */
#include "codegraph/codegraph.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "tests/support/temp_dir.h"

namespace penlark::codegraph {
namespace {

// Sets environment variables for one test and restores them after.
class EnvGuard {
 public:
  // The previous value is saved before it is overwritten, so setting one key twice saves both the
  // value from before the test and the first override.
  void Set(const std::string& k, const std::string& v) {
    saved_.emplace_back(k, base::env::Getenv(k));
    base::env::Setenv(k, v);
  }
  ~EnvGuard() {
    // Restoring in reverse order means that, for a key set more than once, the value saved first
    // (the one from before the test) is written last and wins.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) base::env::Setenv(it->first, it->second);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

class CodegraphTest : public testsupport::TempDirTest {
 protected:
  // The "#!/bin/sh" line is prepended to body, and missing parent directories are created; passing
  // mode 0644 gives a script that exists but is not executable. A failed ASSERT here returns only
  // from script, not from the test.
  void script(const std::string& p, const std::string& body, mode_t mode = 0755) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    ASSERT_TRUE(base::fs::WriteFile(p, "#!/bin/sh\n" + body));
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  EnvGuard env_;
};

TEST_F(CodegraphTest, CacheDirAndAsset) {
  // The lower-case spelling is emptied so that the expectation below depends only on
  // PENLARK_CACHE_DIR.
  env_.Set("penlark_CACHE_DIR", "");
  env_.Set("PENLARK_CACHE_DIR", "/x");
  EXPECT_EQ(CacheDir(), "/x/codegraph/v0.9.7");
  // With PENLARK_CACHE_DIR empty, CacheDir falls back to XDG_CACHE_HOME and inserts a "penlark"
  // level before "codegraph".
  env_.Set("PENLARK_CACHE_DIR", "");
  env_.Set("XDG_CACHE_HOME", "/c");
  EXPECT_EQ(CacheDir(), "/c/penlark/codegraph/v0.9.7");
  EXPECT_TRUE(AssetName().starts_with("codegraph-linux-"));
  EXPECT_TRUE(AssetName().ends_with(".tar.gz"));
  EXPECT_EQ(ReadOnlyToolNames().size(), 10u);
  EXPECT_TRUE(ReadOnlyToolNames().contains("codegraph_trace"));
}

TEST_F(CodegraphTest, ResolveFallsThroughInOrder) {
  // Every candidate location (home, cache, PATH, a custom variable) is placed under dir_, so the
  // results depend only on files this test creates.
  env_.Set("HOME", dir_);
  env_.Set("PENLARK_CACHE_DIR", dir_ + "/cache");
  env_.Set("PATH", dir_ + "/path");
  env_.Set("CG_TOOLS", dir_ + "/tools");
  const std::string installed = dir_ + "/cache/codegraph/v0.9.7/bin/codegraph";
  script(installed, "exit 0\n");
  script(dir_ + "/path/codegraph", "exit 0\n");
  script(dir_ + "/tools/cg", "exit 0\n");
  script(dir_ + "/home-cg", "exit 0\n", 0644);  // not executable

  // A variable in the name is expanded in both the $VAR and the ${VAR} spelling.
  EXPECT_EQ(Resolve("$CG_TOOLS/cg"), dir_ + "/tools/cg");
  EXPECT_EQ(Resolve("${CG_TOOLS}/cg"), dir_ + "/tools/cg");
  // "~" expands to HOME, which is dir_; the script is made executable only for this one lookup.
  ASSERT_EQ(::chmod((dir_ + "/home-cg").c_str(), 0755), 0);
  EXPECT_EQ(Resolve("~/home-cg"), dir_ + "/home-cg");
  ASSERT_EQ(::chmod((dir_ + "/home-cg").c_str(), 0644), 0);
  // Once the named file is not executable, and likewise when its variable is unset, Resolve falls
  // back to the launcher installed in the cache directory.
  EXPECT_EQ(Resolve("~/home-cg"), installed);
  EXPECT_EQ(Resolve("$UNSET_CG_VAR/cg"), installed);
  std::filesystem::remove(installed);
  // With the cached launcher gone, the next fallback is the "codegraph" found on PATH.
  EXPECT_EQ(Resolve("~/home-cg"), dir_ + "/path/codegraph");
  std::filesystem::remove(dir_ + "/path/codegraph");
  std::filesystem::create_directories(dir_ + "/path/codegraph");  // a directory is no launcher
  // When the PATH entry is a directory and nothing else is left, even an empty name resolves to
  // nothing.
  EXPECT_EQ(Resolve(""), std::nullopt);
}

TEST_F(CodegraphTest, EnsureInit) {
  const std::string launcher = path("bin/codegraph");
  // The fake launcher appends its first two arguments and its working directory to a "calls" file
  // beside the project, then creates the .codegraph directory that marks the project as
  // initialised.
  script(launcher, "echo \"$1 $2 $(pwd)\" >> \"$2/../calls\"\nmkdir \"$2/.codegraph\"\n");
  const std::string root = path("proj");
  std::filesystem::create_directories(root);

  // An empty root succeeds without starting the launcher: the single line checked below is the
  // only call recorded.
  EXPECT_TRUE(EnsureInit(base::Context::Background(), launcher, ""));
  ASSERT_TRUE(EnsureInit(base::Context::Background(), launcher, root));
  EXPECT_TRUE(Initialized(root));
  // The launcher received "init <root>" and ran with root as its working directory.
  EXPECT_EQ(*base::fs::ReadFile(path("calls")), "init " + root + " " + root + "\n");
  ASSERT_TRUE(EnsureInit(base::Context::Background(), launcher, root));  // initialised: runs nothing
  EXPECT_EQ(*base::fs::ReadFile(path("calls")), "init " + root + " " + root + "\n");

  // A plain file named .codegraph does not count.
  const std::string other = path("other");
  std::filesystem::create_directories(other);
  write("other/.codegraph", "");
  EXPECT_FALSE(Initialized(other));
  const std::string failing = path("bin/failing");
  // The message is written with surrounding spaces to show that the error carries stderr trimmed.
  script(failing, "echo '  it broke ' >&2\nexit 3\n");
  auto st = EnsureInit(base::Context::Background(), failing, other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "codegraph init: exit status 3: it broke");

  // A cancelled context ends the launcher and its children.
  const std::string hanging = path("bin/hanging");
  // The background sleep and the wait keep the script running long after the test would end, so
  // only cancellation can stop it.
  script(hanging, "echo started\nsleep 60 &\nwait\n");
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Cancel runs on another thread and may fire before or while EnsureInit runs; both must end with
  // an error.
  std::thread t([c = cancel] { c(); });
  auto r = EnsureInit(ctx, hanging, other);
  t.join();
  ASSERT_FALSE(r);
  // Only the prefix is checked, since the rest of the message for a cancelled run is not fixed by
  // this test.
  EXPECT_TRUE(r.error().Message().starts_with("codegraph init: ")) << r.error().Message();
}

}  // namespace
}  // namespace penlark::codegraph

namespace penlark::codegraph {
namespace {

// One install at a time: a second start while the first runs is refused (the running one serves
// it), JoinInstallTask waits for the running one, and the slot takes a new task afterwards.
TEST(InstallSlot, OneTaskAtATimeJoinedOnTheWayOut) {
  // The promise holds the first task blocked, so the second start is sure to overlap it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  ASSERT_TRUE(StartInstallTask([&, released] {
    released.wait();
    ++ran;
  }));
  // The refused task never runs: had it run, the count would reach 101 instead of 1.
  EXPECT_FALSE(StartInstallTask([&] { ran += 100; }));
  release.set_value();
  JoinInstallTask();
  EXPECT_EQ(ran.load(), 1);
  // After the join, the slot accepts a new task.
  ASSERT_TRUE(StartInstallTask([&] { ++ran; }));
  JoinInstallTask();
  EXPECT_EQ(ran.load(), 2);
  JoinInstallTask();  // nothing running: returns at once
}

}  // namespace
}  // namespace penlark::codegraph
