/*
 * Tests for the chat screen pieces and the column-fitting helpers they use: cutting text at the
 * end and in the middle by display width, tool cards and their dot colours, the transcript window
 * with its scrollbar and selection, selected-text extraction and transcript wrapping. Colour is
 * off by default so outputs compare as plain strings; tests that check colours turn it on and read
 * attributes back from a headless terminal, under the graphite palette the fixture sets.
 */
#include "cli/render/view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "tests/support/headless_terminal.h"
#include "textwidth/textwidth.h"
#include "tui/color.h"
#include "tui/text.h"

namespace penlark::cli {
namespace {

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUseColor(false);
    SetThemeStyle("graphite");
  }
  // Colour is switched off again because some tests turn it on.
  void TearDown() override { SetUseColor(false); }
};

TEST_F(ViewTest, WidthCutters) {
  struct Case {
    std::string Text;
    int Width;
    std::string End, Middle;
  };
  // Wide characters count two columns: at width 5 "漢字漢字" keeps two of them plus the one-column
  // "…", at width 3 only one; width 0 leaves the text uncut.
  const Case cases[] = {
      {"abcdef", 4, "abc…", "a…ef"},
      {"abcdef", 1, "…", "…"},
      {"abcdef", 0, "abcdef", "abcdef"},
      {"abcdef", 6, "abcdef", "abcdef"},
      {"abcdefghijklmnop", 10, "abcdefghi…", "abcd…lmnop"},
      {"漢字漢字", 5, "漢字…", "漢…字"},
      {"漢字漢字", 3, "漢…", "漢…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompactEnd(c.Text, c.Width), c.End) << c.Text << " " << c.Width;
    EXPECT_EQ(CompactMiddle(c.Text, c.Width), c.Middle) << c.Text << " " << c.Width;
    if (c.Width > 0) {
      EXPECT_LE(VisibleWidth(CompactEnd(c.Text, c.Width)), c.Width);
    }
  }
  EXPECT_EQ(TakeLeftWidth("漢字a", 3), "漢");
  EXPECT_EQ(TakeRightWidth("a漢字", 3), "字");
  EXPECT_EQ(OneLineText("  a\n\tb   c \n"), "a b c");
  // The tab shows as spaces before the cut, and ClampPlain keeps one character even at width 0.
  EXPECT_EQ(ClampPlain("ab\tcdef", 5), "ab  c");
  EXPECT_EQ(ClampPlain("漢字漢", 5), "漢字");
  EXPECT_EQ(ClampPlain("abc", 0), "a");
  EXPECT_EQ(ViewCompactPath("a/very/long/path/to/file.txt", 0), "…");
  EXPECT_EQ(ViewProtectLines("abcdef\nxy", 4), "abc…\nxy");
  EXPECT_EQ(ViewPadWidth("漢字", 3), 4);
  EXPECT_EQ(ViewMore(0, "files"), "");
  EXPECT_EQ(ViewMore(3, "files"), "  +3 more files");
  EXPECT_EQ(ViewBodyPreview("a\nb\nc\n", 2), (std::pair<std::string, int>{"a\nb", 1}));
  EXPECT_EQ(ViewBodyPreview("a\nb\n", 0), (std::pair<std::string, int>{"a\nb", 0}));
  EXPECT_EQ(ViewBodyPreview("\n\n", 2), (std::pair<std::string, int>{"", 0}));
}

TEST_F(ViewTest, ToolCards) {
  struct Case {
    std::string Name, Args;
    int Width;
    std::string Want;
  };
  // Unparsable arguments drop the parentheses, non-string job ids are skipped, an MCP tool shows
  // only its own part, a float id is truncated, a boolean command is hidden, and escape bytes
  // appear in caret form instead of reaching the terminal.
  const Case cases[] = {
      {"read_file", R"({"path":"notes/plot.md"})", 80, "  ● Read(notes/plot.md)"},
      {"read_file", "not json", 80, "  ● Read"},
      {"wait", R"({"job_ids":["a",3,"b"]})", 80, "  ● Wait(a, b)"},
      {"mcp__srv__lookup", R"({"path":"x"})", 80, "  ● lookup"},
      {"bash_output", R"({"job_id":12.7})", 80, "  ● Output(12)"},
      {"bash", R"({"command":"  ls  "})", 80, "  ● Bash(ls)"},
      {"bash", R"({"command":true})", 80, "  ● Bash"},
      {"unknown_tool", R"({"":"x"})", 80, "  ● unknown_tool(x)"},
      {"bash", R"({"command":"echo \u001b]52;c;aGk=\u0007 \u001b[2J"})", 80,
       "  ● Bash(echo ^[]52;c;aGk=^G ^[[2J)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolCard(c.Name, c.Args, c.Width), c.Want) << c.Name << c.Args;
  // Width 40 with "Bash" leaves 30 columns for the command.
  const std::string card = ToolCard("bash", R"({"command":")" + std::string(50, 'x') + "\"}", 40);
  EXPECT_EQ(card, "  ● Bash(" + std::string(30, 'x') + ")");
  // The card fills the width exactly: 9 columns of "  ● Bash(", 30 of command and the closing
  // parenthesis.
  EXPECT_EQ(VisibleWidth(card), 40);
  EXPECT_EQ(ConnectorBlock({"a", "b", "c"}), "  ⎿  a\n     b\n     c");
  EXPECT_EQ(ConnectorBlock({}), "");
}

TEST_F(ViewTest, ToolDotColours) {
  SetUseColor(true);
  tui::SetColorProfile(tui::Profile::ANSI256);
  // Dot indices per kind in graphite: read, write (success), exec (warn), proc, and the accent for
  // an MCP tool and for task.
  const std::pair<const char*, int> cases[] = {
      {"read_file", 80},   {"write_file", 108}, {"bash", 179},
      {"kill_shell", 176}, {"mcp__a__b", 173},  {"task", 173},
  };
  for (const auto& [name, index] : cases) {
    testsupport::HeadlessTerminal term(40, 2);
    term.WriteLines(ToolCard(name, R"({"path":"p"})", 40));
    // Column 2 is the dot and column 4 the first letter of the bold name.
    EXPECT_EQ(term.Attrs(0, 2).FgIndex, index) << name;
    EXPECT_TRUE(term.Attrs(0, 4).Bold) << name;
  }
}

TEST_F(ViewTest, TranscriptWindowAndScrollbar) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) lines.push_back(PadRight("line " + std::to_string(i), 10));
  // 100 lines in a 10-row window at offset 45: thumb length max(10 * 10 / 100, 1) = 1, start 9 *
  // 45 / 90 = 4, so only row 4 shows the thumb.
  TranscriptWindow w{&lines, 10, 10, 45, {}};
  const std::string out = RenderTranscript(w);
  const auto rows = tui::SplitLines(out);
  ASSERT_EQ(rows.size(), 10U);
  EXPECT_EQ(rows[0], "line 45   │");
  EXPECT_EQ(rows[4], "line 49   █");  // thumb length 1 at row 4
  EXPECT_EQ(rows[5], "line 50   │");

  std::vector<std::string> few(lines.begin(), lines.begin() + 8);
  // Eight lines in ten rows: nothing to scroll, so the scrollbar column is blank and the last two
  // rows are eleven spaces, ten for the window and one for the column.
  TranscriptWindow w2{&few, 10, 10, 0, {}};
  const auto rows2 = tui::SplitLines(RenderTranscript(w2));
  ASSERT_EQ(rows2.size(), 10U);
  for (const auto& r : rows2) EXPECT_EQ(r.back(), ' ');
  EXPECT_EQ(rows2[9], std::string(11, ' '));
  // A window of height 0 renders nothing.
  EXPECT_EQ(RenderTranscript(TranscriptWindow{&few, 10, 0, 0, {}}), "");
}

