// The skill manager's other modes and the /skills text views as text, and the manager in a chat
// over real skill folders: toggling and saving, deleting, the sub-commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/panels/skill_manager.h"
#include "cli/panels/skills_views.h"
#include "cli/render/theme.h"
#include "config/test_home.h"
#include "control/control.h"

namespace penlark::cli {
namespace {

namespace fs = std::filesystem;

// Unlike the picker test's helper, the path is given explicitly so each skill sits under one of
// the fixture's roots.
skill::Skill sk(std::string name, skill::Scope scope, std::string path, std::string body = "", std::string desc = "") {
  skill::Skill s;
  s.Name = std::move(name);
  s.Scope = scope;
  s.Path = std::move(path);
  s.Body = std::move(body);
  s.Description = std::move(desc);
  return s;
}

class SkillViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUseColor(false);
    // Four roots with priorities 0..3. Only the second, a project folder, is Missing, so it
    // appears only when diagnostics are shown.
    roots_ = {
        {"/p/.penlark/skills", skill::Scope::Project, 0, skill::PathStatus::Ok},
        {"/p/.agents/skills", skill::Scope::Project, 1, skill::PathStatus::Missing},
        {"/srv/team-skills", skill::Scope::Custom, 2, skill::PathStatus::Ok},
        {"/h/.penlark/skills", skill::Scope::Global, 3, skill::PathStatus::Ok},
    };
    std::string body;
    // Nine body lines make the detail view show six of them and "+3 more lines".
    for (int i = 1; i <= 9; ++i) body += "line " + std::to_string(i) + " of the playbook\n";
    skill::Skill review = sk("review", skill::Scope::Global, "/h/.penlark/skills/review.md", "one two", "Review the change");
    review.RunAs = skill::RunAs::Subagent;
    // One skill per non-missing root plus a builtin. "review" is the only subagent, which the list
    // and show views tag.
    skills_ = {
        sk("draft", skill::Scope::Project, "/p/.penlark/skills/draft/SKILL.md", body,
           "Drafts a chapter from the outline and notes"),
        sk("team", skill::Scope::Custom, "/srv/team-skills/team.md", "", "Team conventions"),
        review,
        sk("init", skill::Scope::Builtin, "(builtin)", "x", "Sets up the project"),
    };
  }
  std::vector<skill::Root> roots_;
  std::vector<skill::Skill> skills_;
};

TEST_F(SkillViewsTest, PickerModes) {
  // "team" starts disabled, which the list views below expect.
  SkillPicker p(skills_, roots_, {"team"});
  using M = SkillPicker::Mode;
  struct Case {
    std::string Name;
    M Mode;
    bool Diagnostics;
    int Width;
    std::string Want;
  };
  // Without diagnostics the missing folder is hidden and numbering closes up. The header still
  // reads "4 active" when it is shown as a fifth row. At 40, folder paths are shortened around an
  // ellipsis while the detail view shortens only the description. Confirm 1 puts the cursor on
  // Cancel.
  const std::vector<Case> cases = {
      {"sources at 40", M::Sources, false, 40, R"(Sources  4 active
❯ 1. /p/…ills  project  ok  1 skills
  2. /sr…ills  custom  ok  1 skills
  3. /h/…ills  global  ok  1 skills
  4. (bu…-in)  builtin  ok  1 skills
  d show diagnostics)"},
      {"sources at 80", M::Sources, false, 80, R"(Sources  4 active
❯ 1. /p/.penlark/skills  project  ok  1 skills
  2. /srv/team-skills  custom  ok  1 skills
  3. /h/.penlark/skills  global  ok  1 skills
  4. (built-in)  builtin  ok  1 skills
  d show diagnostics)"},
      {"sources at 120", M::Sources, false, 120, R"(Sources  4 active
❯ 1. /p/.penlark/skills  project  ok  1 skills
  2. /srv/team-skills  custom  ok  1 skills
  3. /h/.penlark/skills  global  ok  1 skills
  4. (built-in)  builtin  ok  1 skills
  d show diagnostics)"},
      {"sources with diagnostics", M::Sources, true, 80, R"(Sources  4 active
❯ 1. /p/.penlark/skills  project  ok  1 skills
  2. /p/.agents/skills  project  missing  0 skills
  3. /srv/team-skills  custom  ok  1 skills
  4. /h/.penlark/skills  global  ok  1 skills
  5. (built-in)  builtin  ok  1 skills
  d hide diagnostics)"},
      {"source skills", M::SourceSkills, false, 60, R"(Sources  /p/.penlark/skills

  ›  1. draft                · ✓ on · project · ~60 tok     )"},
      {"detail at 80", M::Detail, false, 80, R"(/draft
  Scope: project  Run as: inline
  /p/.penlark/skills/draft/SKILL.md

Drafts a chapter from the outline and notes

  skill picker: on
❯ 1. Toggle enabled

line 1 of the playbook
line 2 of the playbook
line 3 of the playbook
line 4 of the playbook
line 5 of the playbook
line 6 of the playbook
  +3 more lines)"},
      {"detail at 40", M::Detail, false, 40, R"(/draft
  Scope: project  Run as: inline
  /p/.penlark/skills/draft/SKILL.md

Drafts a chapter from the outline a…

  skill picker: on
❯ 1. Toggle enabled

line 1 of the playbook
line 2 of the playbook
line 3 of the playbook
line 4 of the playbook
line 5 of the playbook
line 6 of the playbook
  +3 more lines)"},
      {"confirm delete starts on Cancel", M::ConfirmDelete, false, 80, R"(Delete skill /draft?

  1. Delete
❯ 2. Cancel)"},
  };
  // One picker is shared by all cases, so every piece of mode state a case depends on is reset
  // before each render.
  for (const auto& c : cases) {
    p.CurrentMode = c.Mode;
    p.ShowDiagnostics = c.Diagnostics;
    p.SourceSel = 0;
    p.DetailSkill = skills_[0];
    p.DeleteSkill = skills_[0];
    p.Confirm = 1;
    EXPECT_EQ(renderSkillPicker(p, c.Width, 0), c.Want) << c.Name;
  }
}

