// The status line's git refresh on a 20,000-file repository with some changes: all six git runs,
// as the chat's background fetch does them, in the strict sandbox and unconfined (here without the 700 ms
// deadline, so the time is measured even when it would be cut off). The "within_deadline" counter is the
// share of runs that the deadline would have let finish.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "base/process.h"
#include "bench/owned_dir.h"
#include "cli/commands/git_status.h"

namespace {

namespace fs = std::filesystem;
using penlark::base::Sprintf;

constexpr int kFiles = 20000;

bool git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  penlark::base::ProcessOptions o;
  o.Argv = std::move(args);
  o.Dir = dir;
  o.StdinNull = true;
  auto r = penlark::base::RunProcess(penlark::base::Context::Background(), o);
  return r && r->ExitCode == 0;
}

// A repository of kFiles files in 200 folders, committed, then 50 files changed and 100 new ones.
// Made once per process; removed at exit.
const std::string& repository() {
  // The folder is owned from the moment it exists, so a repository that could not be finished
  // goes too.
  static penlark::bench::OwnedDir made;
  static const std::string kRepo = [] {
    char tmpl[] = "/tmp/penlark-gitbench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::string();
    const std::string root = tmpl;
    made.Path = root;
    penlark::base::env::Setenv("GIT_CONFIG_NOSYSTEM", "1");
    for (const char* k : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) penlark::base::env::Setenv(k, "bench");
    for (const char* k : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
      penlark::base::env::Setenv(k, "bench@example.com");
    }
    for (int i = 0; i < kFiles; ++i) {
      const std::string sub = Sprintf("%s/d%03d", root, i % 200);
      if (i < 200) fs::create_directories(sub);
      std::ofstream(Sprintf("%s/f%05d.txt", sub, i)) << "line one\nline two\nline " << i << "\n";
    }
    if (!git(root, {"init", "-q", "-b", "main"}) || !git(root, {"add", "-A"}) ||
        !git(root, {"commit", "-q", "-m", "files"})) {
      return std::string();
    }
    for (int i = 0; i < 50; ++i) {
      std::ofstream(Sprintf("%s/d%03d/f%05d.txt", root, i % 200, i), std::ios::app) << "added\n";
    }
    for (int i = 0; i < 100; ++i) std::ofstream(Sprintf("%s/new%03d.txt", root, i)) << "new\n";
    // An open project's index is fresh: refreshed once, a second after the last write, so no entry
    // is racily clean and git compares stat data rather than contents (a status read with optional
    // locks off never refreshes it itself).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    git(root, {"update-index", "-q", "--refresh"});
    return root;
  }();
  return kRepo;
}

// Argument 1: in the strict sandbox (when bubblewrap can run here); 0: unconfined, as in a trusted
// project without the sandbox.
void BM_GitStatusRefresh20k(benchmark::State& state) {
  const std::string& dir = repository();
  if (dir.empty() || !penlark::base::LookPath("git")) {
    state.SkipWithError("no repository (is git installed?)");
    return;
  }
  const penlark::cli::GitReadAccess access{.Sandbox = state.range(0) == 1, .Trusted = state.range(0) == 0};
  // Warm the file system's caches once, as an open project's would be.
  if (!penlark::cli::LoadGitStatus(penlark::base::Context::Background(), dir, access)) {
    state.SkipWithError("git cannot run so here (no sandbox?)");
    return;
  }
  int64_t within = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto st = penlark::cli::LoadGitStatus(penlark::base::Context::Background(), dir, access);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!st || st->Added != 50 || st->Untracked != 100) {
      state.SkipWithError("unexpected status");
      return;
    }
    if (took < penlark::cli::kGitStatusDeadline) ++within;
  }
  state.counters["within_deadline"] =
      benchmark::Counter(static_cast<double>(within) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_GitStatusRefresh20k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
