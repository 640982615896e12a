#include "base/env.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/strings.h"

extern char** environ;

namespace penlark::base::env {
namespace {

std::mutex& envMutex() {
  static std::mutex m;
  return m;
}

bool validName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The names registered as secret; its own lock, taken after the environment's when both are held.
std::mutex& secretMutex() {
  static std::mutex m;
  return m;
}
std::set<std::string, std::less<>>& secretNames() {
  static auto* names = new std::set<std::string, std::less<>>();
  return *names;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kWords = {"key", "token", "secret", "password"};
  const std::string lower = strings::ToLower(name);
  for (std::string_view word : kWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  std::lock_guard lock(secretMutex());
  return secretNames().contains(name);
}

void AddSecretNames(const std::vector<std::string>& names) {
  std::lock_guard lock(secretMutex());
  for (const auto& n : names) {
    if (!n.empty()) secretNames().insert(n);
  }
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

std::optional<std::string> LookupEnv(std::string_view name) {
  if (!validName(name)) return std::nullopt;
  std::string key(name);
  std::lock_guard lock(envMutex());
  const char* v = ::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool SetenvIfUnset(std::string_view name, std::string_view value) {
  if (!validName(name) || value.find('\0') != std::string_view::npos) return false;
  std::string key(name);
  std::string val(value);
  std::lock_guard lock(envMutex());
  if (::getenv(key.c_str()) != nullptr) return false;
  return ::setenv(key.c_str(), val.c_str(), 0) == 0;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  std::lock_guard lock(envMutex());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (IsSecretName(entry.substr(0, entry.find('=')))) continue;
    out.emplace_back(entry);
  }
  return out;
}

void Setenv(std::string_view name, std::string_view value) {
  if (!validName(name) || value.find('\0') != std::string_view::npos) return;
  std::string key(name);
  std::string val(value);
  std::lock_guard lock(envMutex());
  ::setenv(key.c_str(), val.c_str(), 1);
}

void Unsetenv(std::string_view name) {
  if (!validName(name)) return;
  std::string key(name);
  std::lock_guard lock(envMutex());
  ::unsetenv(key.c_str());
}

void WithValue(std::string_view name, const std::optional<std::string>& value, const std::function<void()>& fn) {
  if (!validName(name) || (value && value->find('\0') != std::string::npos)) {
    fn();
    return;
  }
  const std::string key(name);
  std::lock_guard lock(envMutex());
  const char* was = ::getenv(key.c_str());
  const std::optional<std::string> old = was != nullptr ? std::optional<std::string>(was) : std::nullopt;
  const auto put = [&](const std::optional<std::string>& v) {
    if (v) {
      ::setenv(key.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(key.c_str());
    }
  };
  put(value);
  fn();
  put(old);
}

}  // namespace penlark::base::env
