/*
 * Table tests of SgrState, Truncate, Cut, WordWrap and HardWrap, each case named so a failure says
 * which one. Two property checks follow: wrapping loses no visible character at a range of widths,
 * and no line overflows unless it is a lone wide cluster.
 */
#include "tui/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace penlark::tui {
namespace {

constexpr const char* kBold = "\x1b[1m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kReset = "\x1b[0m";

// Each case feeds its escapes to a fresh SgrState and checks both Open() and Active().
TEST(TextSgrState, TracksOpenAttributes) {
  struct Case {
    const char* Name;
    std::vector<std::string> Escapes;
    std::string Open;
  };
  const Case cases[] = {
      {"attributes gathered into one sequence", {kBold, kRed}, "\x1b[1;31m"},
      {"other sequences ignored", {kBold, "\x1b[2J", "\x1b]0;t\x07"}, "\x1b[1m"},
      {"reset clears", {kBold, kRed, "\x1b[m"}, ""},
      {"reset then set in one sequence", {kRed, "\x1b[0;4m"}, "\x1b[4m"},
      {"colour index 0 is not a reset", {"\x1b[38;5;0m"}, "\x1b[38;5;0m"},
      {"later colour replaces earlier",
       {kRed, "\x1b[38;2;1;2;3m", "\x1b[48;5;4m"},
       "\x1b[38;2;1;2;3;48;5;4m"},
      {"attribute turned off", {"\x1b[1;3;7m", "\x1b[22;27m"}, "\x1b[3m"},
      {"default colours", {"\x1b[31;42m", "\x1b[39m"}, "\x1b[42m"},
      {"colon forms", {"\x1b[4:3m", "\x1b[38:2::9:9:9m"}, "\x1b[4:3;38:2::9:9:9m"},
  };
  for (const auto& c : cases) {
    SgrState st;
    for (const auto& e : c.Escapes) st.Apply(e);
    EXPECT_EQ(st.Open(), c.Open) << c.Name;
    EXPECT_EQ(st.Active(), !c.Open.empty()) << c.Name;
  }
  // However many colour changes a text makes, re-opening stays one short sequence.
  SgrState st;
  // Only the last colour survives: i ends at 9999, and 9999 % 256 is 15, so Open() is
  // "\x1b[38;5;15m" however many changes came before.
  for (int i = 0; i < 10000; ++i) st.Apply("\x1b[38;5;" + std::to_string(i % 256) + "m");
  EXPECT_EQ(st.Open(), "\x1b[38;5;15m");
}

// In "tail wider than width", the tail ".." is cut to "." and leaves no room for text. In the
// zero-width case the budget is 0, so nothing of "abc" remains.
TEST(TextTruncate, Table) {
  struct Case {
    const char* Name;
    std::string Text;
    int Width;
    std::string Tail;
    std::string Want;
  };
  const Case cases[] = {
      {"fits", "hello", 5, "…", "hello"},
      {"cut with tail", "hello world", 6, "…", "hello…"},
      {"no tail", "hello world", 5, "", "hello"},
      {"wide char not split", "ab你好", 5, "", "ab你"},
      {"wide char before tail", "ab你好", 4, "…", "ab…"},
      {"zwj emoji kept whole or dropped", "a\U0001F468\u200D\U0001F469b", 2, "", "a"},
      {"style closed after tail", std::string(kBold) + "hello world" + kReset, 4, "…",
       std::string(kBold) + "hel…" + kReset},
      {"each line alone", "abcdef\nab\nabcdef", 3, "", "abc\nab\nabc"},
      {"tail wider than width", "abcdef", 1, "..", "."},
      {"zero width", "abc", 0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Truncate(c.Text, c.Width, c.Tail), c.Want) << c.Name;
  }
}

TEST(TextCut, Table) {
  struct Case {
    const char* Name;
    std::string Line;
    int Left, Right;
    std::string Want;
  };
  // Columns: "abc" 0–2 red, "def" 3–5 red and bold, then a reset, "ghi" 6–8 plain.
  const std::string styled = std::string(kRed) + "abc" + kBold + "def" + kReset + "ghi";
  // "styles before left reopened" expects bold before red because rebuild writes flags ahead of
  // colours, not in arrival order.
  const Case cases[] = {
      {"plain middle", "abcdefghi", 2, 5, "cde"},
      {"past the end", "abc", 1, 10, "bc"},
      {"empty range", "abc", 2, 2, ""},
      {"styles before left reopened", styled, 4, 6, std::string("\x1b[1;31m") + "ef" + kReset},
      {"reset inside range", styled, 5, 7, std::string("\x1b[1;31m") + "f" + kReset + "g"},
      {"wide straddling left edge", "a你b", 2, 4, " b"},
      {"wide straddling right edge", "a你b", 0, 2, "a "},
      {"wide inside", "a你b", 1, 3, "你"},
      {"combining mark stays with base", "xe\u0301y", 1, 2, "e\u0301"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cut(c.Line, c.Left, c.Right), c.Want) << c.Name;
  }
}

TEST(TextWrap, WordWrapTable) {
  struct Case {
    const char* Name;
    std::string Text;
    int Width;
    std::string Want;
  };
  // "zwj cluster never split" at width 3: "ab" takes 2 columns, and the two-column family cluster
  // would reach 4, so it starts the next line together with "c", and "d" wraps again.
  const Case cases[] = {
      {"fits", "hello world", 20, "hello world"},
      {"breaks between words", "hello big world", 9, "hello big\nworld"},
      {"spaces at the break dropped", "aaa   bbb", 4, "aaa\nbbb"},
      {"long word broken", "abcdefghij xy", 4, "abcd\nefgh\nij\nxy"},
      {"existing newlines kept", "ab\n\ncd", 10, "ab\n\ncd"},
      {"leading indentation kept", "  ab cd", 5, "  ab\ncd"},
      {"cjk hard broken by columns", "你好世界", 5, "你好\n世界"},
      {"zwj cluster never split", "ab\U0001F468\u200D\U0001F469cd", 3, "ab\n\U0001F468\u200D\U0001F469c\nd"},
      {"cluster wider than width gets own line", "a你b", 1, "a\n你\nb"},
      {"non-positive width", "a b", 0, "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WordWrap(c.Text, c.Width), c.Want) << c.Name;
  }
}

TEST(TextWrap, StylesReopenedAfterEachBreak) {
  std::string in = std::string(kRed) + "one two " + kBold + "three four" + kReset + " five";
  // Width 9 puts "one two" on the first line. "three" starts the second line with red re-opened
  // and its own bold escape. The third line re-opens both as one sequence, and " five" still fits
  // after "four".
  std::string got = WordWrap(in, 9);
  std::string want = std::string(kRed) + "one two" + kReset + "\n" +  //
                     kRed + kBold + "three" + kReset + "\n" +         //
                     "\x1b[1;31m" + "four" + kReset + " five";
  EXPECT_EQ(got, want);
  // Every line stands alone: its visible text is right and its styles are closed.
  auto lines = SplitLines(got);
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with(kReset)) << i;
    EXPECT_LE(StringWidth(lines[i]), 9);
  }
}

TEST(TextWrap, NothingVisibleIsLostAndNoLineOverflows) {
  const std::string text = std::string(kRed) + "The lantern 灯笼 swung" + kReset +
                           " over the harbour while " + kBold +
                           "Mara counted \u2764\uFE0F ships\U0001F1EF\U0001F1F5 caf\u00e9" + kReset +
                           " averyveryverylongwordwithoutanyspaceatall and 港口的雾 rolled in";
  // Spaces and line feeds are removed before comparing because wrapping drops spaces at breaks and
  // adds line feeds.
  auto no_spaces = [](std::string s) {
    std::erase(s, ' ');
    std::erase(s, '\n');
    return s;
  };
  // Width 1 forces the two-column CJK and emoji clusters onto lines of their own, which the width
  // check below exempts.
  for (int width : {1, 2, 7, 13, 30, 200}) {
    for (bool words : {true, false}) {
      std::string wrapped = words ? WordWrap(text, width) : HardWrap(text, width);
      EXPECT_EQ(no_spaces(StripAnsi(wrapped)), no_spaces(StripAnsi(text))) << width;
      for (const auto& line : SplitLines(wrapped)) {
        // Only a lone cluster wider than the width may stick out.
        if (Graphemes(StripAnsi(line)).size() > 1) {
          EXPECT_LE(StringWidth(line), width) << width << ": " << line;
        }
      }
    }
  }
}

TEST(TextWrap, HardWrapIgnoresWordsButNotClusters) {
  // The space is an ordinary cluster here: "o wo" fills four columns.
  EXPECT_EQ(HardWrap("hello world", 4), "hell\no wo\nrld");
  EXPECT_EQ(HardWrap("a你好", 2), "a\n你\n好");
  // e plus a combining acute is one cluster of width 1, so two fit per line of width 2.
  EXPECT_EQ(HardWrap("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301\ne\u0301");
  std::string styled = std::string(kBold) + "abcdef";
  // The open bold is closed before the break and re-opened on the next line.
  EXPECT_EQ(HardWrap(styled, 3), std::string(kBold) + "abc" + kReset + "\n" + kBold + "def");
}

}  // namespace
}  // namespace penlark::tui
