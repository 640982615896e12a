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
#include "netclient/netclient.h"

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
