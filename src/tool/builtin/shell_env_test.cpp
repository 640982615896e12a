/*
 * Tests the PATH helpers: MergePathLists and SetEnvValue by examples, and, through ShellEnvTest,
 * the PATH merge in BashCommandEnv, the secrets kept out of RunShell's environment, LoginShell's
 * choice and the once-per-shell probe cache. The fixture saves SHELL and swaps a null
 * ShellPATHFunc in at construction, so no real login-shell probe runs, then restores both in
 * TearDown.
 */
#include "tool/builtin/shell_env.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/env.h"
#include "tests/support/secret_env.h"
#include "tests/support/temp_dir.h"
#include "tool/builtin/bash.h"

namespace penlark::tool::builtin {
namespace {

TEST(MergePathListsTest, LoginFirstThenWhatItLacks) {
  struct Case {
    std::string Login, Current, Want;
  };
  const Case cases[] = {
      {"/opt/x:/usr/bin", "/usr/bin:/bin", "/opt/x:/usr/bin:/bin"},
      {"/usr/bin", "/usr/bin:/bin", "/usr/bin:/bin"},
      {" /a : :/b:/a", "/b:/c:", "/a:/b:/c"},
      {"/a", "", "/a"},
      {"", "/usr/bin", "/usr/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(MergePathLists(c.Login, c.Current), c.Want) << c.Login;
}

TEST(SetEnvValueTest, FirstEntryReplacedLaterDropped) {
  // The second PATH entry is dropped and PATHX is kept, because the match needs "PATH=".
  std::vector<std::string> env = {"A=1", "PATH=/x", "B=2", "PATH=/y", "PATHX=3"};
  SetEnvValue(env, "PATH", "/m");
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "PATH=/m", "B=2", "PATHX=3"}));
  std::vector<std::string> none = {"A=1"};
  SetEnvValue(none, "PATH", "/m");
  EXPECT_EQ(none, (std::vector<std::string>{"A=1", "PATH=/m"}));
}

class ShellEnvTest : public testsupport::TempDirTest {
 protected:
  void TearDown() override {
    if (old_shell_) {
      base::env::Setenv("SHELL", *old_shell_);
    } else {
      base::env::Unsetenv("SHELL");
    }
    SetShellPATHFunc(old_func_);
    TempDirTest::TearDown();
  }
  // Initialized at construction, before any test body changes SHELL.
  std::optional<std::string> old_shell_ = base::env::LookupEnv("SHELL");
  // What the other tests of this binary run with; put back afterwards.
  ShellPATHFunc old_func_ = SetShellPATHFunc(nullptr);
};

TEST_F(ShellEnvTest, CommandEnvMergesTheLoginPath) {
  const std::string old_path = base::env::Getenv("PATH");
  const std::string current = "/usr/bin:/bin";
  base::env::Setenv("PATH", current);
  // The spaces and newline around the value must be trimmed, so the expected entry uses the
  // trimmed directory.
  SetShellPATHFunc([](const base::Context&) { return std::string(" /opt/login-only \n"); });
  auto env = BashCommandEnv(base::Context::Background());
  int paths = 0;
  for (const auto& e : env) {
    if (!e.starts_with("PATH=")) continue;
    ++paths;
    EXPECT_EQ(e, "PATH=" + MergePathLists("/opt/login-only", current));
  }
  // SetEnvValue's rewrite must leave exactly one PATH entry.
  EXPECT_EQ(paths, 1);

  // Nothing from the login shell, or nothing new: the process environment as it is.
  for (std::string login : {std::string(), current}) {
    SetShellPATHFunc([login](const base::Context&) { return login; });
    // Equality with Environ shows that an empty or nothing-new login PATH returns the process
    // environment entry for entry.
    EXPECT_EQ(BashCommandEnv(base::Context::Background()), base::env::Environ());
  }
  base::env::Setenv("PATH", old_path);
}

// A shell command of the model's runs with penlark's environment minus its secrets (the user's
// "!" line hands over the whole environment itself).
TEST_F(ShellEnvTest, CommandEnvironmentHoldsNoSecrets) {
  testsupport::SecretEnv secrets;
  ShellCommand cmd;
  cmd.Command = "env";
  const ShellOutcome out = RunShell(base::Context::Background(), cmd);
  ASSERT_FALSE(out.Err) << out.Err->Message();
  // Of the variables SecretEnv knows, only those it lists as passing may show up in the command's
  // output.
  EXPECT_EQ(testsupport::SecretEnv::Seen(out.Output), testsupport::SecretEnv::Passing());
}

TEST_F(ShellEnvTest, LoginShellAndTheCachedProbe) {
  // The fake shell appends a line to count on each run and prints text before a marker line whose
  // value has spaces, so parsing must skip the first line and trim.
  write("sh", "#!/bin/sh\necho x >> '" + path("count") + "'\nprintf 'hi\\n__penlark_BASH_PATH__= /from/login \\n'\n");
  std::filesystem::permissions(path("sh"), std::filesystem::perms::owner_all);
  write("plain", "not executable");
  base::env::Setenv("SHELL", path("plain"));
  // A non-executable $SHELL is passed over for the fixed list.
  EXPECT_NE(LoginShell(), path("plain"));
  base::env::Setenv("SHELL", "  " + path("sh") + " ");
  EXPECT_EQ(LoginShell(), path("sh"));
  EXPECT_EQ(DefaultBashShellPATH(base::Context::Background(), path("sh")), "/from/login");
  // The first cached call probes and stores; the second is served from the cache, so count ends
  // with one line for the direct call and one for the cache.
  EXPECT_EQ(CachedBashShellPATH(base::Context::Background()), "/from/login");
  EXPECT_EQ(CachedBashShellPATH(base::Context::Background()), "/from/login");
  std::ifstream in(path("count"));
  std::string all(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(all, "x\nx\n") << "probed once for the direct call and once for the cache";
  // The later marker line wins and the trailing carriage return is removed.
  EXPECT_EQ(ParseShellPATH("__penlark_BASH_PATH__=/a\r\n__penlark_BASH_PATH__=/b\r\n"), "/b");
}

}  // namespace
}  // namespace penlark::tool::builtin
