// A line diff of a long chapter with scattered edits, as a writer tool's preview computes it.
#include <benchmark/benchmark.h>

#include <string>

#include "diff/diff.h"

namespace {

void BM_Diff10kLines100Changes(benchmark::State& state) {
  std::string old_text, new_text;
  for (int i = 0; i < 10000; ++i) {
    std::string line = "Line " + std::to_string(i) + " of the chapter, where the heroine walks on.\n";
    old_text += line;
    // 100 changes spread over the text: every 100th line is rewritten, shifted so that they
    // do not fall at regular block edges.
    new_text += (i % 100 == 37) ? "Rewritten line " + std::to_string(i) + ".\n" : line;
  }
  int64_t added = 0;
  for (auto _ : state) {
    auto c = penlark::diff::Build("chapter.md", old_text, new_text, "modify");
    added = c.Added;
    benchmark::DoNotOptimize(c);
  }
  state.counters["added"] = static_cast<double>(added);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(old_text.size() + new_text.size()));
}
BENCHMARK(BM_Diff10kLines100Changes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
