/*
 * Tests how skill enable and disable changes are saved to the user config and how the session is
 * then rebuilt. Each test starts with a ChatTUI on a controller that knows the skills alpha and
 * beta. The user config file starts with a comment line and alpha disabled. BuildController is
 * stubbed so that it records the model and session it was called with. A refused save must leave
 * the file byte for byte as it was and keep ModelSwitchPending false. An accepted save rewrites
 * the file, sets the flag and returns a Cmd whose Func produces a ModelSwitchMsg.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "cli/panels/skill_manager.h"
#include "cli/render/theme.h"
#include "control/control.h"
#include "tests/support/temp_dir.h"

namespace penlark::cli {
namespace {

// Only Name and Scope are set, which is all the controller's AllSkills needs here to resolve a
// name.
skill::Skill named(std::string name) {
  skill::Skill s;
  s.Name = std::move(name);
  s.Scope = skill::Scope::Project;
  return s;
}

class SkillRefreshTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Colour is turned off so that the notice text searched by the checks below is plain.
    SetUseColor(false);
    control::Options o;
    o.AllSkills = {named("alpha"), named("beta")};
    ctrl_ = control::New(std::move(o));
    chat_ = std::make_unique<ChatTUI>(ctrl_, "", std::make_shared<EventQueue>(16), 80);
    chat_->ModelRef = "p/m";
    // The stub records "model|session" in built_with_ and returns a new, empty controller, so
    // tests can check what the rebuild was asked for.
    chat_->BuildController = [this](const std::string& model, const std::vector<provider::Message>&,
                                   const std::string& session) -> base::Result<std::shared_ptr<control::Controller>> {
      built_with_ = model + "|" + session;
      return control::New(control::Options{});
    };
    user_ = path("config.toml");
    // The starting file disables alpha, so the save tests can check whether that entry is kept or
    // dropped.
    write("config.toml", "# mine\n[skills]\ndisabled_skills = [\"alpha\"]\n");
  }
  std::string read(const std::string& p) const {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Returns "" when the transcript is empty, so the find checks fail rather than read past the
  // end.
  std::string lastNotice() const { return chat_->Transcript().empty() ? "" : chat_->Transcript().back(); }

  std::shared_ptr<control::Controller> ctrl_;
  std::unique_ptr<ChatTUI> chat_;
  std::string user_;
  std::string built_with_;
};

TEST_F(SkillRefreshTest, FailuresWriteNothing) {
  struct Case {
    std::string Name;
    std::map<std::string, bool> Changes;
    std::string Notice;
  };
  // std::map orders keys, so "aaa" is checked before the valid "beta" and "zzz" after the valid
  // "alpha". In both cases nothing is written. The verb in the notice follows the unknown entry's
  // bool: true gives "enable", false gives "disable".
  const Case cases[] = {
      {"unknown name first", {{"aaa", true}, {"beta", false}}, "skill enable: unknown skill: aaa"},
      {"unknown name last", {{"alpha", true}, {"zzz", false}}, "skill disable: unknown skill: zzz"},
  };
  const std::string before = read(user_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    tui::Cmd cmd = skillSaveEnabledChanges(*chat_, c.Changes, user_);
    EXPECT_FALSE(cmd);
    EXPECT_NE(lastNotice().find(c.Notice), std::string::npos) << lastNotice();
    // The file is compared with the exact text read before the loop, so any rewrite at all would
    // fail here.
    EXPECT_EQ(read(user_), before);
    EXPECT_FALSE(chat_->ModelSwitchPending);
  }
  // A file that does not decode is reported and left as it is.
  write("config.toml", "[skills\nbroken = ");
  EXPECT_FALSE(skillSaveEnabledChanges(*chat_, {{"beta", false}}, user_));
  EXPECT_NE(lastNotice().find("skill toggle: "), std::string::npos) << lastNotice();
  EXPECT_EQ(read(user_), "[skills\nbroken = ");

  // With no rebuild hook, even a valid change is refused before the file is touched.
  chat_->BuildController = nullptr;
  EXPECT_FALSE(skillSaveEnabledChanges(*chat_, {{"beta", false}}, user_));
  EXPECT_NE(lastNotice().find("skill toggle unavailable in this session"), std::string::npos);
}

TEST_F(SkillRefreshTest, SaveWritesTheUserFileAndRebuilds) {
  // The notice repeats the name as given; the file gets the skill's own name.
  tui::Cmd cmd = skillSaveEnabledChanges(*chat_, {{" beta ", false}}, user_);
  ASSERT_TRUE(cmd);
  EXPECT_NE(lastNotice().find("disabled skill  beta  — refreshing session"), std::string::npos) << lastNotice();
  std::string saved = read(user_);
  EXPECT_NE(saved.find("\"beta\""), std::string::npos) << saved;
  // alpha was already disabled in the file and stays listed next to the new beta entry.
  EXPECT_NE(saved.find("\"alpha\""), std::string::npos) << saved;
  EXPECT_TRUE(chat_->ModelSwitchPending);

  ASSERT_NE(cmd.node(), nullptr);
  ASSERT_EQ(cmd.node()->Kind, tui::Cmd::CmdKind::Func);
  // Running the deferred Func with a background context is what calls the stubbed BuildController.
  tui::Msg m = cmd.node()->Func(base::Context::Background());
  const auto* sw = m.As<ModelSwitchMsg>();
  ASSERT_NE(sw, nullptr);
  EXPECT_FALSE(sw->Err.has_value());
  EXPECT_EQ(sw->Ref, "p/m");
  EXPECT_EQ(sw->OldCtrl, ctrl_);
  EXPECT_NE(sw->Ctrl, nullptr);
  // The rebuild is given the current model reference and the old controller's own session path.
  EXPECT_EQ(built_with_, "p/m|" + ctrl_->SessionPath());

  // Enabling what is already on still rewrites and rebuilds; several changes are counted.
  chat_->ModelSwitchPending = false;
  // Setting both skills to true removes both from the disabled list, even though alpha's change
  // only confirms the shown state.
  EXPECT_TRUE(skillSaveEnabledChanges(*chat_, {{"alpha", true}, {"beta", true}}, user_));
  EXPECT_NE(lastNotice().find("updated 2 skills — refreshing session"), std::string::npos) << lastNotice();
  saved = read(user_);
  EXPECT_EQ(saved.find("\"alpha\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("\"beta\""), std::string::npos) << saved;

  // The first rebuild installed: it says the session was refreshed, for the model is the one it was.
  chat_->Update(m);
  EXPECT_EQ(lastNotice().find("switched to"), std::string::npos) << lastNotice();
  EXPECT_NE(lastNotice().find("session refreshed"), std::string::npos) << lastNotice();
}

TEST_F(SkillRefreshTest, RefreshNeedsARebuildAndAController) {
  // Without BuildController the refresh is refused, and the refusal is reported in the transcript.
  chat_->BuildController = nullptr;
  EXPECT_FALSE(scheduleSkillSessionRefresh(*chat_, "skill delete", "x"));
  EXPECT_NE(lastNotice().find("skill refresh unavailable in this session"), std::string::npos);
  chat_->BuildController = [](const std::string&, const std::vector<provider::Message>&,
                             const std::string&) -> base::Result<std::shared_ptr<control::Controller>> {
    return base::Fail("no model");
  };
  // With no current controller the refresh returns an empty Cmd and adds no transcript line.
  chat_->Ctrl = nullptr;
  size_t n = chat_->Transcript().size();
  EXPECT_FALSE(scheduleSkillSessionRefresh(*chat_, "skill delete", "x"));
  EXPECT_EQ(chat_->Transcript().size(), n);
  chat_->Ctrl = ctrl_;
  // An empty detail string still schedules a rebuild. The stub's failure then arrives as Err
  // inside the ModelSwitchMsg rather than as an empty Cmd.
  tui::Cmd cmd = scheduleSkillSessionRefresh(*chat_, "skill delete", "");
  ASSERT_TRUE(cmd);
  tui::Msg m = cmd.node()->Func(base::Context::Background());
  const auto* sw = m.As<ModelSwitchMsg>();
  ASSERT_NE(sw, nullptr);
  ASSERT_TRUE(sw->Err.has_value());
  EXPECT_EQ(sw->Err->Message(), "no model");
}

}  // namespace
}  // namespace penlark::cli