TEST_F(ViewTest, SelectionBothDirections) {
  SetUseColor(true);
  std::vector<std::string> lines = {"alpha one ", "beta two  ", "gamma     "};
  // The same range dragged forward and backward; normalisation must make both render identically.
  Selection fwd{true, {0, 6}, {2, 3}};
  Selection back{true, {2, 3}, {0, 6}};
  TranscriptWindow a{&lines, 10, 3, 0, fwd};
  TranscriptWindow b{&lines, 10, 3, 0, back};
  EXPECT_EQ(RenderTranscript(a), RenderTranscript(b));
  testsupport::HeadlessTerminal term(12, 3);
  term.WriteLines(RenderTranscript(a));
  // Reverse video starts at column 6 of the first line, covers the whole middle line and stops
  // before column 3 of the last, the end being exclusive.
  EXPECT_FALSE(term.Attrs(0, 5).Reverse);
  EXPECT_TRUE(term.Attrs(0, 6).Reverse);
  EXPECT_TRUE(term.Attrs(1, 0).Reverse);
  EXPECT_TRUE(term.Attrs(2, 2).Reverse);
  EXPECT_FALSE(term.Attrs(2, 3).Reverse);

  // Each line loses its trailing spaces.
  EXPECT_EQ(SelectedText(lines, fwd), "one\nbeta two\ngam");
  EXPECT_EQ(SelectedText(lines, back), "one\nbeta two\ngam");
  // Anchor equal to head is empty: no text and no reverse video even though Active is set.
  Selection empty{true, {1, 2}, {1, 2}};
  EXPECT_EQ(SelectedText(lines, empty), "");
  TranscriptWindow e{&lines, 10, 3, 0, empty};
  testsupport::HeadlessTerminal term2(12, 3);
  term2.WriteLines(RenderTranscript(e));
  for (int col = 0; col < 10; ++col) EXPECT_FALSE(term2.Attrs(1, col).Reverse);
}

TEST_F(ViewTest, WrapTranscriptPads) {
  // Each wrapped line is padded to the full width.
  EXPECT_EQ(WrapTranscript("ab cd", 3), "ab \ncd ");
  EXPECT_EQ(WrapTranscript("abc", 0), "abc");
}

}  // namespace
}  // namespace penlark::cli
