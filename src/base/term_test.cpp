#include "base/term.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace penlark::base {
namespace {

TEST(SanitizeTerminal, MakesControlsVisible) {
  struct Case {
    std::string In;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text\twith tab\nand line feed", "plain text\twith tab\nand line feed"},
      {"caf\u00e9 \u4e2d\u6587 \U0001F600 \u00a0\u00ff", "caf\u00e9 \u4e2d\u6587 \U0001F600 \u00a0\u00ff"},
      {"\x1b[31mred\x1b[0m", "^[[31mred^[[0m"},
      {"\x1b]52;c;ZXZpbA==\x07", "^[]52;c;ZXZpbA==^G"},  // clipboard write + BEL
      {std::string("a\x00"
                   "b",
                   3),
       "a^@b"},
      {"over\rwrite\b", "over^Mwrite^H"},
      {"\x01\x1f\x7f", "^A^_^?"},
      {"\u009b31m", "<U+009B>31m"},                      // C1 CSI, encoded as UTF-8
      {"\u0080\u009f\u00a0", "<U+0080><U+009F>\u00a0"},  // C1 range bounds
      {"\x9b"
       "31m",
       "\ufffd31m"},  // a raw C1 byte is invalid UTF-8
      {"bad\xff\xfe!", "bad\ufffd\ufffd!"},
      {"\xe2\x82", "\ufffd\ufffd"},            // truncated sequence
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeTerminal(c.In), c.Want) << c.Want;
    EXPECT_EQ(NeedsTerminalSanitizing(c.In), c.In != c.Want) << c.Want;
    // The result is always safe: sanitising again changes nothing.
    EXPECT_FALSE(NeedsTerminalSanitizing(SanitizeTerminal(c.In))) << c.Want;
  }
}

}  // namespace
}  // namespace penlark::base
