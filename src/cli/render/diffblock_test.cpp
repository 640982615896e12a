#include "cli/render/diffblock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/strings.h"
#include "cli/render/highlight.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "cli/render/view.h"
#include "tests/support/headless_terminal.h"
#include "tests/support/test_paths.h"
#include "textwidth/textwidth.h"
#include "tui/color.h"
#include "tui/text.h"

namespace penlark::cli {
namespace {

class DiffBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUseColor(false);
    SetThemeStyle("graphite");
  }
  void TearDown() override { SetUseColor(false); }
};

TEST_F(DiffBlockTest, GutterAndNumbers) {
  EXPECT_EQ(GutterWidth({"@@ -1,4 +1,5 @@"}), 2);
  EXPECT_EQ(GutterWidth({"@@ -1 +990,10 @@"}), 4);
  EXPECT_EQ(GutterWidth({"no header"}), 2);

  const std::string diff =
      "--- a/x.py\n+++ b/x.py\n@@ -9,3 +9,3 @@\n ctx\n-old\n+new\n@@ -20 +20 @@\n a\n\\ No newline at end of file\n b\n";
  const auto rows = DiffBody(diff, "x.py", 40, 0);
  const std::vector<std::string> want = {
      "   9   ctx", "  10 - old", "  10 + new", "  ⋮", "  20   a", "  \\ No newline at end of file", "  21   b",
  };
  EXPECT_EQ(rows, want);

  // Without hunk headers the numbers start at 0.
  EXPECT_EQ(DiffBody("+a\n+b\n", "x", 40, 0), (std::vector<std::string>{"   0 + a", "   1 + b"}));
  EXPECT_TRUE(DiffBlock("write_file", R"({"path":"x"})", event::FileDiff{}, 40, 40).empty());
}

TEST_F(DiffBlockTest, GitHeadersAreNotRows) {
  const std::string diff =
      "diff --git a/x.py b/x.py\nindex 83db48f..bf269f4 100644\n--- a/x.py\n+++ b/x.py\n@@ -1,2 +1,2 @@\n"
      " keep\n-old\n+new\n"
      "diff --git a/old.go b/new.go\nsimilarity index 90%\nrename from old.go\nrename to new.go\n"
      "--- a/old.go\n+++ b/new.go\n@@ -7 +7 @@\n-a\n+b\n"
      "diff --git a/mode.sh b/mode.sh\nold mode 100644\nnew mode 100755\n";
  const std::vector<std::string> want = {"   1   keep", "   2 - old", "   2 + new", "  ⋮", "   7 - a", "   7 + b"};
  EXPECT_EQ(DiffBody(diff, "x.py", 40, 0), want);
}

TEST_F(DiffBlockTest, Folding) {
  std::string diff = "@@ -1,45 +1,45 @@\n";
  for (int i = 0; i < 45; ++i) diff += " line " + std::to_string(i) + "\n";
  const auto rows = DiffBody(diff, "x.txt", 60, 40);
  ASSERT_EQ(rows.size(), 40U);
  EXPECT_EQ(rows[38], "  39   line 38");
  EXPECT_EQ(rows[39], "  … +6 more lines");
}

TEST_F(DiffBlockTest, TabsWideCharsAndNarrowWidths) {
  EXPECT_EQ(DiffBody("+a\tb", "x.txt", 40, 0)[0], "   0 + a   b");
  EXPECT_EQ(DiffBody("+ab\tc", "x.txt", 40, 0)[0], "   0 + ab  c");
  // Width 12, gutter 2: A = 7, code limit 5 columns.
  const std::string row = DiffBody("+漢字漢字", "x.txt", 12, 0)[0];
  EXPECT_EQ(row, "   0 + 漢字");
  EXPECT_LE(VisibleWidth(row), 12);
  // A = max(3 - 2 - 3, 4) = 4 leaves 2 columns of code.
  EXPECT_EQ(DiffBody("-abcdef", "x.txt", 3, 0)[0], "   0 - ab");
}

