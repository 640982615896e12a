/*
 * Cuts long tool output down to its two ends around a marker giving the elided and total byte
 * counts. ShortenOutput cuts a whole text at once. HeadTail keeps the two ends of a stream in
 * bounded memory and yields the same shape from Text. Both shift their cut points so that no UTF-8
 * character is split, and both share TruncationMarker.
 */
#include "tool/output.h"

#include <algorithm>

#include "base/format.h"

namespace penlark::tool {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string TruncationMarker(size_t elided, size_t total) {
  return base::Sprintf("\n\n…[truncated %d of %d bytes — rerun with narrower args to see the middle]…\n\n", elided,
                       total);
}

// The head cut moves forward and the tail cut moves backward off continuation bytes, so a
// straddling character is kept whole on one side. For example, with 32769 ASCII bytes, head is
// 16384, tail starts at 16385, and 1 byte is elided.
Shortened ShortenOutput(std::string_view text) {
  if (text.size() <= 2 * kHeadTailBytes) return {std::string(text), false, {}};
  size_t head = kHeadTailBytes;
  while (head < text.size() && isContinuation(static_cast<unsigned char>(text[head]))) ++head;
  size_t tail = text.size() - kHeadTailBytes;
  while (tail > 0 && isContinuation(static_cast<unsigned char>(text[tail]))) --tail;
  // A head that grew past the tail start (a run of continuation bytes) elides nothing.
  if (tail < head) tail = head;
  const size_t elided = tail - head;
  Shortened s;
  s.Text.reserve(head + (text.size() - tail) + 128);
  s.Text.append(text.substr(0, head));
  s.Text += TruncationMarker(elided, text.size());
  s.Text.append(text.substr(tail));
  s.Truncated = true;
  s.Notice = base::Sprintf("tool output truncated: %d of %d bytes elided", elided, text.size());
  return s;
}

void HeadTail::Write(std::string_view data) {
  total_ += data.size();
  if (head_.size() < head_max_) {
    size_t take = std::min(data.size(), head_max_ - head_.size());
    head_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
  // With tail_max_ 0, nothing past the head is kept, although total_ still counts every byte.
  if (tail_max_ == 0 || data.empty()) return;
  // A remainder at least as long as the ring replaces it wholesale with its last tail_max_ bytes,
  // and the ring restarts at index 0.
  if (data.size() >= tail_max_) {
    tail_.assign(data.substr(data.size() - tail_max_));
    tail_start_ = 0;
    return;
  }
  if (tail_.size() < tail_max_) {
    size_t take = std::min(data.size(), tail_max_ - tail_.size());
    tail_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
  // The ring is full: overwrite its oldest bytes.
  for (char c : data) {
    tail_[tail_start_] = c;
    tail_start_ = (tail_start_ + 1) % tail_max_;
  }
}

std::string HeadTail::Text() const {
  // Unrolls the ring oldest-first. When nothing was dropped, head plus tail is exactly the stream
  // and is returned without a marker.
  std::string tail = tail_.substr(tail_start_) + tail_.substr(0, tail_start_);
  if (total_ == head_.size() + tail.size()) return head_ + tail;
  // Neither end splits a character: the head ends before a cut one, the tail starts after it.
  size_t head_end = head_.size();
  size_t p = head_end;
  while (p > 0 && head_end - p < 3 && isContinuation(static_cast<unsigned char>(head_[p - 1]))) --p;
  if (p > 0) {
    const auto lead = static_cast<unsigned char>(head_[p - 1]);
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (head_end - (p - 1) < need) head_end = p - 1;
  }
  size_t tail_from = 0;
  // The tail skips up to 3 leading continuation bytes of a character cut at its start. Bytes
  // dropped at either end count as elided: with head 3, tail 2 and "ab\xC3\xA9xyz\xE2\x82\xAC",
  // the result keeps "ab" and reports 8 of 10 bytes elided.
  while (tail_from < tail.size() && tail_from < 3 && isContinuation(static_cast<unsigned char>(tail[tail_from]))) {
    ++tail_from;
  }
  const size_t kept = head_end + (tail.size() - tail_from);
  std::string out = head_.substr(0, head_end);
  out += TruncationMarker(total_ - kept, total_);
  out.append(tail, tail_from);
  return out;
}

}  // namespace penlark::tool
