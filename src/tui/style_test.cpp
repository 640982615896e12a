/*
 * Tests Style rendering, the joins and StyleRanges by comparing exact output strings, escape
 * sequences included. Rendering reads a global colour profile, so SetUp pins TrueColor and
 * TearDown puts back the previous profile. Tests that switch the profile themselves rely on that
 * restore.
 */
#include "tui/style.h"

#include <gtest/gtest.h>

#include <string>

#include "tui/text.h"

namespace penlark::tui {
namespace {

// Every styled run ends with this reset; the expected strings are built with it.
constexpr const char* kReset = "\x1b[0m";

// Styles render under the profile the application sets; the tests pin it.
class StyleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ColorProfile();
    SetColorProfile(Profile::TrueColor);
  }
  void TearDown() override { SetColorProfile(saved_); }
  Profile saved_ = Profile::NoColor;
};

TEST_F(StyleTest, LayoutTable) {
  struct Case {
    const char* Name;
    tui::Style Style;
    std::string Text;
    std::string Want;
  };
  // No style here sets a colour, so each Want has no escapes. In "rounded border", padding 1 on
  // each side makes Width(8) wrap at 6 columns. In "wide characters", 你好 takes 4 columns, so one
  // space pads it to 5.
  const Case cases[] = {
      {"plain", Style(), "hi", "hi"},
      {"lines padded to the widest", Style(), "a\nabc", "a  \nabc"},
      {"rounded border, padding, wrap at width", Style().SetBorder(RoundedBorder()).Padding(0, 1).Width(8),
       "hi there friend",
       "╭────────╮\n"
       "│ hi     │\n"
       "│ there  │\n"
       "│ friend │\n"
       "╰────────╯"},
      {"long word broken at width", Style().Width(3), "abcdefg", "abc\ndef\ng  "},
      {"right aligned", Style().Width(6).Align(kRight), "ab\nabcd", "    ab\n  abcd"},
      {"centred", Style().Width(6).Align(kCenter), "ab\nabcd", "  ab  \n abcd "},
      {"rule above and below, no sides or corners",
       Style().SetBorder(NormalBorder(), true, false, true, false).PaddingLeft(1), "x", "──\n x\n──"},
      {"left side only", Style().SetBorder(ThickBorder(), false, false, false, true), "a\nb", "┃a\n┃b"},
      {"double border", Style().SetBorder(DoubleBorder()), "x", "╔═╗\n║x║\n╚═╝"},
      {"custom border",
       Style().SetBorder(Border{"-", "-", "|", "|", "+", "+", "+", "+", "+", "+", "+", "+", "+"}), "ab",
       "+--+\n|ab|\n+--+"},
      {"padding on all sides", Style().Padding(1, 2), "x", "     \n  x  \n     "},
      {"margins", Style().Margin(1, 2).SetBorder(NormalBorder()), "x",
       "       \n  ┌─┐  \n  │x│  \n  └─┘  \n       "},
      {"max width cuts finished lines", Style().SetBorder(NormalBorder()).MaxWidth(3), "abcdef",
       "┌──\n│ab\n└──"},
      {"tabs become spaces", Style(), "\tx", "    x"},
      {"wide characters padded by columns", Style().Width(5), "你好\nab", "你好 \nab   "},
      {"inline drops line breaks", Style().Inline(), "a\nb", "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.Style.Render(c.Text), c.Want) << c.Name;
  }
}

TEST_F(StyleTest, AttributesAndColours) {
  // Under TrueColor the hex foreground becomes 38;2;R;G;B and follows the bold code in the same
  // sequence.
  Style s = Style().Bold().Foreground("#ff0000");
  EXPECT_EQ(s.Render("hi"), std::string("\x1b[1;38;2;255;0;0mhi") + kReset);
  // A 256-index colour is sent as given, not converted, when the terminal shows it.
  EXPECT_EQ(Style().Background("173").Render("x"), std::string("\x1b[48;5;173mx") + kReset);
  // The profile is read at render time, so the same style object now sends the red as a 256-colour
  // index.
  SetColorProfile(Profile::ANSI256);
  EXPECT_EQ(s.Render("hi"), std::string("\x1b[1;38;5;196mhi") + kReset);
  SetColorProfile(Profile::NoColor);
  // Without colour the other attributes stay.
  EXPECT_EQ(s.Render("hi"), std::string("\x1b[1mhi") + kReset);
  // With no colour allowed and no attributes set, the output has no escape and no reset at all.
  EXPECT_EQ(Style().Foreground("#ff0000").Render("hi"), "hi");
  // The attribute codes come out as 2;3;4;7 in one sequence.
  EXPECT_EQ(Style().Faint().Italic().Underline().Reverse().OpenSequence(), "\x1b[2;3;4;7m");
}

TEST_F(StyleTest, StyleSurvivesResetsInsideTheText) {
  std::string inner = std::string("a") + kReset + "b";
  // The reset inside the text is followed by the bold opener again, and one final reset closes the
  // output.
  EXPECT_EQ(Style().Bold().Render(inner), std::string("\x1b[1ma") + kReset + "\x1b[1mb" + kReset);
}

TEST_F(StyleTest, BorderAndBackgroundColours) {
  std::string out = Style().SetBorder(NormalBorder()).BorderForeground("#00ff00").Render("x");
  EXPECT_EQ(StripAnsi(out), "┌─┐\n│x│\n└─┘");
  auto lines = SplitLines(out);
  // Every line, including the middle one, must carry the green border colour, while the x itself
  // must not follow that colour directly.
  for (const auto& l : lines) EXPECT_NE(l.find("\x1b[38;2;0;255;0m"), std::string::npos) << l;
  EXPECT_EQ(lines[1].find("\x1b[38;2;0;255;0mx"), std::string::npos) << "the text itself is not coloured";

  // The background fills the padding and the alignment gap as well as the text.
  std::string bg = Style().Background("#000080").Width(4).Render("ab");
  EXPECT_EQ(StripAnsi(bg), "ab  ");
  // The text and the alignment gap are separate runs, each opened with the background and closed
  // with its own reset.
  EXPECT_EQ(bg, std::string("\x1b[48;2;0;0;128mab") + kReset + "\x1b[48;2;0;0;128m  " + kReset);
}

TEST_F(StyleTest, StyledTextWrapsInsideABlock) {
  // Each wrapped line carries its own styles so that the border after it stays uncoloured.
  std::string text = std::string("\x1b[31mred words here") + kReset;
  // Width 5 wraps the red text over three lines. The loop then checks that each middle line has a
  // reset before its right border glyph.
  std::string out = Style().SetBorder(NormalBorder()).Width(5).Render(text);
  EXPECT_EQ(StripAnsi(out), "┌─────┐\n│red  │\n│words│\n│here │\n└─────┘");
  for (const auto& l : SplitLines(out)) {
    auto right = l.rfind("│");
    // Top and bottom rows hold only border pieces, so they are skipped.
    if (right == std::string::npos || l.starts_with("┌") || l.starts_with("└")) continue;
    EXPECT_NE(l.rfind(kReset, right), std::string::npos) << "styles closed before the border: " << l;
  }
}

TEST_F(StyleTest, Joins) {
  struct Case {
    const char* Name;
    std::string Got;
    std::string Want;
  };
  // In "horizontal centre" the one-line block sits on the middle of three rows, because lround(2 *
  // 0.5) = 1.
  const Case cases[] = {
      {"horizontal top", JoinHorizontal(kTop, {"a\nb\nc", "xx"}), "axx\nb  \nc  "},
      {"horizontal bottom", JoinHorizontal(kBottom, {"a\nb\nc", "xx"}), "a  \nb  \ncxx"},
      {"horizontal centre", JoinHorizontal(kCenter, {"a\nb\nc", "xx"}), "a  \nbxx\nc  "},
      {"horizontal pads ragged lines", JoinHorizontal(kTop, {"a\nbbb", "|\n|"}), "a  |\nbbb|"},
      {"horizontal with wide chars", JoinHorizontal(kTop, {"你\nab c", "|\n|"}), "你  |\nab c|"},
      {"vertical left", JoinVertical(kLeft, {"abc", "x"}), "abc\nx  "},
      {"vertical right", JoinVertical(kRight, {"abc", "x"}), "abc\n  x"},
      {"vertical centre", JoinVertical(kCenter, {"abc", "x"}), "abc\n x "},
      {"one block unchanged", JoinVertical(kCenter, {"a\nbcd"}), "a\nbcd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.Got, c.Want) << c.Name;
  }
  // Joining rendered boxes keeps them aligned.
  std::string box = Style().SetBorder(RoundedBorder()).Render("x");
  // The one-column spacer block is padded with spaces on the two lower rows, so the three-row
  // boxes stay aligned.
  EXPECT_EQ(JoinHorizontal(kTop, {box, " ", box}), "╭─╮ ╭─╮\n│x│ │x│\n╰─╯ ╰─╯");
}

TEST_F(StyleTest, StyleRangesOverTextWithResets) {
  const std::string rev = "\x1b[7m";
  const std::string red = "\x1b[31m";
  Style selection = Style().Reverse();
  struct Case {
    const char* Name;
    std::string Line;
    std::vector<Range> Ranges;
    std::string Want;
  };
  // Each Want shows the order: the opener before the first covered column, then after the last one
  // a reset followed by the text's own styles reopened.
  const Case cases[] = {
      {"plain text", "abcdef", {{1, 3, selection}}, "a" + rev + "bc" + kReset + "def"},
      {"re-applied after the text's own styles and reset",
       "ab" + red + "cd" + kReset + "ef",
       {{1, 5, selection}},
       "a" + rev + "b" + red + rev + "cd" + kReset + rev + "e" + kReset + "f"},
      {"text's own style restored after the range",
       red + "abcd",
       {{1, 2, selection}},
       red + "a" + rev + "b" + kReset + red + "cd"},
      {"wide characters by columns", "你好吗", {{2, 4, selection}}, "你" + rev + "好" + kReset + "吗"},
      {"two ranges",
       "abcd",
       {{0, 1, selection}, {2, 3, Style().Bold()}},
       rev + "a" + kReset + "b" + "\x1b[1m" + "c" + kReset + "d"},
      {"range past the end", "ab", {{1, 9, selection}}, "a" + rev + "b" + kReset},
      {"no ranges", red + "ab", {}, red + "ab"},
  };
  for (const auto& c : cases) {
    std::string got = StyleRanges(c.Line, c.Ranges);
    EXPECT_EQ(got, c.Want) << c.Name;
    // Stripping escapes must give back the original visible text, so StyleRanges only adds
    // escapes.
    EXPECT_EQ(StripAnsi(got), StripAnsi(c.Line)) << c.Name;
  }
}

}  // namespace
}  // namespace penlark::tui
