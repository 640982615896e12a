// Long tool output as the model sees it: the first and last bytes around a marker that says how
// much was left out, either cut from a whole text or kept that way while a stream is written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace penlark::tool {

// The bytes kept at each end of a shortened output.
inline constexpr size_t kHeadTailBytes = 16384;

// An output text as it goes to the model.
struct Shortened {
  std::string Text{};
  bool Truncated = false;
  std::string Notice{};  // "tool output truncated: …" when Truncated
};

// Passes texts of at most 32768 bytes unchanged; cuts longer ones to their first and last 16384
// bytes (moved to UTF-8 character boundaries) around a marker that says how much was elided.
Shortened ShortenOutput(std::string_view text);

// The marker that stands for the elided middle of a text of `total` bytes.
std::string TruncationMarker(size_t elided, size_t total);

// Keeps the first `head` and the last `tail` bytes of everything written, and the true total,
// so a stream of any length costs at most head+tail bytes.
class HeadTail {
 public:
  HeadTail(size_t head, size_t tail) : head_max_(head), tail_max_(tail) {}

  void Write(std::string_view data);
  size_t Total() const { return total_; }
  // Everything written when it fit; else the head and the tail (on UTF-8 character boundaries)
  // around TruncationMarker with the true counts.
  std::string Text() const;

 private:
  size_t head_max_, tail_max_;
  size_t total_ = 0;
  std::string head_;
  std::string tail_;  // a ring of the latest tail_max_ bytes once full
  size_t tail_start_ = 0;
};

}  // namespace penlark::tool
