// The terminal Markdown renderer on a 100 KB answer: headings, paragraphs with emphasis, code
// spans and inline maths, nested lists, code fences, quotes and tables, wrapped to 100 columns,
// with colour on and off.
#include <benchmark/benchmark.h>

#include <string>

#include "cli/render/diffblock.h"
#include "cli/render/highlight.h"
#include "cli/render/markdown.h"
#include "cli/render/theme.h"

namespace {

std::string answer(size_t bytes) {
  static const char* const kSections[] = {
      "## Section heading\n\nThe **lantern** swung over the *harbour* while `Mara` counted ships that never "
      "came back; the ratio was $\\frac{a+b}{2}$ and the area $\\pi r^2$, near enough. "
      "港口的灯笼在雾里摇晃。\n\n",
      "- first point with [a link](https://example.com/a/b) and more words to wrap around the edge\n"
      "- second point\n  - nested point with `code`\n  - another\n- third\n\n",
      "```cpp\nint main() {\n  return 0;\n}\n```\n\n",
      "> A quoted paragraph that goes on for a while so that it wraps at least once at this width, "
      "with **strong** text.\n\n",
      "| name | value | note |\n|---|---|---|\n| alpha | 1 | the first row |\n| beta | 22 | a longer note "
      "that wraps |\n\n",
      "$$\n\\sum_{i=1}^{n} x_i^2 \\leq \\sqrt{n}\n$$\n\n",
  };
  std::string out;
  size_t i = 0;
  while (out.size() < bytes) out += kSections[i++ % (sizeof kSections / sizeof kSections[0])];
  return out;
}

void renderAnswer(benchmark::State& state) {
  penlark::cli::SetUseColor(state.range(0) != 0);
  const std::string md = answer(100 * 1024);
  penlark::cli::MdRenderer r(100);
  for (auto _ : state) benchmark::DoNotOptimize(r.Render(md));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(md.size()));
}
BENCHMARK(renderAnswer)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The first highlight of a process: the language map and a language file loaded. Runs once,
// before any other highlighting.
void highlightFirstLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(penlark::cli::HighlightCode("lib.rs", "fn main() {}"));
}
BENCHMARK(highlightFirstLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

// A 40-row diff block of Go code, the language already loaded.
void highlightDiffBlock(benchmark::State& state) {
  penlark::cli::SetUseColor(true);
  std::string diff = "@@ -10,40 +10,40 @@\n";
  for (int i = 0; i < 40; ++i) {
    diff += (i % 3 == 0 ? "-" : i % 3 == 1 ? "+" : " ");
    diff += "\tif err := run(ctx, \"job\", " + std::to_string(i) + "); err != nil { return err } // retry\n";
  }
  benchmark::DoNotOptimize(penlark::cli::HighlightCode("main.go", "package main"));
  for (auto _ : state) benchmark::DoNotOptimize(penlark::cli::DiffBody(diff, "main.go", 120, 40));
}
BENCHMARK(highlightDiffBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
