// The strict profile run for real: what a line allowed without asking sees of secrets, of a
// repository larger than the workspace, and how far it may grow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/env.h"
#include "base/process.h"
#include "base/strings.h"
#include "sandbox/sandbox.h"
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
  };
  // Runs a shell line in the strict profile with these roots, from dir.
  Ran strict(const std::string& line, std::vector<std::string> roots, const std::string& dir,
             std::vector<std::string> read_roots = {}) {
    Spec spec{.Mode = "enforce", .WriteRoots = std::move(roots), .Network = false, .Strict = true,
              .ReadRoots = std::move(read_roots)};
    auto inv = CommandWith(spec, ResolveShell(), line, true, *base::LookPath("bwrap"));
    if (!inv) return {-2, inv.error().Message()};
    base::ProcessOptions opts;
    opts.Argv = inv->Argv;
    opts.Env = inv->Environment(base::env::Environ());
    opts.Dir = dir;
    opts.NewSession = true;
    opts.StdinNull = true;
    opts.MergeStderr = true;
    auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(120));
    auto res = base::RunProcess(ctx, opts);
    if (!res) return {-1, res.error().Message()};
    return {res->ExitCode, res->StdoutText};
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

}  // namespace
}  // namespace penlark::sandbox
