/*
 * Checks the display-width helpers against worked cases: a table of texts and the StringWidth each
 * should give, the clusters Graphemes cuts a mixed emoji text into, StripAnsi over each kind of
 * escape sequence, and ExpandTabs both in one call and with the column carried across every cut of
 * a text written in two pieces.
 */
#include "textwidth/textwidth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // Each case carries its name into the failure message, so a failing row names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(StringWidth(c.Text), c.Width) << c.Name;
  }
}

TEST(TextGraphemes, ClustersStayWhole) {
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  // Five clusters: 'a', the ZWJ family as one piece, 'e' with its combining acute, and the four
  // regional indicators split into two flags of two each.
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
  // One sequence of each kind: a CSI ending in 'm', an OSC ended by BEL, an OSC ended by ESC \,
  // the ESC ( B sequence with one intermediate byte, and a DCS ended by ESC \; only the text
  // between them remains.
  std::string in = std::string("\x1b[1;38;5;173mhi") + kReset + " \x1b]0;title\x07" + "x" +
                   "\x1b]8;;u\x1b\\" + "y" + "\x1b(B" + "z" + "\x1bP1$r\x1b\\";
  EXPECT_EQ(StripAnsi(in), "hi xyz");
  EXPECT_EQ(StripAnsi("plain 你好"), "plain 你好");
}

TEST(TextExpandTabs, BlanksToTheNextStop) {
  struct Case {
    std::string In;
    int Stop;
    std::string Want;
  };
  // For "ab\tc\t" with stop 4: "ab" reaches column 2, the tab adds 2 blanks to 4, 'c' reaches 5
  // and the tab adds 3 blanks to 8.
  for (const auto& c : std::vector<Case>{
           {"ab\tc\t", 4, "ab  c   "},
           {"ab\tc", 8, "ab      c"},
           {"\t", 8, "        "},
           {"漢\tx", 4, "漢  x"},                              // a wide character takes two columns
           {"a\n\tb", 4, "a\n    b"},                          // a line feed starts the count again
           {"\x1b[1mab\x1b[0m\tc", 4, "\x1b[1mab\x1b[0m  c"},  // escapes take no column
           {"a\tb", 0, "a b"},                                 // a stop below 1 counts as 1
           {"no tabs", 8, "no tabs"},
       }) {
    EXPECT_EQ(ExpandTabs(c.In, c.Stop), c.Want) << c.In;
  }
  // Written in two pieces, the column carried from the first: the stops are the same.
  const std::string text = "item\t1\tsix\n\tindented\tand 漢字\tend";
  const std::string whole = ExpandTabs(text, kTerminalTabStop);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    // A cut inside a multi-byte character is skipped, so each piece is valid UTF-8; cuts at 0 and
    // at the end give one empty piece.
    if (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) continue;
    int col = 0;
    std::string pieces = ExpandTabs(text.substr(0, cut), kTerminalTabStop, col);
    pieces += ExpandTabs(text.substr(cut), kTerminalTabStop, col);
    EXPECT_EQ(pieces, whole) << "cut at " << cut;
    // The column carried out equals the width of the last line of the whole result, since the
    // count restarts after each line feed.
    EXPECT_EQ(col, StringWidth(whole.substr(whole.rfind('\n') + 1)));
  }
}

}  // namespace
}  // namespace penlark::textwidth
