// The skill manager as a chat panel over real skill folders in a temporary home and project.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/panels/panel_test_chat.h"
#include "cli/panels/skill_manager.h"
#include "cli/panels/skills_views.h"
#include "cli/render/theme.h"
#include "config/test_home.h"
#include "control/control.h"

namespace penlark::cli {
namespace {

namespace fs = std::filesystem;

// A skill file: front matter with one description line, then a body.
std::string skillText(const std::string& desc) { return "---\ndescription: " + desc + "\n---\nBody of " + desc + "\n"; }

class SkillPanelTest : public testing::PanelChatTest {
 protected:
  // Sets up the project skills folder with a folder skill (alpha), a single-file skill (flat.md),
  // and a link (linked) to a skill folder outside that root; the controller lists them with the
  // project untrusted.
  void SetUp() override {
    PanelChatTest::SetUp();
    skills_ = project_ + "/.penlark/skills";
    write(skills_ + "/alpha/SKILL.md", skillText("a directory skill"));
    write(skills_ + "/flat.md", skillText("a flat skill"));
    write(root_ + "/elsewhere/linked/SKILL.md", skillText("a linked skill"));
    fs::create_directory_symlink(root_ + "/elsewhere/linked", skills_ + "/linked");
    control::Options o;
    o.AllSkills = chatSkillStore(false).List();
    startChat(std::move(o));
    chat_->ModelRef = "p/m";
    // A builder that returns an empty controller lets the session refresh be scheduled without a
    // real model.
    chat_->BuildController = [](const std::string&, const std::vector<provider::Message>&,
                                const std::string&) -> base::Result<std::shared_ptr<control::Controller>> {
      return control::New(control::Options{});
    };
  }

  // Moves the list cursor onto the named skill.
  void select(const std::string& name) {
    // Finds the skill's index in the list in force, then steps the cursor with k or j, one row per
    // key, until it gets there.
    const SkillPicker* p = OpenSkillPickerOf(*chat_);
    ASSERT_NE(p, nullptr);
    const auto list = p->FilteredSkills();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i]->Name == name) {
        while (OpenSkillPickerOf(*chat_)->Sel > static_cast<int>(i)) key("k");
        while (OpenSkillPickerOf(*chat_)->Sel < static_cast<int>(i)) key("j");
        return;
      }
    }
    FAIL() << "no skill " << name;
  }
  // "l" opens the detail, "j" moves from toggle to delete, "enter" asks for confirmation, and "y"
  // confirms even though the cursor rests on Cancel.
  void deleteSelected() {
    key("l");
    key("j");
    key("enter");
    ASSERT_EQ(OpenSkillPickerOf(*chat_)->CurrentMode, SkillPicker::Mode::ConfirmDelete);
    EXPECT_EQ(OpenSkillPickerOf(*chat_)->Confirm, 1) << "the confirmation starts on Cancel";
    key("y");
  }

  std::string skills_;
};

// Saving must write the user file and leave the project file exactly as it was.
TEST_F(SkillPanelTest, ToggleAndSaveWritesTheUserFileOnly) {
  const std::string project_text = "# committed\n";
  write(projectFile(), project_text);
  RunSkillSubcommand(*chat_, "/skills");
  ASSERT_NE(chat_->Picker, nullptr);
  const std::string frame = view();
  EXPECT_NE(frame.find("Manage skills"), std::string::npos) << frame;
  EXPECT_NE(frame.find("↑↓ navigate · Space toggle · Enter save"), std::string::npos) << frame;

  select("flat");
  key("space");
  EXPECT_NE(chat_->Picker->Render(*chat_).find("○ off"), std::string::npos);
  // Enter gives the Save effect: the panel closes and the rebuild command comes back.
  tui::Cmd rebuild = key("enter");
  EXPECT_EQ(chat_->Picker, nullptr);
  EXPECT_TRUE(static_cast<bool>(rebuild)) << "the session rebuild runs";
  EXPECT_TRUE(chat_->ModelSwitchPending);
  EXPECT_EQ(lastNotice(), "disabled skill flat — refreshing session");
  auto user = config::TryLoadForEdit(userFile());
  ASSERT_TRUE(user);
  // The user file lists exactly the one skill that was switched off.
  EXPECT_EQ(user->Skills.DisabledSkills, std::vector<std::string>{"flat"});
  EXPECT_EQ(read(projectFile()), project_text);
}

TEST_F(SkillPanelTest, EnterWithoutChangesAndEscape) {
  RunSkillSubcommand(*chat_, "/skills manage");
  // Two presses of space switch the first skill off and back on, so there is nothing to save.
  key("space");
  key("space");
  EXPECT_FALSE(static_cast<bool>(key("enter")));
  EXPECT_EQ(lastNotice(), "Skills dialog dismissed: No changes");
  // "/skill" opens the panel as well; Esc closes it without writing, so the user file is never
  // created.
  RunSkillSubcommand(*chat_, "/skill");
  key("space");
  key("esc");
  EXPECT_EQ(chat_->Picker, nullptr);
  EXPECT_FALSE(fs::exists(userFile())) << "Esc drops the edits";
}

