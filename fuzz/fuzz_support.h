// Helpers shared by the fuzz targets: a check that stops the run with a message, and the split
// of one input into a seed for random cuts and the bytes being tested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace penlark::fuzz {

// Stops the run when an invariant does not hold, naming it (libFuzzer then saves the input).
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant violated: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

// A small deterministic generator seeded from the input, so that a saved input reproduces its run.
class Rand {
 public:
  explicit Rand(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // A value in [lo, hi].
  size_t Range(size_t lo, size_t hi) { return lo + static_cast<size_t>(Next() % (hi - lo + 1)); }

 private:
  uint64_t state_;
};

// The first two bytes seed the cuts; the rest is the text.
struct SeededInput {
  uint64_t Seed = 0;
  std::string_view Text;
};
inline SeededInput TakeSeed(const uint8_t* data, size_t size) {
  SeededInput in;
  size_t n = size < 2 ? size : 2;
  for (size_t i = 0; i < n; ++i) in.Seed = in.Seed << 8 | data[i];
  in.Text = std::string_view(reinterpret_cast<const char*>(data) + n, size - n);
  return in;
}

// text cut into pieces of 1..max_piece bytes (none empty); an empty text gives no pieces.
inline std::vector<std::string_view> RandomPieces(std::string_view text, uint64_t seed,
                                                  size_t max_piece = 16) {
  std::vector<std::string_view> out;
  Rand r(seed);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t n = r.Range(1, max_piece);
    if (n > text.size() - pos) n = text.size() - pos;
    out.push_back(text.substr(pos, n));
    pos += n;
  }
  return out;
}

// The lines of text without their line feeds (a last line without one too).
inline std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

inline bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto d = base::utf8::Decode(s);
    if (!d.Ok) return false;
    s.remove_prefix(d.Width);
  }
  return true;
}

// read(pieces) of the input whole and of the input in random pieces: the run stops (naming what)
// when the two differ; else the first is returned.
template <class Read>
auto ReadWholeAndSplit(const SeededInput& in, Read read, const char* what) {
  std::vector<std::string_view> whole;
  if (!in.Text.empty()) whole.push_back(in.Text);
  auto want = read(whole);
  Check(read(RandomPieces(in.Text, in.Seed, 24)) == want, what);
  return want;
}

}  // namespace penlark::fuzz
