#include "base/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/secret_env.h"

namespace penlark::base::env {
namespace {

TEST(EnvTest, SetIfUnsetNeverOverridesAndKeepsEmptyValues) {
  Unsetenv("PENLARK_ENV_TEST_A");
  EXPECT_FALSE(LookupEnv("PENLARK_ENV_TEST_A").has_value());
  EXPECT_TRUE(SetenvIfUnset("PENLARK_ENV_TEST_A", "one"));
  EXPECT_FALSE(SetenvIfUnset("PENLARK_ENV_TEST_A", "two"));
  EXPECT_EQ(Getenv("PENLARK_ENV_TEST_A"), "one");

  // A variable set to the empty string counts as set.
  Setenv("PENLARK_ENV_TEST_B", "");
  EXPECT_FALSE(SetenvIfUnset("PENLARK_ENV_TEST_B", "x"));
  ASSERT_TRUE(LookupEnv("PENLARK_ENV_TEST_B").has_value());
  EXPECT_EQ(*LookupEnv("PENLARK_ENV_TEST_B"), "");

  EXPECT_FALSE(SetenvIfUnset("", "x"));
  EXPECT_FALSE(SetenvIfUnset("A=B", "x"));
  auto all = Environ();
  EXPECT_NE(std::find(all.begin(), all.end(), "PENLARK_ENV_TEST_A=one"), all.end());
  Unsetenv("PENLARK_ENV_TEST_A");
  Unsetenv("PENLARK_ENV_TEST_B");
}

TEST(EnvTest, SecretNames) {
  AddSecretNames({"PL_ENV_TEST_LLM", ""});
  struct Case {
    const char* Name;
    bool Secret;
  };
  const Case cases[] = {
      {"PATH", false},
      {"HOME", false},
      {"SSH_AUTH_SOCK", false},
      {"OPENAI_API_KEY", true},
      {"key", true},
      {"GitHub_Token", true},
      {"NPM_TOKEN", true},
      {"AWS_SECRET_ACCESS_KEY", true},
      {"db_password", true},
      {"MYSQL_PWD", false},  // the rule is the four words and the registered names
      {"PL_ENV_TEST_LLM", true},
      {"pl_env_test_llm", false},  // a registered name is one variable, spelled exactly
      {"PL_ENV_TEST_LLM_2", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSecretName(c.Name), c.Secret) << c.Name;
}

// A child's environment leaves every secret out, while penlark itself still reads them.
TEST(EnvTest, EnvironLeavesTheSecretsOut) {
  testsupport::SecretEnv secrets;
  EXPECT_EQ(testsupport::SecretEnv::Seen(Environ()), testsupport::SecretEnv::Passing());
  for (const auto& v : testsupport::kSecretEnvVars) {
    EXPECT_EQ(Getenv(v.Name), testsupport::SecretEnv::ValueOf(v.Name)) << v.Name;
  }
}

// Readers and writers on many threads at once: without the lock glibc may hand a reader a
// pointer into an environment array that a concurrent setenv is reallocating.
TEST(EnvTest, ConcurrentReadsAndAddsAreSafe) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        std::string name = "PENLARK_ENV_RACE_" + std::to_string(t) + "_" + std::to_string(i);
        SetenvIfUnset(name, "v");
        EXPECT_EQ(Getenv(name), "v");
        (void)Environ();
      }
    });
  }
  threads.clear();
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 200; ++i) Unsetenv("PENLARK_ENV_RACE_" + std::to_string(t) + "_" + std::to_string(i));
}

}  // namespace
}  // namespace penlark::base::env
