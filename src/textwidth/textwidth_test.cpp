#include "textwidth/textwidth.h"

#include <gtest/gtest.h>

#include <string>

namespace penlark::textwidth {
namespace {

constexpr const char* kBold = "\x1b[1m";
constexpr const char* kReset = "\x1b[0m";

TEST(TextWidth, Table) {
  struct Case {
    const char* Name;
    std::string Text;
    int Width;
  };
  const Case cases[] = {
      {"ascii", "hello", 5},
      {"empty", "", 0},
      {"cjk", "你好世界", 8},
      {"fullwidth latin", "ＡＢ", 4},
      {"combining acute", "e\u0301te\u0301", 3},
      {"mark after a run of ascii", "abcde\u0301", 5},
      {"carriage return line feed", "ab\r\ncde", 3},
      {"hangul jamo cluster", "\u1100\u1161\u11A8", 2},
      {"zwj family", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},
      {"skin tone", "\U0001F44D\U0001F3FD", 2},
      {"flag pair", "\U0001F1EF\U0001F1F5", 2},
      {"two flags", "\U0001F1EF\U0001F1F5\U0001F1EB\U0001F1F7", 4},
      {"box drawing rule", "\u250C\u2500\u2500\u2510", 4},
      {"box drawing then combining mark", "\u2500\u0301\u2500", 2},
      {"cjk then combining mark", "\u4F60\u0301\u597D", 4},
      {"cjk then invalid byte", "\u4F60\xff", 3},
      {"heart text form", "\u2764", 1},
      {"heart with vs16", "\u2764\uFE0F", 2},
      {"escapes count nothing", std::string(kBold) + "ab" + kReset + "\x1b]8;;http://x\x07" + "c", 3},
      {"widest line", "ab\n你好世\nc", 6},
      {"control chars",
       "a\x07"
       "b",
       2},
      {"invalid utf-8 byte",
       "a\xff"
       "b",
       3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringWidth(c.Text), c.Width) << c.Name;
  }
}

TEST(TextGraphemes, ClustersStayWhole) {
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::string text = "a" + family + "e\u0301" + "\U0001F1EF\U0001F1F5\U0001F1EB\U0001F1F7";
  auto g = Graphemes(text);
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g[0], "a");
  EXPECT_EQ(g[1], family);
  EXPECT_EQ(g[2], "e\u0301");
  EXPECT_EQ(g[3], "\U0001F1EF\U0001F1F5");
  EXPECT_EQ(g[4], "\U0001F1EB\U0001F1F7");
}

TEST(TextStripAnsi, RemovesEverySequenceKind) {
  std::string in = std::string("\x1b[1;38;5;173mhi") + kReset + " \x1b]0;title\x07" + "x" +
                   "\x1b]8;;u\x1b\\" + "y" + "\x1b(B" + "z" + "\x1bP1$r\x1b\\";
  EXPECT_EQ(StripAnsi(in), "hi xyz");
  EXPECT_EQ(StripAnsi("plain 你好"), "plain 你好");
}

}  // namespace
}  // namespace penlark::textwidth