TEST_F(SkillPanelTest, DeleteDirectoryAndLinkedSkills) {
  RunSkillSubcommand(*chat_, "/skills");
  select("alpha");
  deleteSelected();
  // The whole folder of the skill goes; the panel stays open and returns to the list.
  EXPECT_FALSE(fs::exists(skills_ + "/alpha"));
  EXPECT_EQ(lastNotice(), "deleted skill alpha — refreshing session");
  EXPECT_TRUE(chat_->ModelSwitchPending);
  ASSERT_NE(OpenSkillPickerOf(*chat_), nullptr);
  EXPECT_EQ(OpenSkillPickerOf(*chat_)->CurrentMode, SkillPicker::Mode::Skills);

  chat_->ModelSwitchPending = false;
  select("linked");
  deleteSelected();
  // symlink_status checks the link itself, so this passes only once the link is gone, whatever its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills_ + "/linked")));
  EXPECT_TRUE(fs::exists(root_ + "/elsewhere/linked/SKILL.md")) << "only the link goes";
  EXPECT_TRUE(fs::exists(skills_ + "/flat.md"));
}

TEST_F(SkillPanelTest, RescanFromTheSources) {
  RunSkillSubcommand(*chat_, "/skills");
  // "s" shows the sources, "enter" lists the selected source's skills, and "esc" leaves that list.
  key("s");
  key("enter");
  ASSERT_EQ(OpenSkillPickerOf(*chat_)->CurrentMode, SkillPicker::Mode::SourceSkills);
  key("esc");
  fs::remove_all(project_ + "/.penlark");
  key("r");
  EXPECT_EQ(lastNotice(), "skills rescanned");
  // The emptied project folder is only a diagnostic now: the built-in source is the first row.
  key("enter");
  const std::string text = chat_->Picker->Render(*chat_);
  EXPECT_NE(text.find("Sources  (built-in)"), std::string::npos) << text;
}

// When a rescan leaves no source rows, the source-skills mode falls back to the sources.
TEST(SkillPickerClamp, SourceSkillsFallBackWhenNoSourceIsLeft) {
  skill::Skill s;
  s.Name = "a";
  s.Scope = skill::Scope::Project;
  s.Path = "/p/skills/a.md";
  SkillPicker p({s}, {{"/p/skills", skill::Scope::Project, 0, skill::PathStatus::Ok}}, {});
  p.CurrentMode = SkillPicker::Mode::SourceSkills;
  p.Rescanned({}, {}, {});
  EXPECT_EQ(p.CurrentMode, SkillPicker::Mode::Sources);
}

TEST_F(SkillPanelTest, SubCommands) {
  struct Case {
    std::string Line;
    std::string Notice;  // the last notice, or a piece of the committed view
  };
  // Each case passes when the last notice contains the given piece; "LIST" shows that the
  // subcommand is matched regardless of case.
  const std::vector<Case> cases = {
      {"/skills show", "usage: /skills show <name>"},
      {"/skills new", "usage: /skills new <name> [--global]"},
      {"/skills enable", "usage: /skills enable <name>"},
      {"/skills show nope", "unknown skill: nope"},
      {"/skills Foo", "unknown /skills subcommand Foo — try: /skills, /skills manage, /skills show <name>, "
                      "/skills enable <name>, /skills disable <name>, /skills new <name>, /skills paths"},
      {"/skills LIST", "skills ("},
      {"/skills show flat", "skill: flat"},
      {"/skills paths", "skill paths"},
  };
  for (const auto& c : cases) {
    RunSkillSubcommand(*chat_, c.Line);
    EXPECT_NE(lastNotice().find(c.Notice), std::string::npos) << c.Line << ": " << lastNotice();
  }
}

TEST_F(SkillPanelTest, NewSkillScopes) {
  // Without --global the new skill is a single file in the project folder; with it, the file goes
  // under the home; reusing a name reports a "skill new: " error.
  RunSkillSubcommand(*chat_, "/skills new notes");
  EXPECT_TRUE(fs::exists(skills_ + "/notes.md")) << lastNotice();
  RunSkillSubcommand(*chat_, "/skills new diary --global");
  EXPECT_FALSE(fs::exists(skills_ + "/diary.md"));
  EXPECT_NE(lastNotice().find("created skill \"diary\" at " + home_), std::string::npos) << lastNotice();
  RunSkillSubcommand(*chat_, "/skills new notes");
  EXPECT_NE(lastNotice().find("skill new: "), std::string::npos) << lastNotice();
}

TEST(PanelKeys, TypedTextAndNames) {
  struct Case {
    std::string Key;
    tui::KeyType Type;
    std::string Runes;
  };
  // Single characters, including non-ASCII ones and "/", are typed text; longer ASCII names stay
  // as the key's name.
  const std::vector<Case> cases = {
      {"a", tui::KeyType::Runes, "a"},        {"漢", tui::KeyType::Runes, "漢"},
      {"space", tui::KeyType::Space, " "},    {"enter", tui::KeyType::Char, "enter"},
      {"ctrl+a", tui::KeyType::Char, "ctrl+a"}, {"/", tui::KeyType::Runes, "/"},
  };
  for (const auto& c : cases) {
    const tui::KeyMsg k = panelKeyMsg(c.Key);
    EXPECT_EQ(k.Type, c.Type) << c.Key;
    EXPECT_EQ(k.Runes, c.Runes) << c.Key;
  }
}

}  // namespace
}  // namespace penlark::cli
