#include "cli/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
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

}  // namespace
}  // namespace penlark::cli
