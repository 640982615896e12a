/*
 * Tests the skill picker's layout helpers and its skills-mode frame as plain text. It covers how
 * many rows fit each terminal height, the scroll window around a cursor, token estimates, single
 * rows at three widths, a full golden frame with a failed search, and a scrolled frame. The
 * expected strings hold no escape codes because colour is off. One test turns colour on to check
 * that the styled output measures the same as the plain output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "cli/panels/skill_manager.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"

namespace penlark::cli {
namespace {

class SkillViewTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUseColor(false); }
  // Colour is switched off again after each test, so the test that enables it cannot leak styled
  // output into the next one.
  void TearDown() override { SetUseColor(false); }
};

// Builtin skills get the path "(builtin)" and the rest get "/p/<name>.md", so callers only give a
// name, scope, body and description.
skill::Skill sk(std::string name, skill::Scope scope, std::string body = "", std::string desc = "") {
  skill::Skill s;
  s.Name = std::move(name);
  s.Scope = scope;
  s.Body = std::move(body);
  s.Description = std::move(desc);
  s.Path = scope == skill::Scope::Builtin ? "(builtin)" : "/p/" + s.Name + ".md";
  return s;
}

// Splits on '\n' and keeps empty pieces: "" gives one empty line and a trailing newline gives a
// final empty line. When find returns npos, substr with npos - start takes the rest of the text.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST_F(SkillViewTest, RowsAndWindow) {
  // The table pins skillPickerVisibleRows: height 0 gives the same 18 rows as height 40, 24 gives
  // 10, and 20 and 10 both give 8.
  const std::pair<int, int> heights[] = {{0, 18}, {20, 8}, {24, 10}, {40, 18}, {10, 8}};
  for (auto [h, rows] : heights) EXPECT_EQ(skillPickerVisibleRows(h), rows) << h;
  struct Case {
    int N, Rows, Cursor, First, Last;
  };
  // First and Last bound the shown items, Last exclusive. Cursor 24 of 30 with 10 rows shows
  // 19..29, so the cursor sits sixth. Near the end, or past it (99), the window clamps to 20..30.
  // Five items or zero rows show everything, and no items give 0..0.
  const Case cases[] = {
      {30, 10, 24, 19, 29}, {30, 10, 29, 20, 30}, {30, 10, 0, 0, 10}, {30, 10, 99, 20, 30},
      {5, 10, 3, 0, 5},     {30, 0, 7, 0, 30},    {0, 10, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skillListWindow(c.N, c.Rows, c.Cursor), std::make_pair(c.First, c.Last))
        << c.N << " " << c.Rows << " " << c.Cursor;
  }
}

TEST_F(SkillViewTest, TokenEstimate) {
  std::string words95;
  for (int i = 0; i < 95; ++i) words95 += i < 5 ? "abcdefg " : "abc ";  // 95 words, 400 characters
  struct Case {
    std::string Body, Desc;
    int Want;
  };
  // Every expected value is a multiple of ten. A blank body counts as empty, the description is
  // used only when the body is empty, and a 22-character CJK string estimates like 44 ASCII
  // characters (20).
  const Case cases[] = {
      {"", "", 0},   {"  \n ", "", 0},  {"two words", "", 10}, {"", "from the description", 10},
      {words95, "", 100}, {std::string(404, 'x'), "", 110}, {std::string(44, 'x'), "ignored when a body", 20},
      {"漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字", "", 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approxSkillTokens(sk("x", skill::Scope::Project, c.Body, c.Desc)), c.Want) << c.Body.substr(0, 20);
  }
}

TEST_F(SkillViewTest, SkillRowAtWidths) {
  skill::Skill s = sk("a-rather-long-skill-name-for-columns", skill::Scope::Project, "two words");
  struct Case {
    int Width;
    bool Selected;
    std::string Want;
  };
  // Long names keep their head and tail around an ellipsis, and the trailing comment gives the
  // name column per width. An unselected row at 40 is cut short, while a selected row is padded to
  // exactly the width.
  const Case cases[] = {
      {40, false, "     3. a-rath…columns · ✓ on · project…"},  // name column 14
      {60, true, "  ›  3. a-rather-…or-columns · ✓ on · project · ~10 tok     "},  // 20
      {120, false, "     3. a-rather-long-…ame-for-columns · ✓ on · project · ~10 tok"},  // 30
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Width);
    std::string got = renderSkillRow(3, c.Selected, true, c.Width, s);
    EXPECT_EQ(got, c.Want);
    if (c.Selected) {
      EXPECT_EQ(VisibleWidth(got), c.Width);
    }
  }
  // The third argument false draws the off marker in place of "✓ on".
  EXPECT_NE(renderSkillRow(1, false, false, 80, s).find("○ off"), std::string::npos);
}

TEST_F(SkillViewTest, SkillsModeGolden) {
  std::vector<skill::Skill> skills = {sk("init", skill::Scope::Builtin, "Write notes"),
                                      sk("alpha", skill::Scope::Project, "do it", "First"),
                                      sk("beta", skill::Scope::Project, "", "Second")};
  // "beta" is in the disabled set, so it draws "○ off". Project skills come before builtin ones,
  // numbering runs on across groups and the cursor starts on the first row.
  SkillPicker p(skills, {}, {"beta"});
  EXPECT_EQ(renderSkillPickerSkills(p, 60, 24),
            "Manage skills\n"
            "3 available · 2 project · 1 builtin\n"
            "\n"
            "  ╭──────────────────────────────────────────────────────╮\n"
            "  │ / Search skills...                                   │\n"
            "  ╰──────────────────────────────────────────────────────╯\n"
            "\n"
            "  Project skills\n"
            "  ›  1. alpha                · ✓ on · project · ~10 tok     \n"
            "     2. beta                 · ○ off · project · ~10 tok\n"
            "\n"
            "  Builtin skills\n"
            "     3. init                 · ✓ on · builtin · ~10 tok");

  // A search that matches nothing; the summary counts the matches.
  p.HandleKey(tui::KeyMsg{tui::KeyType::Runes, "/"});
  p.HandleKey(tui::KeyMsg{tui::KeyType::Runes, "q"});
  // Width and height 0 make the renderer use its defaults. After "/" opens the search and "q"
  // finds nothing, the summary line switches to matching/total counts.
  auto got = lines(renderSkillPickerSkills(p, 0, 0));
  EXPECT_EQ(got[1], "0 matching · 3 total");
  EXPECT_EQ(got[4].rfind("  │ / q ", 0), 0u) << got[4];
  EXPECT_EQ(VisibleWidth(got[4]), 78);  // box of width − 4 behind two blanks
  EXPECT_EQ(got.back(), "No skills match your search");
}

TEST_F(SkillViewTest, WindowRepeatsTheGroupHeading) {
  std::vector<skill::Skill> skills;
  for (int i = 0; i < 30; ++i) skills.push_back(sk(base::Sprintf("s%02d", i), skill::Scope::Project));
  SkillPicker p(skills, {}, {});
  // Twenty-four presses of j leave the cursor on s24. At height 24 there are 10 rows, giving the
  // window 19..29: 19 items above, the first shown is s19 numbered 20, and 30 − 29 = 1 item
  // remains below.
  for (int i = 0; i < 24; ++i) p.HandleKey(tui::KeyMsg{tui::KeyType::Runes, "j"});
  auto got = lines(renderSkillPickerSkills(p, 80, 24));
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(got[7], "↑ 19 more above");
  EXPECT_EQ(got[8], "  Project skills");
  EXPECT_NE(got[9].find("20. s19"), std::string::npos) << got[9];
  EXPECT_EQ(got.back(), "↓ 1 more below");
  // With colour on, the output still measures the same.
  SetUseColor(true);
  auto colored = lines(renderSkillPickerSkills(p, 80, 24));
  ASSERT_EQ(colored.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(VisibleWidth(colored[i]), VisibleWidth(got[i])) << i;
}

}  // namespace
}  // namespace penlark::cli
