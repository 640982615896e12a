#include "cli/render/diffblock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/render/highlight.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "tests/support/headless_terminal.h"
#include "textwidth/textwidth.h"
#include "tui/color.h"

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

TEST_F(DiffBlockTest, EscapesInDiffAreShown) {
  SetUseColor(true);
  const auto rows = DiffBody("+x \x1b]52;c;aGk=\x07 \x1b[2J\n", "a.txt", 80, 0);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_NE(rows[0].find("^[]52;c;aGk=^G ^[[2J"), std::string::npos);
  EXPECT_EQ(rows[0].find("\x1b]"), std::string::npos);
}

}  // namespace
}  // namespace penlark::cli
