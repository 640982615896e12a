#include "cli/render/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cli/render/theme.h"
#include "tests/support/headless_terminal.h"
#include "tui/color.h"

namespace penlark::cli {
namespace {

class MarkdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUseColor(false);
    SetThemeStyle("graphite");
  }
  void TearDown() override { SetUseColor(false); }
};

TEST_F(MarkdownTest, PlainGoldens) {
  struct Case {
    const char* Name;
    int Width;
    std::string In, Want;
  };
  const Case cases[] = {
      {"empty", 40, "", ""},
      {"blank", 40, "  \n\n \t\n", ""},
      {"h1 one char", 40, "# a", "a\n─\n"},
      {"h2 and paragraph", 40, "## Title\n\ntext here\n\n\n", "Title\n\ntext here\n"},
      {"paragraph wraps", 12, "one two three four five", "one two\nthree four\nfive\n"},
      {"soft and hard breaks", 40, "a\nb  \nc", "a b\nc\n"},
      {"tight bullets", 40, "- a\n- b\n\nafter", "• a\n• b\n\nafter\n"},
      {"ordered from 7 with )", 40, "7) x\n8) y", "1. x\n2. y\n"},
      {"nested list", 40, "- a\n  - b\n- c", "• a\n  • b\n\n• c\n"},
      {"loose item second paragraph", 40, "- a\n\n  b\n- c", "• a\n  b\n\n• c\n"},
      {"item starting with code", 40, "- ```\n  x\n  ```", "• \n  │ x\n"},
      {"fence", 40, "```go\nfunc()\n\tx\n```\nafter", "│ func()\n│         x\n\nafter\n"},
      {"quote", 40, "> a\n>\n> b", "▎ a\n▎ \n▎ b\n"},
      {"nested quote", 40, "> > a", "▎ ▎ a\n"},
      {"html dropped", 40, "<div>\nblock\n</div>\n\nx <b>bold</b> y", "x bold y\n"},
      {"link and image", 40, "[text](http://x.y \"title\") ![alt](i.png)", "text (http://x.y) alt\n"},
      {"autolink", 40, "<http://x.y>", "http://x.y\n"},
      // Only "<url>" drops the destination; a bracketed link whose text is its address keeps it,
      // wherever either stands (after other text, in a list, in a quote, on a later line).
      {"link text equal to its url", 60, "[http://x.y](http://x.y)", "http://x.y (http://x.y)\n"},
      {"email autolink", 60, "<a@x.y> and [a@x.y](mailto:a@x.y)", "a@x.y and a@x.y (mailto:a@x.y)\n"},
      {"autolinks placed anywhere", 80,
       "- see <http://x.y> or [http://x.y](http://x.y)\n\n> a\n> <http://q.r> [http://q.r](http://q.r)",
       "• see http://x.y or http://x.y (http://x.y)\n\n▎ a http://q.r http://q.r (http://q.r)\n"},
      // Reference links whose text is their address keep it too, in every form, whatever their
      // length beside an autolink's, next to an autolink of the same address on the same line.
      {"reference links to their own address", 120,
       "[https://x.test][1], [https://x.test][] and [https://x.test]\n\n[1]: https://x.test\n"
       "[https://x.test]: https://x.test",
       "https://x.test (https://x.test), https://x.test (https://x.test) and https://x.test "
       "(https://x.test)\n"},
      {"a reference link beside an autolink of its address", 80,
       "  a <http://q.r>\n    b <http://q.r> [http://q.r] [a@x.y] <a@x.y>\n\n[http://q.r]: http://q.r\n"
       "[a@x.y]: mailto:a@x.y",
       "a http://q.r b http://q.r http://q.r (http://q.r) a@x.y (mailto:a@x.y) a@x.y\n"},
      {"reference links in a nested list", 80,
       "- x [http://x.y][]\n  - <http://x.y> [http://x.y]\n\n[http://x.y]: http://x.y",
       "• x http://x.y (http://x.y)\n  • http://x.y http://x.y (http://x.y)\n"},
      {"reference links in a quote", 80, "> q\n> [http://x.y] <http://x.y>\n\n[http://x.y]: http://x.y",
       "▎ q http://x.y (http://x.y) http://x.y\n"},
      {"an autolink holding a bracket", 80, "<http://x.y/[a]>", "http://x.y/[a]\n"},
      {"code span and emphasis", 40, "`c` *i* **b**", "c i b\n"},
      {"thematic break width 6", 6, "---", "────────\n"},
      {"unpaired display opener", 40, "costs $$\n\n- a\n- b", "costs $$\n\n• a\n• b\n"},
      {"inline maths", 40, "area $\\pi r^2$ and \\(x_i\\)", "area π r² and xᵢ\n"},
      {"display maths", 40, "$$\n\\frac{a+b}{2}\n$$", "(a+b)/2\n"},
      {"price is not maths", 40, "$5 or $6", "$5 or $6\n"},
      {"table", 40, "| a | bb |\n|---|---|\n| ccc | d |", "a   │ bb\n────┼───\nccc │ d \n"},
      {"table maths in cell", 40, "| x |\n|---|\n| $x^2$ |", "x \n──\nx²\n"},
      {"cjk emphasis", 40, "**强调！**文字", "强调！ 文字\n"},
      // Tabs stand for blanks up to the next multiple of 8 columns, wherever they are.
      {"tabs in a paragraph", 40, "a\tbc\td\ne\tf", "a       bc      d e     f\n"},
      {"tab after a wide character", 40, "中\tx", "中      x\n"},
      {"tab after a hard break", 40, "abcdef  \nd\tx", "abcdef\nd       x\n"},
      {"tab in a heading", 40, "## a\tb", "a       b\n"},
      {"tab in an item", 40, "- a\tb", "• a       b\n"},
      {"tab in a code span", 40, "`a\tb`", "a       b\n"},
      {"tab in a table cell", 40, "| a\tb |\n|---|\n| c |", "a       b\n─────────\nc        \n"},
      {"tabs in a fence", 40, "```\na\tb\n\t\tc\n```", "│ a       b\n│                 c\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(MdRenderer(c.Width).Render(c.In), c.Want);
  }
  // Width 0 or less means 80.
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "─";
  EXPECT_EQ(MdRenderer(0).Render("---"), rule + "\n");
  EXPECT_EQ(MdRenderer(-3).Render("---"), rule + "\n");
}

TEST_F(MarkdownTest, IndentedParagraphWrapsAtFour) {
  // At width 6 a paragraph inside a list item (indent 2) still wraps at 4 columns.
  EXPECT_EQ(MdRenderer(6).Render("- aaaa bbbb"), "• aaaa\n  bbbb\n");
}

TEST_F(MarkdownTest, TableShrinks) {
  const std::string cell(30, 'x');
  const std::string md = "| " + cell + " | " + cell + " | " + cell + " |\n|---|---|---|\n| a | b | c |";
  const std::string out = MdRenderer(20).Render(md);
  // avail = max(20 - 6, 9) = 14; each column max(30*14/90, 3) = 4.
  EXPECT_NE(out.find("xxxx │ xxxx │ xxxx\n"), std::string::npos) << out;
  EXPECT_NE(out.find("────" + std::string("─┼─") + "────" + "─┼─" + "────\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a    │ b    │ c   \n"), std::string::npos) << out;
}

TEST_F(MarkdownTest, CjkPrePass) {
  EXPECT_EQ(FixCjkEmphasis("**好！**好"), "**好！** 好");
  EXPECT_EQ(FixCjkEmphasis("`**好！**好`"), "`**好！**好`");
  EXPECT_EQ(FixCjkEmphasis("```\n**好！**好\n```"), "```\n**好！**好\n```");
  EXPECT_EQ(FixCjkEmphasis("**ab**c"), "**ab**c");
  // A line feed closes the pair count; a fence does not.
  EXPECT_EQ(FixCjkEmphasis("**a\n。**x"), "**a\n。**x");
  EXPECT_EQ(FixCjkEmphasis("`unclosed\n**好！**好"), "`unclosed\n**好！**好");
  EXPECT_TRUE(IsCjkPunct(U'。'));
  EXPECT_TRUE(IsCjkPunct(U'！'));
  EXPECT_TRUE(IsCjkPunct(U'«'));
  EXPECT_FALSE(IsCjkPunct(U'!'));
  EXPECT_FALSE(IsCjkPunct(U'好'));
}

TEST_F(MarkdownTest, ColouredThroughATerminal) {
  SetUseColor(true);
  tui::SetColorProfile(tui::Profile::ANSI256);
  const std::string out = MdRenderer(30).Render("# Hi\n\n- item `code`\n\n*it* [l](u)");
  testsupport::HeadlessTerminal term(30, 10);
  term.WriteLines(out);
  EXPECT_EQ(term.Line(0), "Hi");
  EXPECT_TRUE(term.Attrs(0, 0).Bold);
  EXPECT_EQ(term.Attrs(0, 0).FgIndex, 173);
  EXPECT_EQ(term.Line(1), "──");
  EXPECT_EQ(term.Attrs(1, 0).FgIndex, 173);
  EXPECT_EQ(term.Line(3), "• item code");
  EXPECT_EQ(term.Attrs(3, 0).FgIndex, 173);  // marker
  EXPECT_EQ(term.Attrs(3, 2).FgIndex, -1);   // text
  EXPECT_EQ(term.Attrs(3, 7).FgIndex, 173);  // code span
  EXPECT_EQ(term.Line(5), "it l (u)");
  EXPECT_TRUE(term.Attrs(5, 0).Italic);
  EXPECT_EQ(term.Attrs(5, 5).FgIndex, 245);  // faint destination
}

// Tabs are counted as the blanks they stand for when lines are wrapped, and styling around them
// takes no column.
TEST_F(MarkdownTest, TabsAreLaidOutAsBlanks) {
  SetUseColor(true);
  tui::SetColorProfile(tui::Profile::ANSI256);
  const std::string out = MdRenderer(20).Render("**a**\tb\tc\td\te\tf\n\n> q\tr");
  EXPECT_EQ(out.find('\t'), std::string::npos) << out;
  testsupport::HeadlessTerminal term(20, 10);
  term.WriteLines(out);
  EXPECT_EQ(term.Line(0), "a       b       c");
  EXPECT_TRUE(term.Attrs(0, 0).Bold);
  EXPECT_EQ(term.Line(1), "d       e       f");
  EXPECT_EQ(term.Line(3), "▎ q       r");
}

TEST_F(MarkdownTest, ControlSequencesAreShownNotObeyed) {
  SetUseColor(true);
  const std::string evil =
      "title \x1b]0;pwned\x07 clip \x1b]52;c;aGk=\x07 move \x1b[2J\x1b[H csi \x9b"
      "31m end";
  const std::string out = MdRenderer(200).Render(evil);
  // No ESC of the input survives: every escape in the output is one of our own SGR sequences.
  for (size_t at = out.find('\x1b'); at != std::string::npos; at = out.find('\x1b', at + 1)) {
    ASSERT_EQ(out[at + 1], '[') << out;
    const size_t end = out.find('m', at);
    ASSERT_NE(end, std::string::npos);
    for (size_t k = at + 2; k < end; ++k)
      ASSERT_TRUE(out[k] == ';' || (out[k] >= '0' && out[k] <= '9')) << out;
  }
  EXPECT_NE(out.find("^[]0;pwned^G"), std::string::npos) << out;
  EXPECT_NE(out.find("^[[2J"), std::string::npos) << out;
}

TEST_F(MarkdownTest, ParallelRenders) {
  // The parser library is guarded by one lock; renders on several threads agree.
  const std::string md = "| a | $x$ |\n|---|---|\n| ~~s~~ | <http://a.b> |\n\n**b** and $y^2$";
  const std::string want = MdRenderer(40).Render(md);
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (MdRenderer(40).Render(md) != want) ++bad[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace penlark::cli
