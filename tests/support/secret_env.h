// Test helper: penlark's environment holding secrets of every kind that a child's environment
// leaves out, beside ordinary variables that reach it, and which of them a child shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "tests/support/scoped_env.h"

namespace penlark::testsupport {

struct SecretEnvVar {
  const char* Name;
  bool Passes;  // whether a child receives it
};

// A key variable the user's configuration names (api_key_env), which no word of the rule catches.
inline constexpr const char* kConfiguredKeyName = "PL_TEST_LLM_CRED";

inline constexpr SecretEnvVar kSecretEnvVars[] = {
    {"PL_TEST_PLAIN", true},       {"PL_TEST_HOME_DIR", true},       {kConfiguredKeyName, false},
    {"PL_TEST_API_KEY", false},    {"pl_test_keyring", true},        {"PL_TEST_AUTH_TOKEN", false},
    {"Pl_Test_Token_File", false}, {"PL_TEST_CLIENT_SECRET", false}, {"PL_TEST_DB_PASSWORD", false},
    {"pl_test_password", false},   {"PL_TEST_GH_PAT", false},        {"PL_TEST_SENTRY_DSN", false},
    {"PL_TEST_TOKENIZERS", true},
};

// Sets every variable of the table for its own life (each to ValueOf its name) and registers
// kConfiguredKeyName as a key variable, as loading the configuration does.
class SecretEnv {
 public:
  SecretEnv() {
    base::env::AddSecretNames({kConfiguredKeyName});
    for (const auto& v : kSecretEnvVars) env_.Set(v.Name, ValueOf(v.Name));
  }

  static std::string ValueOf(std::string_view name) { return "value-of-" + std::string(name); }

  // Whether "NAME=value" is a line of text (the output of `env`).
  static bool HasEntry(std::string_view text, std::string_view name, std::string_view value) {
    const std::string lines = "\n" + std::string(text) + "\n";
    return lines.find("\n" + std::string(name) + "=" + std::string(value) + "\n") != std::string::npos;
  }

  // The names of the table whose entry, with the table's value, is a line of text.
  static std::vector<std::string> Seen(std::string_view text) {
    std::vector<std::string> seen;
    for (const auto& v : kSecretEnvVars) {
      if (HasEntry(text, v.Name, ValueOf(v.Name))) seen.emplace_back(v.Name);
    }
    return seen;
  }
  static std::vector<std::string> Seen(const std::vector<std::string>& entries) {
    std::string text;
    for (const auto& e : entries) text += e + "\n";
    return Seen(text);
  }

  // Every name of the table, in its order: what a command that gets the whole environment shows.
  static std::vector<std::string> All() {
    std::vector<std::string> out;
    for (const auto& v : kSecretEnvVars) out.emplace_back(v.Name);
    return out;
  }

  // The names of the table a child receives, in the table's order.
  static std::vector<std::string> Passing() {
    std::vector<std::string> out;
    for (const auto& v : kSecretEnvVars) {
      if (v.Passes) out.emplace_back(v.Name);
    }
    return out;
  }

 private:
  ScopedEnv env_;
};

}  // namespace penlark::testsupport
