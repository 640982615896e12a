// grep's native engine against ripgrep on a generated tree of 50,000 files (a repository with
// ignore files): the whole tree is searched for a pattern with few matches, or none. Each
// iteration runs the native search, `rg -j1` and `rg` one after another, so the counters compare
// them under the same load: vs_rg_j1 and vs_rg are the native time divided by ripgrep's, and
// load1 is the one-minute load average when the run ended.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "base/process.h"
#include "tool/builtin/search.h"

namespace {

namespace stdfs = std::filesystem;
namespace builtin = penlark::tool::builtin;

// Top-level pkg folders, each holding kSub mod folders of kFiles files.
constexpr int kTop = 50;
constexpr int kSub = 20;
constexpr int kFiles = 50;  // per folder: 50 * 20 * 50 = 50,000 files

// Set only after mkdtemp succeeds, so Cleanup calls tree() only when the tree exists; without it,
// an exit with no benchmark run would build the whole tree just to delete it.
bool g_made = false;

constexpr const char* kWords[] = {"river", "mill",    "stone",  "lantern", "north", "wind",
                                  "reed",  "harbour", "return", "value",   "index", "buffer",
                                  "count", "while",   "static", "struct"};

// Built once per process on the first call; an empty string means mkdtemp failed and callers skip.
const std::string& tree() {
  static const std::string kRoot = [] {
    std::string tmpl = (stdfs::temp_directory_path() / "penlark-grep-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::string();
    g_made = true;
    // The .git folder marks the root as a repository, so searchers that honour .gitignore only
    // inside a repository apply its rules here.
    stdfs::create_directories(tmpl + "/.git");
    std::ofstream(tmpl + "/.gitignore") << "*.tmp\nbuild/\n";
    // A fixed seed for the generator, so each run writes the same tree.
    unsigned seed = 7;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int t = 0; t < kTop; ++t) {
      for (int s = 0; s < kSub; ++s) {
        const std::string dir = penlark::base::Sprintf("%s/pkg%d/mod%d", tmpl, t, s);
        stdfs::create_directories(dir);
        for (int f = 0; f < kFiles; ++f) {
          // The file's index across the whole tree, 0 to 49,999; for t=1, s=2, f=3 it is
          // (20+2)*50+3 = 1103.
          const int n = (t * kSub + s) * kFiles + f;
          std::string text;
          // Each file gets 20 to 59 lines of 3 to 11 words.
          const int lines = 20 + static_cast<int>(next() % 40);
          for (int l = 0; l < lines; ++l) {
            const int words = 3 + static_cast<int>(next() % 9);
            for (int w = 0; w < words; ++w) {
              // The shift drops the generator's low bits before the word is chosen.
              text += kWords[(next() >> 8) % 16];
              text += w + 1 < words ? ' ' : '\n';
            }
          }
          // One file in a thousand holds the rare word.
          if (n % 1000 == 7) text += "the needle_" + std::to_string(n) + " is here\n";
          // Files with n divisible by 97 (0, 97, 194, ...) match *.tmp, so a search honouring
          // .gitignore skips about one file in 97.
          const char* ext = n % 97 == 0 ? ".tmp" : ".txt";
          std::ofstream(penlark::base::Sprintf("%s/f%d%s", dir, f, ext), std::ios::binary) << text;
        }
      }
    }
    // mkdtemp replaced the template's trailing X characters in place, so tmpl now holds the
    // created path.
    return tmpl;
  }();
  return kRoot;
}

// Wall time of fn in seconds, measured with the steady clock.
double seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The "--regexp" flag and "--" keep the pattern and the root from being read as options;
// one_thread adds -j1.
void runRipgrep(const std::string& rg, const std::string& pattern, bool one_thread) {
  penlark::base::ProcessOptions opts;
  opts.Argv = {rg, "--no-heading", "--line-number", "--with-filename", "--color", "never"};
  if (one_thread) opts.Argv.push_back("-j1");
  for (const std::string& a : {std::string("--regexp"), pattern, std::string("--"), tree()})
    opts.Argv.push_back(a);
  opts.StdinNull = true;
  auto r = penlark::base::RunProcess(penlark::base::Context::Background(), opts);
  benchmark::DoNotOptimize(r);
}

void BM_GrepTree(benchmark::State& state, const std::string& pattern) {
  if (tree().empty()) {
    state.SkipWithError("could not make the tree");
    return;
  }
  auto rg = penlark::base::LookPath("rg");
  if (!rg) {
    state.SkipWithError("ripgrep (rg) is not installed");
    return;
  }
  auto tool = builtin::NewGrep(tree(), "");
  // The tool takes its arguments as a JSON object holding the pattern.
  const std::string args = penlark::base::Sprintf(R"({"pattern":%q})", pattern);
  // Warm the page cache for all three.
  benchmark::DoNotOptimize(tool->Execute(penlark::base::Context::Background(), args));
  // The second ripgrep run reads the same files, so this one warm-up serves both ripgrep runs.
  runRipgrep(*rg, pattern, true);
  double native = 0, rg_one = 0, rg_all = 0;
  for (auto _ : state) {
    native += seconds([&] {
      auto r = tool->Execute(penlark::base::Context::Background(), args);
      if (r.Err) state.SkipWithError(r.Err->Message().c_str());
      benchmark::DoNotOptimize(r.Output);
    });
    // Only the native search counts in the benchmark's own time; ripgrep's runs are timed by
    // seconds() alone.
    state.PauseTiming();
    rg_one += seconds([&] { runRipgrep(*rg, pattern, true); });
    rg_all += seconds([&] { runRipgrep(*rg, pattern, false); });
    state.ResumeTiming();
  }
  // All three totals cover the same iterations, so dividing totals gives the ratio of means:
  // native 0.6 s against rg_one 1.2 s gives vs_rg_j1 0.5, native twice as fast.
  const auto n = static_cast<double>(state.iterations());
  state.counters["native_ms"] = native / n * 1e3;
  state.counters["rg_j1_ms"] = rg_one / n * 1e3;
  state.counters["rg_ms"] = rg_all / n * 1e3;
  state.counters["vs_rg_j1"] = native / rg_one;
  state.counters["vs_rg"] = native / rg_all;
  double load[1] = {0};
  // getloadavg returns how many samples it filled; load1 is set only when it got the one asked
  // for.
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

// 50 files hold a needle line (n % 1000 == 7), fewer after ignore rules.
BENCHMARK_CAPTURE(BM_GrepTree, rare_word, std::string("needle_[0-9]+"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// "zebra" is not among kWords, so nothing matches and every file is scanned to the end.
BENCHMARK_CAPTURE(BM_GrepTree, no_match, std::string("zebra"))->Unit(benchmark::kMillisecond)->Iterations(5);

struct Cleanup {
  ~Cleanup() {
    if (g_made) stdfs::remove_all(tree());
  }
};

}  // namespace

// A main of its own, so Cleanup outlives the runs and removes the tree when main returns, after
// Shutdown.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Cleanup cleanup;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
