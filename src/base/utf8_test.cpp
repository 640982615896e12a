#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace penlark::base::utf8 {
namespace {

TEST(Utf8, AppendRuneEncodesEachLengthAndReplacesInvalidRunes) {
  struct Case {
    char32_t Rune;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0x4E2D, "\xe4\xb8\xad"},
      {0xD7FF, "\xed\x9f\xbf"},
      {0xE000, "\xee\x80\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      // Not Unicode scalar values: written as U+FFFD, never as ill-formed bytes.
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string out = "x";  // appends, keeping what is there
    AppendRune(out, c.Rune);
    EXPECT_EQ(out, "x" + c.Want) << std::hex << static_cast<unsigned>(c.Rune);
    // What is written decodes back to the rune (or to U+FFFD for an invalid one).
    const auto d = Decode(c.Want);
    EXPECT_TRUE(d.Ok);
    EXPECT_EQ(d.Width, c.Want.size());
    EXPECT_EQ(d.Rune, ValidRune(c.Rune) ? c.Rune : kRuneError);
  }
}

TEST(Utf8, DecodeRejectsIllFormedSequencesOneByteAtATime) {
  for (std::string bad :
       {"\x80", "\xbf", "\xc0\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf",
        "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\xe4\xb8", "\xe4\x41\xad"}) {
    const auto d = Decode(bad);
    EXPECT_FALSE(d.Ok) << bad;
    EXPECT_EQ(d.Width, 1u) << bad;
    EXPECT_EQ(d.Rune, kRuneError) << bad;
  }
  EXPECT_EQ(RuneCount("a\xe4\xb8\xad\xff\xf0\x9f\x98\x80"), 4u);
}

}  // namespace
}  // namespace penlark::base::utf8