TEST_F(DiffBlockTest, HeadLine) {
  const event::FileDiff d{"@@ -1 +1 @@\n-a\n+b\n", 1, 1};
  const auto block = DiffBlock("edit_file", R"({"path":"src/a.go"})", d, 60, 40);
  ASSERT_EQ(block.size(), 3U);
  EXPECT_EQ(block[0], "  ● Update(src/a.go)  +1 -1");
  EXPECT_EQ(DiffStat(event::FileDiff{"x", 0, 0}), "");
  EXPECT_EQ(DiffStat(event::FileDiff{"x", 0, 3}), "-3");
}

TEST_F(DiffBlockTest, Highlighting) {
  EXPECT_TRUE(HighlightKnows("main.go"));
  EXPECT_TRUE(HighlightKnows("app.ts"));
  EXPECT_TRUE(HighlightKnows("config.yaml"));
  EXPECT_FALSE(HighlightKnows("notes.unknownext"));
  EXPECT_EQ(HighlightCode("notes.unknownext", "func main() {}"), "func main() {}");
  for (const char* path : {"main.go", "x.py", "a.cpp", "lib.rs", "app.ts"}) {
    const std::string hl = HighlightCode(path, "return \"s\" // note");
    EXPECT_NE(hl, "return \"s\" // note") << path;
    EXPECT_EQ(textwidth::StripAnsi(hl), "return \"s\" // note") << path;
    EXPECT_EQ(hl.find("\x1b[0m"), std::string::npos) << path;  // foreground resets only
  }
}

TEST_F(DiffBlockTest, BarBackgroundRunsToTheEnd) {
  SetUseColor(true);
  tui::SetColorProfile(tui::Profile::ANSI256);
  const int width = 50;
  const auto rows = DiffBody("@@ -1 +1 @@\n-\tfmt.Println(\"hi\") // say\n+func main() { return 1 }\n", "main.go", width, 0);
  ASSERT_EQ(rows.size(), 2U);
  for (size_t r = 0; r < rows.size(); ++r) {
    testsupport::HeadlessTerminal term(width + 5, 2);
    term.Write(rows[r]);
    const int want_bg = r == 0 ? 52 : 22;
    // From the sign to the last column of the bar, every cell has the bar's background.
    for (int col = 5; col < width; ++col) EXPECT_EQ(term.Attrs(0, col).BgIndex, want_bg) << "row " << r << " col " << col;
    EXPECT_EQ(term.Attrs(0, width).BgIndex, -1);
    // Some token of the code is coloured.
    bool coloured = false;
    for (int col = 7; col < width; ++col) coloured = coloured || term.Attrs(0, col).FgIndex >= 0;
    EXPECT_TRUE(coloured) << "row " << r;
  }
}

// A paragraph of prose is one diff line. An edit at its very end must be visible in the approval:
// both bars wrap under the gutter (only the first row has the number and the sign, the others keep
// the bar's colour) and nothing is cut.
std::string paragraph(std::string_view ending) {
  std::string p;
  const char* sentences[] = {"The rain had not stopped since the ferry left the mainland, ",
                             "and the village below the lighthouse was a smear of grey roofs and smoke. ",
                             "Mara counted the windows that still held a lamp, as her mother used to, "};
  for (size_t i = 0; p.size() < 560; ++i) p += sentences[i % 3];
  return p + std::string(ending);
}

