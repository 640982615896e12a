/*
 * Checks HeadTail against expected texts, writing each case in chunks of 1, 2, 7 and 1000 bytes.
 * Every fill path (head only, ring append, ring wrap, wholesale replace) must therefore give the
 * same text. It also checks that 16384-byte ends match ShortenOutput exactly.
 */
#include "tool/output.h"

#include <gtest/gtest.h>

namespace penlark::tool {
namespace {

// Writes text into a HeadTail in chunks of `step` bytes.
std::string keep(std::string_view text, size_t head, size_t tail, size_t step) {
  HeadTail h(head, tail);
  for (size_t i = 0; i < text.size(); i += step) h.Write(text.substr(i, step));
  EXPECT_EQ(h.Total(), text.size());
  return h.Text();
}

TEST(HeadTailTest, KeepsBothEndsWithTheTrueCounts) {
  std::string digits;
  for (int i = 0; i < 100; ++i) digits += static_cast<char>('0' + i % 10);
  struct Case {
    std::string Text;
    size_t Head, Tail;
    std::string Want;
  };
  // "abcdefgh" fits 4+4 exactly, so no marker appears. The digits with ends 5 and 3 elide 100−8=92
  // bytes. In the last case, the head's partial euro sign is dropped entirely, leaving 4 kept and
  // 5 of 9 elided.
  const Case cases[] = {
      {"", 4, 4, ""},
      {"abcdefgh", 4, 4, "abcdefgh"},
      {"abcdefghi", 4, 4, "abcd" + TruncationMarker(1, 9) + "fghi"},
      {digits, 5, 3, "01234" + TruncationMarker(92, 100) + "789"},
      {digits, 0, 3, TruncationMarker(97, 100) + "789"},
      // A character cut at either end is left out whole and counted as elided.
      {"ab\xC3\xA9xyz\xE2\x82\xAC", 3, 2, "ab" + TruncationMarker(8, 10)},
      {"ab\xC3\xA9xyz\xE2\x82\xAC", 4, 3, "ab\xC3\xA9" + TruncationMarker(3, 10) + "\xE2\x82\xAC"},
      {"\xE2\x82\xAC-x-\xE2\x82\xAC", 2, 4, TruncationMarker(5, 9) + "-\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{2}, size_t{7}, size_t{1000}}) {
      EXPECT_EQ(keep(c.Text, c.Head, c.Tail, step), c.Want) << c.Text << " step " << step;
    }
  }
}

TEST(HeadTailTest, MarkerMatchesTheShortenedForm) {
  // All ASCII, so neither cut moves; 'A' and 'Z' mark the two ends.
  std::string big(3 * kHeadTailBytes, 'x');
  big[0] = 'A';
  big.back() = 'Z';
  HeadTail h(kHeadTailBytes, kHeadTailBytes);
  h.Write(big);
  EXPECT_EQ(h.Text(), ShortenOutput(big).Text);
}

}  // namespace
}  // namespace penlark::tool
