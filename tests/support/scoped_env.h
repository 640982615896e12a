// Test helper: environment variables set or removed for one test and put back afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"

namespace penlark::testsupport {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { Restore(); }

  // Sets name to value, or removes it when value is nullopt; the first change of a name
  // remembers what it was.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, base::env::LookupEnv(name));
    if (value) {
      base::env::Setenv(name, *value);
    } else {
      base::env::Unsetenv(name);
    }
  }
  // Puts every variable back as it was, latest change first.
  void Restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        base::env::Setenv(it->first, *it->second);
      } else {
        base::env::Unsetenv(it->first);
      }
    }
    saved_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace penlark::testsupport
