#include "base/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/secret_env.h"
#include "tests/support/test_paths.h"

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

// Both sides of the name rule: secrets joined into one word, at the end of a name or well known,
// and the names programs need that hold the same letters.
TEST(EnvTest, SecretNames) {
  AddSecretNames({"PL_ENV_TEST_LLM", ""});
  struct Case {
    const char* Name;
    bool Secret;
  };
  const Case cases[] = {
      // A part that is or ends with a secret's word.
      {"PGPASSWORD", true},
      {"db_password", true},
      {"LDAP_PASSWD", true},
      {"GPG_PASSPHRASE", true},
      {"CLIENTSECRET", true},
      {"AWS_SECRET_ACCESS_KEY", true},
      {"GitHub_Token", true},
      {"NPM_TOKEN", true},
      {"NGROK_AUTHTOKEN", true},
      {"SESSIONCOOKIE", true},
      {"GOOGLE_APPLICATION_CREDENTIALS", true},
      {"AZURE_CREDENTIAL", true},
      {"CI_JOB_JWT_V2", true},
      {"PL_BEARER", true},
      {"HTTP_AUTHORIZATION", true},
      {"APIKEY", true},
      {"OPENAI_APIKEY", true},
      {"SECRETKEY", true},
      {"X-Api-Key", true},
      // The last part.
      {"OPENAI_API_KEY", true},
      {"key", true},
      {"MYSQL_PWD", true},
      {"SENTRY_DSN", true},
      {"npm_config__auth", true},
      {"SMTP_PASS", true},
      {"GH_PAT", true},
      // Well known.
      {"SSHPASS", true},
      {"DOCKER_AUTH_CONFIG", true},
      {"AWS_ACCESS_KEY_ID", true},
      // Registered, spelled exactly.
      {"PL_ENV_TEST_LLM", true},
      {"pl_env_test_llm", false},
      {"PL_ENV_TEST_LLM_2", false},
      // What programs need, and names that merely hold the letters.
      {"PWD", false},
      {"OLDPWD", false},
      {"KEYTIMEOUT", false},
      {"TOKENIZERS_PARALLELISM", false},
      {"SSH_AUTH_SOCK", false},
      {"XAUTHORITY", false},
      {"SSH_ASKPASS", false},
      {"GIT_ASKPASS", false},
      {"PASSENGER_APP_ENV", false},
      {"PYTHON_KEYRING_BACKEND", false},
      {"MONKEY_PATCH", false},
      {"KEYMAP", false},
      {"prompt_tokens", false},
      {"PATH", false},
      {"HOME", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSecretName(c.Name), c.Secret) << c.Name;
}

// What a child receives of one variable, judged by its name and its value, both ways.
TEST(EnvTest, WithoutSecretsJudgesNamesAndValues) {
  struct Case {
    const char* Entry;
    bool Passes;
  };
  const Case cases[] = {
      // Credentials under secret names, in a URL's password or query, or before a proxy's host.
      {"HTTPS_PROXY=http://user:pass@proxy.example:3128", false},
      {"https_proxy=http://user:p%40ss@proxy.example", false},
      {"http_proxy=user:pass@proxy.example:3128", false},
      {"ALL_PROXY=:pw@proxy.example", false},
      {"DATABASE_URL=postgres://app:pw@db.example/app", false},
      {"DATABASE_URL=postgres://db.example/app?user=app&password=pw", false},
      {"PL_FEED=https://feeds.example/x.xml?api-key=k#top", false},
      {"PL_NOTEBOOK=http://127.0.0.1:8888/lab?token=abc", false},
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
      // Names that merely hold the letters, and values without a credential.
      {"TOKENIZERS_PARALLELISM=false", true},
      {"KEYTIMEOUT=1", true},
      {"PWD=/home/u/novel", true},
      {"OLDPWD=/home/u", true},
      {"SSH_AUTH_SOCK=/run/user/1000/keyring/ssh", true},
      {"PYTHON_KEYRING_BACKEND=keyring.backends.null.Keyring", true},
      {"MONKEY_PATCH=1", true},
      {"PATH=/usr/bin:/bin", true},
      {"XAUTHORITY=/home/u/.Xauthority", true},
      {"PASSENGER_APP_ENV=dev", true},
      {"HTTPS_PROXY=http://proxy:3128", true},
      {"http_proxy=proxy.example:3128", true},
      {"HTTP_PROXY=http://[::1]:3128", true},
      {"no_proxy=localhost,127.0.0.1,.corp.example", true},
      {"PL_REMOTE=ssh://git@host.example:22/repo.git", true},
      {"PL_URL=http://user:@host.example/", true},  // an empty password
      {"PL_SEARCH=https://search.example/?q=tokens&page=2", true},
      {"PL_EMPTY=https://h.example/?token=", true},
      {"PL_MAIL=me@example.com", true},
      {"PL_NOTE=a://b", true},
      {"PL_TIME=12:30@home", true},  // a password without a scheme counts in a proxy's address only
      {"SESSION_MANAGER=local/host:@/tmp/.ICE-unix/1402,unix/host:/tmp/.ICE-unix/1402", true},
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", true},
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
      {{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.proxy", "GIT_CONFIG_VALUE_0=u:p@proxy:3128"}, false},
      {{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.proxy", "GIT_CONFIG_VALUE_0=proxy:3128"}, true},
      // What "git -c" passes on: the same judgement of each setting, one variable for all.
      {{"GIT_CONFIG_PARAMETERS='safe.directory'='*' 'core.quotepath'='false' 'c.flag'= 'user.signingkey'='AB'"},
       true},
      {{"GIT_CONFIG_PARAMETERS='alias.hi'=''\\!'echo it'\\''s' 'core.editor=vi'"}, true},
      {{"GIT_CONFIG_PARAMETERS='safe.directory'='*' 'http.extraheader'='AUTHORIZATION: bearer eDp5'"}, false},
      {{"GIT_CONFIG_PARAMETERS='http.proxy'='u:p@proxy:3128'"}, false},
      {{"GIT_CONFIG_PARAMETERS='remote.origin.url'='https://h.example/r.git?access_token=t'"}, false},
      {{"GIT_CONFIG_PARAMETERS='url.https://x:ghs_1@github.com/.insteadof'='https://github.com/'"}, false},
      {{"GIT_CONFIG_PARAMETERS='credential.helper=store'"}, false},  // the older form, key=value in one
      {{"GIT_CONFIG_PARAMETERS='a.b'=v"}, false},                    // not git's form: git refuses it too
  };
  for (const auto& c : cases) {
    std::vector<std::string> in = c.Entries;
    in.insert(in.begin(), "PATH=/bin");
    std::vector<std::string> want = {"PATH=/bin"};
    if (c.Kept) want = in;
    EXPECT_EQ(WithoutSecrets(in), want) << c.Entries.back();
  }
  // Other git variables are judged like any variable.
  EXPECT_EQ(WithoutSecrets({"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_KEY_X=x", "GIT_ASKPASS=/bin/true",
                            "GIT_PASSWORD=x"}),
            (std::vector<std::string>{"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_KEY_X=x",
                                      "GIT_ASKPASS=/bin/true"}));
}

// Whole login environments, of a desktop session and of a container, keep all a program needs:
// the rule drops the secrets and, of the rest, only what no command needs to run: a launcher's
// one-time focus token, the folder and options of a password store (itself a secret place), the
// id of an image's release-signing key, and the path of a cluster's login token.
TEST(EnvTest, LoginEnvironmentsKeepWhatProgramsNeed) {
  struct Case {
    const char* File;
    std::vector<std::string> Dropped;
  };
  const Case cases[] = {
      {"login-env-gnome.txt",
       {"XDG_ACTIVATION_TOKEN", "GITHUB_TOKEN", "HF_TOKEN", "OPENAI_API_KEY", "PGPASSWORD"}},
      {"login-env-kde.txt",
       {"PASSWORD_STORE_DIR", "PASSWORD_STORE_ENABLE_EXTENSIONS", "VAULT_TOKEN", "NPM_TOKEN", "MYSQL_PWD",
        "HTTPS_PROXY", "https_proxy", "http_proxy"}},
      {"login-env-container.txt",
       {"GPG_KEY", "AWS_WEB_IDENTITY_TOKEN_FILE", "DATABASE_URL", "SECRET_KEY_BASE", "SMTP_URL"}},
  };
  for (const auto& c : cases) {
    std::ifstream in(std::string(PENLARK_TESTDATA_DIR) + "/" + c.File);
    ASSERT_TRUE(in) << c.File;
    std::vector<std::string> entries;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.front() != '#') entries.push_back(line);
    }
    const std::vector<std::string> kept = WithoutSecrets(entries);
    std::vector<std::string> dropped;
    for (const auto& e : entries) {
      if (std::find(kept.begin(), kept.end(), e) == kept.end()) dropped.push_back(e.substr(0, e.find('=')));
    }
    EXPECT_EQ(dropped, c.Dropped) << c.File;
  }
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
