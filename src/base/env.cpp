#include "base/env.h"

#include <algorithm>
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

// What a child starts from: the environment as the process found it, with the changes Setenv and
// Unsetenv made since. What environment files and setup set for penlark itself (SetenvIfUnset,
// SetOwn) changes the process's own environment only. Read and changed under envMutex; taken
// before main, or by the first change made here when that comes earlier (another initialiser).
std::vector<std::string>& childBase() {
  static auto* entries = [] {
    auto* out = new std::vector<std::string>();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out->emplace_back(*e);
    return out;
  }();
  return *entries;
}
[[maybe_unused]] const bool kChildBaseTaken = [] {
  std::lock_guard lock(envMutex());
  childBase();
  return true;
}();

// Sets (nullopt: removes) a variable in what children start from: the first entry of the name
// keeps its place, later ones go, a new one goes last (as setenv does).
void setChildBase(std::string_view name, const std::optional<std::string_view>& value) {
  const std::string prefix = std::string(name) + "=";
  std::vector<std::string> out;
  out.reserve(childBase().size() + 1);
  bool placed = false;
  for (auto& e : childBase()) {
    if (!e.starts_with(prefix)) {
      out.push_back(std::move(e));
    } else if (value && !placed) {
      out.push_back(prefix + std::string(*value));
      placed = true;
    }
  }
  if (value && !placed) out.push_back(prefix + std::string(*value));
  childBase() = std::move(out);
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Calls fn with the scheme and the user part (before the last "@" of the host part) of every URL
// in text that has one.
template <class F>
void forEachURLUser(std::string_view text, F fn) {
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    size_t from = at;
    while (from > 0 && isSchemeChar(text[from - 1])) --from;
    if (from == at) continue;
    const size_t start = at + 3;
    const size_t end = std::min(text.find_first_of("/?#\t\n\r ", start), text.size());
    const std::string_view host_part = text.substr(start, end - start);
    const size_t user_end = host_part.rfind('@');
    if (user_end == std::string_view::npos) continue;
    fn(text.substr(from, at - from), host_part.substr(0, user_end));
  }
}

// A user part with a password: "user:pass", ":pass".
bool hasPassword(std::string_view user) {
  const size_t colon = user.find(':');
  return colon != std::string_view::npos && colon + 1 < user.size();
}

// Whether a git setting given in the environment carries a credential, judged from its key or its
// value alone (so that a key and a value need not be paired up): a URL with a password, any user
// name in an http(s) URL (a token often stands there alone), the credential helper's section, an
// extra HTTP header (where an authorisation goes), a variable that names a password, token or
// secret (sendemail.smtpPass, imap.pass).
bool gitSettingCarriesCredential(std::string_view text, bool is_key) {
  bool found = false;
  forEachURLUser(text, [&](std::string_view scheme, std::string_view user) {
    const std::string s = strings::ToLower(scheme);
    if (hasPassword(user) || ((s == "http" || s == "https") && !user.empty())) found = true;
  });
  if (found || !is_key) return found;
  const std::string key = strings::ToLower(text);
  if (key.starts_with("credential.")) return true;
  const std::string_view last = std::string_view(key).substr(key.rfind('.') + 1);
  return last == "extraheader" || last.find("pass") != std::string_view::npos ||
         last.find("token") != std::string_view::npos || last.find("secret") != std::string_view::npos;
}

std::pair<std::string_view, std::string_view> splitEntry(std::string_view entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return {entry, {}};
  return {entry.substr(0, eq), entry.substr(eq + 1)};
}

}  // namespace

bool IsSecretName(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kWords = {
      "key", "token", "secret", "password",   "passwd",      "pass",
      "pat", "jwt",   "dsn",    "credential", "credentials", "auth"};
  const std::string lower = strings::ToLower(name);
  for (std::string_view rest = lower; !rest.empty();) {
    const size_t cut = rest.find('_');
    const std::string_view word = rest.substr(0, cut);
    if (std::find(kWords.begin(), kWords.end(), word) != kWords.end()) return true;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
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
  childBase();
  if (::getenv(key.c_str()) != nullptr) return false;
  return ::setenv(key.c_str(), val.c_str(), 0) == 0;
}

bool HasURLPassword(std::string_view text) {
  bool found = false;
  forEachURLUser(text, [&](std::string_view, std::string_view user) { found = found || hasPassword(user); });
  return found;
}

bool IsGitConfigEntry(std::string_view name) {
  if (name == "GIT_CONFIG_COUNT") return true;
  for (std::string_view prefix : {"GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_"}) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view n = name.substr(prefix.size());
    return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

std::vector<std::string> WithoutSecrets(std::vector<std::string> entries) {
  bool git_credential = false;
  for (const auto& e : entries) {
    const auto [name, value] = splitEntry(e);
    if (IsGitConfigEntry(name) && name != "GIT_CONFIG_COUNT" &&
        gitSettingCarriesCredential(value, name.starts_with("GIT_CONFIG_KEY_"))) {
      git_credential = true;
    }
  }
  std::erase_if(entries, [&](const std::string& e) {
    const auto [name, value] = splitEntry(e);
    if (IsGitConfigEntry(name)) return git_credential;
    return IsSecretName(name) || HasURLPassword(value);
  });
  return entries;
}

std::vector<std::string> Environ() { return WithoutSecrets(WholeEnviron()); }

std::vector<std::string> WholeEnviron() {
  std::lock_guard lock(envMutex());
  return childBase();
}

void SetOwn(std::string_view name, std::string_view value) {
  if (!validName(name) || value.find('\0') != std::string_view::npos) return;
  std::string key(name);
  std::string val(value);
  std::lock_guard lock(envMutex());
  childBase();
  ::setenv(key.c_str(), val.c_str(), 1);
}

void Setenv(std::string_view name, std::string_view value) {
  if (!validName(name) || value.find('\0') != std::string_view::npos) return;
  std::string key(name);
  std::string val(value);
  std::lock_guard lock(envMutex());
  setChildBase(name, value);
  ::setenv(key.c_str(), val.c_str(), 1);
}

void Unsetenv(std::string_view name) {
  if (!validName(name)) return;
  std::string key(name);
  std::lock_guard lock(envMutex());
  setChildBase(name, std::nullopt);
  ::unsetenv(key.c_str());
}

void WithValue(std::string_view name, const std::optional<std::string>& value, const std::function<void()>& fn) {
  if (!validName(name) || (value && value->find('\0') != std::string::npos)) {
    fn();
    return;
  }
  const std::string key(name);
  std::lock_guard lock(envMutex());
  childBase();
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
