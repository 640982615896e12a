// The terminal UI runtime's hot paths: drawing a frame in which one line changed, and decoding
// terminal input.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tui/input.h"
#include "tui/renderer.h"

namespace {

using namespace penlark::tui;

// A 200x60 styled frame; line `changed` carries the given marker.
std::string MakeFrame(int changed, char marker) {
  // Each of the 60 rows is a grey row number, a reset and a space, then 180 bold copies of one
  // letter, so no row is wider than 183 columns of the 200; rows are joined by line feeds, with
  // none after the last.
  std::string f;
  for (int row = 0; row < 60; ++row) {
    if (row > 0) f += '\n';
    f += "\x1b[38;5;245m";
    f += std::to_string(row);
    f += "\x1b[0m ";
    // The letter cycles with the row: row 0 is 'a', row 27 is 'b'.
    std::string text(180, 'a' + row % 26);
    if (row == changed) text[90] = marker;
    f += "\x1b[1m" + text + "\x1b[0m";
  }
  return f;
}

void BM_RenderOneLineChanged(benchmark::State& state) {
  Renderer r(200, 60);
  const std::string a = MakeFrame(30, 'X');
  const std::string b = MakeFrame(30, 'Y');
  // Rendering frame a once before the loop means every timed render is compared with a previous
  // frame.
  r.Render(Frame(a, Cursor{0, 59}));
  size_t bytes = 0;
  size_t frames = 0;
  bool flip = false;
  for (auto _ : state) {
    // The first iteration draws b after a, then they alternate, so each frame differs from the
    // last only at column 90 of row 30.
    std::string out = r.Render(Frame(flip ? a : b, Cursor{0, 59}));
    flip = !flip;
    bytes += out.size();
    ++frames;
    benchmark::DoNotOptimize(out);
  }
  // The average bytes written per frame, to compare with BM_RenderFullRepaint's figure.
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
}
BENCHMARK(BM_RenderOneLineChanged);

void BM_RenderFullRepaint(benchmark::State& state) {
  Renderer r(200, 60);
  const std::string a = MakeFrame(30, 'X');
  size_t bytes = 0;
  size_t frames = 0;
  for (auto _ : state) {
    r.Repaint();
    // The same frame a is rendered every time, so the output size here, set against
    // BM_RenderOneLineChanged's, shows what calling Repaint adds.
    std::string out = r.Render(Frame(a, Cursor{0, 59}));
    bytes += out.size();
    ++frames;
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
}
BENCHMARK(BM_RenderFullRepaint);

// About 1 MB of what a terminal sends: typed ASCII and UTF-8, cursor keys, kitty keys, SGR mouse
// motion and wheel, and bracketed pastes.
std::string MixedInput() {
  const std::vector<std::string> pieces = {
      "hello world ",
      "héllo wörld 你好 ",
      "\x1b[A",
      "\x1b[1;5C",
      "\x1b[13;2u",
      "\x1b[118;6u",
      "\r",
      "\x1b[<35;120;40M",
      "\x1b[<64;10;10M",
      "\x1b[<0;5;3M\x1b[<0;5;3m",
      "\x7f",
      "\x1b[200~pasted text\nwith two lines and some more words to make it longer\x1b[201~",
  };
  std::string s;
  size_t i = 0;
  while (s.size() < (1u << 20)) s += pieces[i++ % pieces.size()];
  return s;
}

void BM_DecodeMixedInput(benchmark::State& state) {
  const std::string input = MixedInput();
  size_t msgs = 0;
  for (auto _ : state) {
    // A fresh decoder and vector each iteration keep leftover state out of the next pass;
    // reserving 262,144 messages keeps most vector growth out of the timing.
    InputDecoder d;
    std::vector<Msg> out;
    out.reserve(1 << 18);
    for (size_t off = 0; off < input.size(); off += 4096) {
      // 4096-byte slices can cut an escape sequence, a UTF-8 character or a paste across two Feed
      // calls.
      d.Feed(std::string_view(input).substr(off, 4096), out);
    }
    msgs = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  state.counters["messages"] = static_cast<double>(msgs);
}
BENCHMARK(BM_DecodeMixedInput)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