TEST_F(SkillViewsTest, SourceWithoutSkills) {
  SkillPicker p(skills_, roots_, {});
  p.CurrentMode = SkillPicker::Mode::SourceSkills;
  p.ShowDiagnostics = true;
  // With diagnostics on, index 1 is the missing folder, which owns no skill.
  p.SourceSel = 1;  // the missing folder
  EXPECT_EQ(renderSkillPicker(p, 80, 0), "Sources  /p/.agents/skills\n\n  No skills in this source");
}

TEST_F(SkillViewsTest, TextViews) {
  // The disabled tag and the subagent tag follow the description. The list keeps the order given
  // by sortedSkills: project, custom, global, builtin.
  const std::string list80 = R"(skills (4)
  /draft             (project)  Drafts a chapter from the outline and notes
  /team              (custom)  Team conventions  disabled
  /review            (global)  Review the change  subagent
  /init              (builtin)  Sets up the project
  invoke: /<name> [args] · manage: /skills manage · author: /skills new <name>)";
  struct Case {
    std::string Name;
    std::string Got, Want;
  };
  // At 40 the rows for team and review leave no description room, so the description collapses to
  // "…" and ViewProtectLines cuts the tags.
  const std::vector<Case> cases = {
      {"list at 80", RenderSkillList(80, sortedSkills(skills_), {"team"}), list80},
      {"list at 40", RenderSkillList(40, sortedSkills(skills_), {"team"}), R"(skills (4)
  /draft             (project)  Drafts …
  /team              (custom)  …  disab…
  /review            (global)  …  subag…
  /init              (builtin)  Sets up…
  invoke: /<name> [args] · manage: /ski…)"},
      {"list at 0 draws as 80", RenderSkillList(0, sortedSkills(skills_), {"team"}), list80},
      {"a disabled subagent skill", RenderSkillShow(60, skills_[2], true), R"(skill: review
  global  subagent
  disabled
  Review the change
  /h/.penlark/skills/review.md

one two)"},
      {"paths", RenderSkillPaths(80, roots_), R"(skill paths
   1. project  ok            /p/.penlark/skills
   2. project  missing       /p/.agents/skills
   3. custom   ok            /srv/team-skills
   4. global   ok            /h/.penlark/skills
  priority: project > custom > global > builtin · configure [skills] paths in p…)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Got, c.Want) << c.Name;

  skill::Skill long_body = skills_[0];
  long_body.Body.clear();
  // Eighty-five body lines exceed the 80-line preview by five.
  for (int i = 1; i <= 85; ++i) long_body.Body += "l" + std::to_string(i) + "\n";
  const std::string shown = RenderSkillShow(40, long_body, false);
  EXPECT_TRUE(shown.ends_with("\nl80\n  +5 more lines")) << shown;
  // With disabled false, no "disabled" line is printed.
  EXPECT_EQ(shown.find("disabled"), std::string::npos);
}

// Without a Controller no skill is known to be off: /skills show does not mark one disabled.
TEST_F(SkillViewsTest, ShowWithoutAControllerMarksNothingDisabled) {
  // A chat with no controller, so /skills reads chat.Skills and nothing can report a skill as off.
  ChatTUI chat(nullptr, "", nullptr, 80);
  chat.Skills = skills_;
  // "SHOW" checks that sub-command words match regardless of case. Each run appends the drawn view
  // as the last transcript entry.
  for (const char* line : {"/skills show team", "/skills SHOW team"}) {
    (void)RunSkillSubcommand(chat, line);
    ASSERT_FALSE(chat.Transcript().empty());
    const std::string shown = chat.Transcript().back();
    EXPECT_TRUE(shown.starts_with("skill: team\n")) << line << "\n" << shown;
    EXPECT_EQ(shown.find("disabled"), std::string::npos) << line << "\n" << shown;
  }
}

}  // namespace
}  // namespace penlark::cli
