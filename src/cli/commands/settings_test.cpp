/*
 * Tests the language and auto-plan helpers with tables, and the two commands inside
 * TempProjectTest's temporary home and project. Each command test checks both the last notice and
 * what the configuration files hold afterwards. The fixture removes PENLARK_LANG and colour and
 * restores the English catalogue at teardown. Tests that depend on the locale set the remaining
 * variables through env_.
 */
#include "cli/commands/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/render/theme.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "cli/commands/temp_project_test.h"

namespace penlark::cli {
namespace {

namespace fs = std::filesystem;

TEST(NormalizeLanguageArg, Words) {
  struct Case {
    std::string In, Want;
    bool Ok;
  };
  // Covers each accepted spelling, including case and surrounding spaces. "fr" and a word with an
  // inner space must fail with the usage message.
  const std::vector<Case> cases = {
      {"", "", true},        {"auto", "", true},   {" Detect ", "", true}, {"default", "", true},
      {"EN", "en", true},    {"english", "en", true}, {"zh", "zh", true}, {"cn", "zh", true},
      {"Chinese", "zh", true}, {"中文", "zh", true}, {"fr", "", false},   {"e n", "", false},
  };
  for (const auto& c : cases) {
    auto r = NormalizeLanguageArg(c.In);
    // ASSERT stops a failing case before error() or the value is read from the wrong side.
    ASSERT_EQ(r.has_value(), c.Ok) << c.In;
    if (c.Ok) {
      EXPECT_EQ(*r, c.Want) << c.In;
    } else {
      EXPECT_EQ(r.error().Message(), "usage: /language auto|en|zh");
    }
  }
}

TEST(CliAutoPlanMode, Values) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"on", "on"}, {" ASK ", "on"}, {"On", "on"}, {"off", "off"}, {"", "off"}, {"maybe", "off"}}) {
    EXPECT_EQ(CliAutoPlanMode(in), want) << in;
  }
}

TEST(DescribeLanguages, MarksTheCurrentRow) {
  // Makes the catalogue English, so the row descriptions are the known texts below.
  i18n::DetectLanguage("en");
  EXPECT_EQ(DescribeLanguages("auto", "zh"),
            "• auto   auto-detect from PENLARK_LANG / locale · current · zh\n"
            "  en     English\n"
            "  zh     中文");
  EXPECT_EQ(DescribeLanguages("zh", "zh"),
            "  auto   auto-detect from PENLARK_LANG / locale\n"
            "  en     English\n"
            "• zh     中文 · current");
}

using SettingsTest = TempProjectTest;

TEST_F(SettingsTest, AutoPlanWritesTheUserFile) {
  // The user file lies under the fixture's XDG directory.
  ASSERT_EQ(userFile(), xdg_ + "/penlark/config.toml");
  // The stored word is "on", not the "ask" that was typed.
  RunAutoPlanCommand(*chat_, "/auto-plan ask");
  EXPECT_EQ(lastNotice(), "· auto-plan set to on");
  auto cfg = config::TryLoadForEdit(userFile());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Agent.AutoPlan, "on");
  struct stat st{};
  ASSERT_EQ(stat(userFile().c_str(), &st), 0);
  // The written user file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RunAutoPlanCommand(*chat_, "/auto-plan");
  EXPECT_EQ(lastNotice(), "· auto-plan: on (usage: /auto-plan off|on)");
  RunAutoPlanCommand(*chat_, "/auto-plan maybe");
  // The validation message from SetAutoPlan comes through behind the command's prefix.
  EXPECT_EQ(lastNotice(), "· auto-plan: auto_plan \"maybe\": must be off|on");
  RunAutoPlanCommand(*chat_, "/auto-plan on off");
  EXPECT_EQ(lastNotice(), "· usage: /auto-plan off|on");
  // None of the three failed calls changed the stored value.
  EXPECT_EQ(config::TryLoadForEdit(userFile())->Agent.AutoPlan, "on");
}

TEST_F(SettingsTest, AFileThatDoesNotParseIsLeftAlone) {
  // The unclosed table header makes the TOML unparseable.
  const std::string broken = "[agent\nauto_plan = \"off\"\n";
  write(userFile(), broken);
  RunAutoPlanCommand(*chat_, "/auto-plan on");
  EXPECT_TRUE(lastNotice().starts_with("· auto-plan: ")) << lastNotice();
  // The failed edit left the file exactly as written.
  EXPECT_EQ(read(userFile()), broken);
  RunLanguageSubcommand(*chat_, "/language en");
  EXPECT_TRUE(lastNotice().starts_with("· language: ")) << lastNotice();
  EXPECT_EQ(read(userFile()), broken);
}

TEST_F(SettingsTest, LanguageWithNoFilesWritesTheUserFile) {
  // With no project file and no user file, the user file is written and no penlark.toml is
  // created. The notice is in Chinese because the catalogue has switched.
  RunLanguageSubcommand(*chat_, "/language 中文");
  EXPECT_EQ(lastNotice(), "· 语言已设为 zh（当前解析为：zh）") << lastNotice();
  EXPECT_FALSE(fs::exists("penlark.toml"));
  EXPECT_EQ(config::TryLoadForEdit(userFile())->Language, "zh");
}

TEST_F(SettingsTest, AutomaticLanguageInTheProjectClearsTheUserOverride) {
  // Clears every variable that could name a language, leaving LANG=C.UTF-8, which names none.
  for (const char* v : {"PENLARK_LANG", "LC_ALL", "LC_MESSAGES"}) env_.Set(v, std::nullopt);
  env_.Set("LANG", "C.UTF-8");
  write(userFile(), "language = \"en\"\n");
  write(projectFile(), "language = \"zh\"\n");
  // The project file exists, so it receives the empty setting; the user file's "en" is cleared
  // afterwards.
  RunLanguageSubcommand(*chat_, "/language detect");
  // Nothing in the environment names a language: the built-in default.
  EXPECT_EQ(lastNotice(), "· 语言已设为 auto（当前解析为：zh）") << lastNotice();
  // Both explicit choices are gone from the files.
  EXPECT_EQ(read(userFile()).find("\"en\""), std::string::npos) << read(userFile());
  EXPECT_EQ(read("penlark.toml").find("\"zh\""), std::string::npos) << read("penlark.toml");
  // With no file choosing one, PENLARK_LANG decides, as the listing says.
  env_.Set("PENLARK_LANG", "en");
  RunLanguageSubcommand(*chat_, "/language");
  EXPECT_NE(lastNotice().find("• auto   auto-detect from PENLARK_LANG / locale · current · en"), std::string::npos)
      << lastNotice();
}

TEST_F(SettingsTest, LanguageListing) {
  // A language set in the user file counts as a choice, so the en row is marked instead of auto.
  write(userFile(), "language = \"en\"\n");
  RunLanguageSubcommand(*chat_, "/language");
  EXPECT_NE(lastNotice().find("languages:"), std::string::npos);
  EXPECT_NE(lastNotice().find("• en     English · current"), std::string::npos) << lastNotice();
  RunLanguageSubcommand(*chat_, "/language en zh");
  // Two arguments produce only the switch hint.
  EXPECT_EQ(lastNotice(), "· switch with /language <auto|en|zh>");
}

}  // namespace
}  // namespace penlark::cli
