// One bash call of a short reading command through the shell runner, the start of the sandbox
// included, in the approved profile and in the strict one that a line allowed without asking gets;
// the two side by side (the strict profile should cost no more than a third over the approved).
// Beside them, the look after every approved command for what it left that makes git run a
// program later, on a repository of 50,000 files (it should stay under 10 ms there).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "bench/owned_dir.h"
#include "sandbox/sandbox.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/leftovers.h"
#include "tool/builtin/shell_env.h"

namespace {

namespace fs = std::filesystem;

// A workspace folder with one file, below the home folder. Made once per process; removed at exit.
const std::string& workspace() {
  static const penlark::bench::OwnedDir kDir{[] {
    const char* home = ::getenv("HOME");
    const std::string base = home != nullptr && *home != '\0' ? home : "/tmp";
    std::string tmpl = base + "/.penlark-sandbox-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return std::string();
    std::ofstream(tmpl + "/README") << "hello\n";
    return tmpl;
  }()};
  return kDir.Path;
}

// Argument 0: approved; 1: strict.
void BM_BashCall(benchmark::State& state) {
  if (!penlark::sandbox::Available() || workspace().empty()) {
    state.SkipWithError("bubblewrap cannot run here");
    return;
  }
  penlark::tool::builtin::SetShellPATHFunc([](const penlark::base::Context&) { return std::string(); });
  penlark::tool::builtin::ShellCommand cmd;
  cmd.Command = "cat README";
  cmd.Dir = workspace();
  cmd.Sandbox = {
      .Mode = "enforce", .WriteRoots = {workspace()}, .Network = false, .Strict = state.range(0) == 1};
  for (auto _ : state) {
    auto out = penlark::tool::builtin::RunShell(penlark::base::Context::Background(), cmd);
    if (out.Err || out.Output != "hello\n") {
      state.SkipWithError("the command failed");
      return;
    }
  }
}
BENCHMARK(BM_BashCall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The set-up alone: the bubblewrap options worked out (placeholders made and given back), no
// command run.
void BM_SandboxSetup(benchmark::State& state) {
  if (workspace().empty()) {
    state.SkipWithError("no workspace");
    return;
  }
  const penlark::sandbox::Spec spec = {
      .Mode = "enforce", .WriteRoots = {workspace()}, .Network = false, .Strict = state.range(0) == 1};
  const penlark::sandbox::Shell shell{penlark::sandbox::ShellKind::Bash, "/bin/bash"};
  for (auto _ : state) {
    auto inv = penlark::sandbox::CommandWith(spec, shell, "cat README", true);
    if (!inv) {
      state.SkipWithError("set-up failed");
      return;
    }
  }
}
BENCHMARK(BM_SandboxSetup)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A repository of 50,000 files in 3,051 folders (50 x 10 x 5 folders of 20 files), all in its
// index, with three nested repositories; every folder's time set an hour back, as a workspace
// looks that no one wrote in the last seconds. Made once per process; removed at exit.
const std::string& bigTree() {
  // The folder is owned from the moment it exists, so a tree that could not be finished goes too.
  static penlark::bench::OwnedDir made;
  static const std::string kDir = []() -> std::string {
    std::string tmpl = (fs::temp_directory_path() / "penlark-leftover-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    made.Path = tmpl;
    for (int a = 0; a < 50; ++a) {
      for (int b = 0; b < 10; ++b) {
        for (int c = 0; c < 5; ++c) {
          const std::string dir =
              tmpl + "/p" + std::to_string(a) + "/m" + std::to_string(b) + "/l" + std::to_string(c);
          fs::create_directories(dir);
          for (int f = 0; f < 20; ++f) std::ofstream(dir + "/f" + std::to_string(f) + ".txt") << f << "\n";
        }
      }
    }
    const std::string git = "cd '" + tmpl + "' && env GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git";
    const std::string setup = git + " init -q && " + git + " add -A && " + git + " init -q p1/m1 && " + git +
                              " init -q p2/m2 && " + git + " init -q p3/m3/l3";
    if (std::system(setup.c_str()) != 0) return {};
    const struct timespec hour_ago[2] = {{.tv_sec = ::time(nullptr) - 3600, .tv_nsec = 0},
                                         {.tv_sec = ::time(nullptr) - 3600, .tv_nsec = 0}};
    for (const auto& e : fs::recursive_directory_iterator(tmpl)) {
      if (e.is_directory()) ::utimensat(AT_FDCWD, e.path().c_str(), hour_ago, AT_SYMLINK_NOFOLLOW);
    }
    ::utimensat(AT_FDCWD, tmpl.c_str(), hour_ago, AT_SYMLINK_NOFOLLOW);
    return tmpl;
  }();
  return kDir;
}

// The look after one command. Argument 0: the command changed nothing; 1: it wrote a file in one
// folder (read again); 2: it changed the index (read whole again: 50,000 entries).
void BM_LeftoverCheck(benchmark::State& state) {
  if (bigTree().empty()) {
    state.SkipWithError("could not make the tree");
    return;
  }
  penlark::tool::builtin::LeftoverWatch watch(bigTree());
  watch.Prime();
  const std::string folder = bigTree() + "/p7/m3/l2";
  const std::string index = bigTree() + "/.git/index";
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++n;
    if (state.range(0) == 1) std::ofstream(folder + "/new" + std::to_string(n) + ".txt") << n;
    if (state.range(0) == 2) {
      const struct timespec at[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                     {.tv_sec = 1000 + n, .tv_nsec = 0}};
      ::utimensat(AT_FDCWD, index.c_str(), at, 0);
    }
    state.ResumeTiming();
    if (!watch.Check().empty()) {
      state.SkipWithError("the look found something");
      return;
    }
  }
}
BENCHMARK(BM_LeftoverCheck)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The first look, once per session before its first approved command: every folder read.
void BM_LeftoverFirstScan(benchmark::State& state) {
  if (bigTree().empty()) {
    state.SkipWithError("could not make the tree");
    return;
  }
  for (auto _ : state) {
    penlark::tool::builtin::LeftoverWatch watch(bigTree());
    watch.Prime();
  }
}
BENCHMARK(BM_LeftoverFirstScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
