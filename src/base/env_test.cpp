#include "base/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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
  Unsetenv("PENLARK_ENV_TEST_A");
  Unsetenv("PENLARK_ENV_TEST_B");
}

bool hasEntry(const std::vector<std::string>& env, std::string_view entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}
size_t countName(const std::vector<std::string>& env, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  return static_cast<size_t>(
      std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
}

// What penlark loads for itself (an environment file's line, a key typed into setup) is penlark's:
// a child, even the user's own line, starts from the environment penlark started with. What a
// deliberate Setenv or Unsetenv changes reaches children.
TEST(EnvTest, WhatPenlarkLoadsReachesNoChild) {
  testsupport::ScopedEnv env;
  env.Set("PL_ENV_FROM_START", "started-with");
  env.Set("PL_ENV_LOADED", std::nullopt);
  env.Set("PL_ENV_GONE", "gone-soon");
  ASSERT_TRUE(SetenvIfUnset("PL_ENV_LOADED", "from-a-file"));
  SetOwn("PL_ENV_FROM_START", "typed-into-setup");
  env.Set("PL_ENV_GONE", std::nullopt);

  EXPECT_EQ(Getenv("PL_ENV_LOADED"), "from-a-file");
  EXPECT_EQ(Getenv("PL_ENV_FROM_START"), "typed-into-setup");
  for (const auto& child : {WholeEnviron(), Environ()}) {
    EXPECT_EQ(countName(child, "PL_ENV_LOADED"), 0u);
    EXPECT_TRUE(hasEntry(child, "PL_ENV_FROM_START=started-with"));
    EXPECT_EQ(countName(child, "PL_ENV_GONE"), 0u);
  }
  env.Set("PL_ENV_LOADED", "set-on-purpose");
  EXPECT_TRUE(hasEntry(WholeEnviron(), "PL_ENV_LOADED=set-on-purpose"));
  EXPECT_EQ(countName(WholeEnviron(), "PL_ENV_LOADED"), 1u);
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
      {"SSH_AUTH_SOCK", true},  // AUTH is a word of it
      {"OPENAI_API_KEY", true},
      {"key", true},
      {"GitHub_Token", true},
      {"NPM_TOKEN", true},
      {"AWS_SECRET_ACCESS_KEY", true},
      {"db_password", true},
      {"MYSQL_PWD", false},  // the rule is the words and the registered names
      {"PL_ENV_TEST_LLM", true},
      {"pl_env_test_llm", false},  // a registered name is one variable, spelled exactly
      {"PL_ENV_TEST_LLM_2", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSecretName(c.Name), c.Secret) << c.Name;
}

// What a child receives of one variable, judged by its name and its value, both ways.
TEST(EnvTest, WithoutSecretsJudgesNamesByWholeWordsAndValuesByURLPasswords) {
  struct Case {
    const char* Entry;
    bool Passes;
  };
  const Case cases[] = {
      // Credentials under names the words catch, or in a URL's password.
      {"HTTPS_PROXY=http://user:pass@proxy.example:3128", false},
      {"https_proxy=http://user:p%40ss@proxy.example", false},
      {"DATABASE_URL=postgres://app:pw@db.example/app", false},
      {"REDIS_URL=redis://:hunter2@cache:6379/0", false},
      {"PL_MIRRORS=https://a.example/x http://u:p@b.example/y", false},
      {"GH_PAT=github_pat_11A", false},
      {"SENTRY_DSN=https://abc@o1.ingest.example/1", false},
      {"CI_JOB_JWT=eyJhbGciOi", false},
      {"OPENAI_API_KEY=sk-1", false},
      {"AWS_SECRET_ACCESS_KEY=x", false},
      {"GITHUB_TOKEN=ghp_1", false},
      {"DOCKER_AUTH_CONFIG={}", false},
      {"GOOGLE_APPLICATION_CREDENTIALS=/k.json", false},
      {"AZURE_CREDENTIAL=x", false},
      {"SMTP_PASS=x", false},
      {"LDAP_PASSWD=x", false},
      {"npm_config__auth=x", false},
      // Names that merely hold the letters, and URLs without a password.
      {"TOKENIZERS_PARALLELISM=false", true},
      {"KEYTIMEOUT=1", true},
      {"PYTHON_KEYRING_BACKEND=keyring.backends.null.Keyring", true},
      {"MONKEY_PATCH=1", true},
      {"PATH=/usr/bin:/bin", true},
      {"XAUTHORITY=/home/u/.Xauthority", true},
      {"PASSENGER_APP_ENV=dev", true},
      {"HTTPS_PROXY=http://proxy:3128", true},
      {"HTTP_PROXY=http://[::1]:3128", true},
      {"PL_REMOTE=ssh://git@host.example:22/repo.git", true},
      {"PL_URL=http://user:@host.example/", true},  // an empty password
      {"PL_MAIL=me@example.com", true},
      {"PL_NOTE=a://b", true},
      {"PL_TIME=12:30@home", true},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> kept = WithoutSecrets({c.Entry});
    EXPECT_EQ(kept.size() == 1, c.Passes) << c.Entry;
  }
}

// git's settings in the environment stay or go together, judged by what they set: a count whose
// keys were dropped makes every git fail ("unable to parse command-line config").
TEST(EnvTest, GitSettingsFromTheEnvironmentStayOrGoTogether) {
  struct Case {
    std::vector<std::string> Entries;
    bool Kept;
  };
  const Case cases[] = {
      {{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=safe.directory", "GIT_CONFIG_VALUE_0=*"}, true},
      {{"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=core.excludesFile", "GIT_CONFIG_VALUE_0=/home/u/.gitignore",
        "GIT_CONFIG_KEY_1=url.git@github.com:.insteadOf", "GIT_CONFIG_VALUE_1=https://github.com/"},
       true},
      {{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=user.signingKey", "GIT_CONFIG_VALUE_0=ABCD"}, true},
      {{"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=safe.directory", "GIT_CONFIG_VALUE_0=*",
        "GIT_CONFIG_KEY_1=http.extraHeader", "GIT_CONFIG_VALUE_1=AUTHORIZATION: basic eDp5"},
       false},
      {{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.https://example.com/.extraheader",
        "GIT_CONFIG_VALUE_0=X-Token: t"},
       false},
      {{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=credential.helper", "GIT_CONFIG_VALUE_0=store"}, false},
      {{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=url.https://x-access-token:ghs_1@github.com/.insteadOf",
        "GIT_CONFIG_VALUE_0=https://github.com/"},
       false},
      {{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=remote.origin.url",
        "GIT_CONFIG_VALUE_0=https://ghp_1@github.com/a/b"},
       false},
      {{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=sendemail.smtpPass", "GIT_CONFIG_VALUE_0=pw"}, false},
      {{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.proxy", "GIT_CONFIG_VALUE_0=http://u:p@proxy:3128"},
       false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> in = c.Entries;
    in.insert(in.begin(), "PATH=/bin");
    std::vector<std::string> want = {"PATH=/bin"};
    if (c.Kept) want = in;
    EXPECT_EQ(WithoutSecrets(in), want) << c.Entries.at(1);
  }
  // Other git variables are judged like any variable.
  EXPECT_EQ(WithoutSecrets({"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_KEY_X=x", "GIT_ASKPASS=/bin/true"}),
            (std::vector<std::string>{"GIT_CONFIG_GLOBAL=/dev/null", "GIT_ASKPASS=/bin/true"}));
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
