// Wrapping a large styled transcript: about 1 MB of prose with colour and bold spans, some
// East-Asian text and emoji, in paragraphs, wrapped to 100 columns.
#include <benchmark/benchmark.h>

#include <string>

#include "tui/text.h"

namespace {

std::string styledText(size_t bytes) {
  // Twenty-two words mixing ASCII, CJK, an emoji with a variation selector and accented Latin.
  static const char* words[] = {"the",  "lantern",      "swung",     "over",      "harbour", "while",
                                "Mara", "counted",      "ships",     "that",      "never",   "came",
                                "back", "from",         "northern",  "fog",       "港口",    "灯笼",
                                "雾",   "\u2764\uFE0F", "caf\u00e9", "na\u0131ve"};
  std::string out;
  // The extra 256 bytes leave room for the last word's overshoot past the target size.
  out.reserve(bytes + 256);
  size_t i = 0, in_paragraph = 0;
  while (out.size() < bytes) {
    // Picks words out of order: i=0 gives index 0 ("the"), i=1 gives 7 ("counted"), i=4 gives 29 %
    // 22 = 7 again.
    const char* w = words[(i * 7 + i / 3) % (sizeof words / sizeof words[0])];
    // Every 23 words, position 3 gets a 24-bit colour and reset, and position 11 a bold pair
    // closed by normal intensity, so spans open and close inside lines.
    switch (i % 23) {
      case 3:
        out += "\x1b[38;2;217;119;87m";
        out += w;
        out += "\x1b[0m";
        break;
      case 11:
        out += "\x1b[1m";
        out += w;
        out += " ";
        out += w;
        out += "\x1b[22m";
        break;
      default:
        out += w;
    }
    ++i;
    // in_paragraph already counts this word, so a paragraph ends after 61 to 100 words, depending
    // on i.
    if (++in_paragraph > 60 + i % 40) {
      out += "\n\n";
      in_paragraph = 0;
    } else {
      out += ' ';
    }
  }
  return out;
}

void BM_WordWrapStyled1MB(benchmark::State& state) {
  // 1,048,576 bytes, built once outside the timed loop.
  const std::string text = styledText(1 << 20);
  for (auto _ : state) {
    std::string wrapped = penlark::tui::WordWrap(text, 100);
    benchmark::DoNotOptimize(wrapped);
  }
  // Bytes per iteration times iterations, so the report shows throughput over the input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_WordWrapStyled1MB)->Unit(benchmark::kMillisecond);

void BM_HardWrapStyled1MB(benchmark::State& state) {
  const std::string text = styledText(1 << 20);
  for (auto _ : state) {
    std::string wrapped = penlark::tui::HardWrap(text, 100);
    benchmark::DoNotOptimize(wrapped);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_HardWrapStyled1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