TEST_F(DiffBlockTest, LongProseWrapsUnderTheGutter) {
  const std::string before = paragraph("and when he asked her to stay she said nothing at all.");
  const std::string after = paragraph("and when he asked her to stay she said yes, and meant it.");
  ASSERT_GE(before.size(), 600u);
  const event::FileDiff d{"@@ -3 +3 @@\n-" + before + "\n+" + after + "\n", 1, 1};
  std::string got;
  for (bool colour : {false, true}) {
    SetUseColor(colour);
    tui::SetColorProfile(tui::Profile::ANSI256);
    for (int w : {80, 120}) {
      const auto block = DiffBlock("edit_file", R"({"path":"chapters/03.md"})", d, w, 40);
      got += "=== width " + std::to_string(w) + (colour ? ", colour on" : ", colour off") + " ===\n";
      std::string plus, minus;
      std::string* bar = nullptr;
      for (size_t i = 0; i < block.size(); ++i) {
        EXPECT_LE(VisibleWidth(block[i]), w) << block[i];
        for (char c : block[i]) got += c == '\x1b' ? std::string("\\e") : std::string(1, c);
        got += "\n";
        if (i == 0) continue;
        // The rows of each bar, text only: the gutter and sign columns are 2 + 2 + 3 wide.
        const std::string text = textwidth::StripAnsi(block[i]);
        if (text[5] != ' ') bar = text[5] == '-' ? &minus : &plus;  // a first row: number and sign
        ASSERT_NE(bar, nullptr) << text;
        if (!bar->empty()) *bar += " ";
        *bar += text.substr(text.find_first_not_of(' ', 7));
        while (!bar->empty() && bar->back() == ' ') bar->pop_back();
      }
      EXPECT_EQ(minus, before) << w;
      EXPECT_EQ(plus, after) << w;
    }
  }
  SetUseColor(false);
  const std::string path = std::string(PENLARK_TESTDATA_DIR) + "/diff_prose.golden";
  if (!base::env::Getenv("PENLARK_UPDATE_GOLDEN").empty()) std::ofstream(path, std::ios::binary) << got;
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(got, std::string(std::istreambuf_iterator<char>(in), {}));

  // The fold still counts diff lines: 45 lines, each wrapping to two rows, show 39 and the fold.
  std::string many = "@@ -1,45 +1,45 @@\n";
  for (int i = 0; i < 45; ++i) many += " " + paragraph("").substr(0, 70) + " " + std::to_string(i) + "\n";
  const auto rows = DiffBody(many, "x.md", 60, 40);
  ASSERT_EQ(rows.size(), 39u * 2 + 1);
  EXPECT_EQ(rows.back(), "  … +6 more lines");
}

// Unchanged lines wrap like changed ones: every row fits the width (the transcript would break a
// wider one at column 0), the further rows start under the code of the first, and the text is all
// there.
TEST_F(DiffBlockTest, ContextLinesWrapUnderTheGutterLikeChangedLines) {
  // Prose wraps between words; an address has none, so each of its rows is full.
  const std::string prose = paragraph("and the tide came in.");
  const std::string address = "https://example.test/" + std::string(150, 'x');
  for (bool colour : {false, true}) {
    SetUseColor(colour);
    tui::SetColorProfile(tui::Profile::ANSI256);
    for (char sign : {' ', '-', '+'}) {
      for (const auto& [text, gap] : {std::pair{prose, " "}, std::pair{address, ""}}) {
        for (int w : {24, 61, 80, 119}) {
          SCOPED_TRACE(std::string("sign '") + sign + "', width " + std::to_string(w) +
                       (colour ? ", colour" : ""));
          const auto rows =
              DiffBody("@@ -120 +120 @@\n" + std::string(1, sign) + text + "\n", "chapters/03.md", w, 0);
          ASSERT_GE(rows.size(), 2u);
          std::string joined;
          for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_LE(VisibleWidth(rows[i]), w) << rows[i];
            EXPECT_EQ(tui::SplitLines(WrapTranscript(rows[i], w)).size(), 1u) << rows[i];
            const std::string plain = textwidth::StripAnsi(rows[i]);
            // Two blanks, the three-digit gutter, the sign's three columns: the code starts at 8.
            const std::string head = plain.substr(0, 8);
            EXPECT_EQ(head, i == 0 ? "  120 " + std::string(1, sign == ' ' ? ' ' : sign) + " "
                                   : std::string(8, ' '));
            std::string code = plain.substr(8);
            while (!code.empty() && code.back() == ' ') code.pop_back();
            joined += (joined.empty() ? "" : gap) + code;
          }
          EXPECT_EQ(joined, std::string(base::strings::TrimSpace(text)));
        }
      }
    }
  }
}

TEST_F(DiffBlockTest, EscapesInDiffAreShown) {
  SetUseColor(true);
  const auto rows = DiffBody("+x \x1b]52;c;aGk=\x07 \x1b[2J\n", "a.txt", 80, 0);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_NE(rows[0].find("^[]52;c;aGk=^G ^[[2J"), std::string::npos);
  EXPECT_EQ(rows[0].find("\x1b]"), std::string::npos);
}

}  // namespace
}  // namespace penlark::cli
