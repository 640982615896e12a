#include "cli/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/time.h"
#include "cli/chat_launcher.h"
#include "i18n/i18n.h"
#include "netclient/netclient.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace penlark::cli {
namespace {

namespace stdfs = std::filesystem;

// Start-up fixes the user's directories and starts libcurl before anything else runs: what the
// environment says afterwards (as an environment file could make it say) moves no user path and
// turns on no TLS key log. Start-up happens once per process, so it runs in a child.
TEST(StartUp, FixesUserDirectoriesAndStartsTheHttpLibraryFirst) {
  char tmpl[] = "/tmp/penlark-cli-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string keys = dir + "/keys.log";
  EXPECT_EXIT(
      {
        ::setenv("HOME", dir.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("SSLKEYLOGFILE");
        ::fclose(stdout);  // the version line is not what is tested here
        const std::vector<std::string> args = {"version"};
        if (cli::Run(args, "test") != 0) std::exit(2);
        ::setenv("XDG_CONFIG_HOME", (dir + "/evil").c_str(), 1);
        ::setenv("HOME", "/elsewhere", 1);
        ::setenv("SSLKEYLOGFILE", keys.c_str(), 1);
        netclient::GlobalInit();
        bool ok = base::fs::UserConfigDir().value() == dir + "/.config" &&
                  base::fs::HomeDir().value() == dir && !stdfs::exists(keys);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  stdfs::remove_all(dir);
}

// Which language penlark speaks: a language the user's own files set outranks PENLARK_LANG and
// the locale; the built-in default (Chinese) applies only when none of them decides.
class InterfaceLanguage : public testsupport::TempDirTest {};

TEST_F(InterfaceLanguage, FilesThenEnvironmentThenDefault) {
  struct Case {
    std::string Name;
    std::optional<std::string> User, Project;  // the language lines of the two files
    std::optional<std::string> PenlarkLang, Lang;
    std::string Want;
  };
  const Case cases[] = {
      {"nothing decides: the built-in default", {}, {}, {}, {}, "zh"},
      {"PENLARK_LANG without files", {}, {}, "en", {}, "en"},
      {"an English locale without files", {}, {}, {}, "en_US.UTF-8", "en"},
      {"a locale naming no language", {}, {}, {}, "C.UTF-8", "zh"},
      {"a user file without a language", "", {}, "en", {}, "en"},
      {"the user file's choice outranks PENLARK_LANG", "language = \"zh\"", {}, "en", "en_US.UTF-8", "zh"},
      {"the stored English choice outranks a Chinese locale",
       "language = \"en\"",
       {},
       {},
       "zh_CN.UTF-8",
       "en"},
      {"the project's file over the user's", "language = \"zh\"", "language = \"en\"", {}, {}, "en"},
      {"auto follows the environment", "language = \"auto\"", {}, "en", {}, "en"},
      {"auto with nothing else: the default", "language = \"auto\"", {}, {}, {}, "zh"},
  };
  const std::string cwd = stdfs::current_path().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string home = path(std::to_string(&c - cases));
    stdfs::create_directories(home + "/.config/penlark");
    stdfs::create_directories(home + "/proj");
    if (c.User) write(std::to_string(&c - cases) + "/.config/penlark/config.toml", *c.User + "\n");
    if (c.Project) write(std::to_string(&c - cases) + "/proj/penlark.toml", *c.Project + "\n");
    testsupport::ScopedEnv env;
    env.Set("HOME", home);
    env.Set("XDG_CONFIG_HOME", std::nullopt);
    env.Set("PENLARK_LANG", c.PenlarkLang);
    env.Set("LC_ALL", std::nullopt);
    env.Set("LC_MESSAGES", std::nullopt);
    env.Set("LANG", c.Lang);
    stdfs::current_path(home + "/proj");
    EXPECT_EQ(applyInterfaceLanguage(), c.Want);
    EXPECT_EQ(&i18n::Active(), c.Want == "zh" ? &i18n::kChinese : &i18n::kEnglish);
    stdfs::current_path(cwd);
  }
  i18n::DetectLanguage("en");
}

// A picker row shows the file's time in local time as "01-02 15:04" and the turn count with the
// preview, or the stand-in when there is no user message yet.
TEST(ResumePicker, RowsShowLocalTimeTurnsAndPreview) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  agent::SessionInfo info;
  info.ModTime = *base::timefmt::ParseRFC3339("2026-03-14T00:05:00Z");
  info.Turns = 3;
  info.Preview = "outline chapter one";
  const MenuItem row = ResumeRow(info);
  EXPECT_EQ(row.Name, "03-14 09:05");
  EXPECT_EQ(row.Desc, "3 turns · outline chapter one");
  info.Turns = 0;
  info.Preview.clear();
  EXPECT_EQ(ResumeRow(info).Desc, "0 turns · (no user message yet)");
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace penlark::cli
