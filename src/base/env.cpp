#include "base/env.h"

#include <algorithm>
#include <cstdlib>
#include <map>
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

// The parts of a name in lower case, split at "_" and "-", empty ones left out.
std::vector<std::string_view> nameParts(std::string_view lower) {
  std::vector<std::string_view> parts;
  for (size_t from = 0; from <= lower.size();) {
    const size_t cut = std::min(lower.find_first_of("_-", from), lower.size());
    if (cut > from) parts.push_back(lower.substr(from, cut - from));
    from = cut + 1;
  }
  return parts;
}

// The name rule without the registered names: see IsSecretName.
bool secretByWords(std::string_view name) {
  // Words that name a secret as a part of a name or the end of one: PGPASSWORD, CLIENTSECRET,
  // SESSIONCOOKIE, OPENAI_APIKEY, NGROK_AUTHTOKEN; also an HTTP header's or a log key's name.
  static constexpr std::string_view kEndings[] = {
      "password",    "passwd", "passphrase", "secret",        "token",  "cookie",   "credential",
      "credentials", "bearer", "jwt",        "authorization", "apikey", "secretkey"};
  // Words that name a secret as the last part only: elsewhere they name something else, a socket
  // (SSH_AUTH_SOCK) or a setting (KEY_TIMEOUT). PWD alone is the working folder.
  static constexpr std::string_view kLast[] = {"key", "auth", "dsn", "pass", "pat"};
  // Secrets the words miss, each read by a common tool.
  static constexpr std::string_view kWellKnown[] = {
      "sshpass",             // the password sshpass types
      "docker_auth_config",  // registry logins as JSON, in CI
      "bw_session",          // a password manager's unlocked session key
      "aws_access_key_id",   // the id of a key pair, whose secret half is a secret by its words
  };
  const std::string lower = strings::ToLower(name);
  if (std::ranges::find(kWellKnown, lower) != std::end(kWellKnown)) return true;
  const std::vector<std::string_view> parts = nameParts(lower);
  if (parts.empty()) return false;
  for (std::string_view part : parts) {
    for (std::string_view word : kEndings) {
      if (part.ends_with(word)) return true;
    }
  }
  const std::string_view last = parts.back();
  return std::ranges::find(kLast, last) != std::end(kLast) || (last == "pwd" && parts.size() > 1);
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Calls fn with the scheme, the user part (before the last "@" of the host part; nullopt without
// one) and the query (after "?", up to "#") of every URL in text. A URL ends at a blank.
template <class F>
void forEachURL(std::string_view text, F fn) {
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    size_t from = at;
    while (from > 0 && isSchemeChar(text[from - 1])) --from;
    if (from == at) continue;
    const size_t start = at + 3;
    const std::string_view url = text.substr(start, text.find_first_of("\t\n\r ", start) - start);
    const std::string_view host_part = url.substr(0, url.find_first_of("/?#"));
    const size_t user_end = host_part.rfind('@');
    std::optional<std::string_view> user;
    if (user_end != std::string_view::npos) user = host_part.substr(0, user_end);
    std::string_view query;
    if (const size_t q = url.find('?', host_part.size()); q != std::string_view::npos) {
      query = url.substr(q + 1, url.find('#', q) - q - 1);
    }
    fn(text.substr(from, at - from), user, query);
  }
}

// A user part with a password: "user:pass", ":pass".
bool hasPassword(std::string_view user) {
  const size_t colon = user.find(':');
  return colon != std::string_view::npos && colon + 1 < user.size();
}

// A query with a parameter of a secret name and a value ("?user=app&password=pw", "?api-key=k").
bool querySetsSecret(std::string_view query) {
  for (size_t from = 0; from < query.size();) {
    const size_t cut = std::min(query.find_first_of("&;", from), query.size());
    const std::string_view param = query.substr(from, cut - from);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && eq + 1 < param.size() && secretByWords(param.substr(0, eq)))
      return true;
    from = cut + 1;
  }
  return false;
}

// Whether a value carries a credential: a URL with a password or with a secret-named query
// parameter, or, where the value is one address (a proxy's), a password before the host without a
// scheme ("user:pass@proxy:3128", which curl and git take as they take it with one).
bool valueCarriesSecret(std::string_view value, bool one_address) {
  bool found = false;
  forEachURL(value,
             [&](std::string_view, const std::optional<std::string_view>& user, std::string_view query) {
               found = found || (user && hasPassword(*user)) || querySetsSecret(query);
             });
  if (found || !one_address || value.find("://") != std::string_view::npos) return found;
  const std::string_view host_part = value.substr(0, value.find_first_of("/?#"));
  const size_t user_end = host_part.rfind('@');
  return user_end != std::string_view::npos && hasPassword(host_part.substr(0, user_end));
}

// A variable that holds one proxy's address: http_proxy, HTTPS_PROXY, npm_config_proxy.
bool holdsProxy(std::string_view name) {
  const std::string lower = strings::ToLower(name);
  const std::vector<std::string_view> parts = nameParts(lower);
  return !parts.empty() && parts.back() == "proxy";
}

// Whether one git setting given in the environment carries a credential, judged by its key and its
// value (either may be missing): a URL with a password or a secret query, any user name in an
// http(s) URL (a token often stands there alone), a password before a proxy's host, the credential
// helper's section, an extra HTTP header (where an authorisation goes), a variable that names a
// password, token or secret (sendemail.smtpPass, imap.pass).
bool gitSettingCarriesCredential(std::string_view key, std::string_view value) {
  const std::string lower = strings::ToLower(key);
  const std::string_view last = std::string_view(lower).substr(lower.rfind('.') + 1);
  if (lower.starts_with("credential.") || last == "extraheader" ||
      last.find("pass") != std::string_view::npos || last.find("token") != std::string_view::npos ||
      last.find("secret") != std::string_view::npos) {
    return true;
  }
  bool found = false;
  for (std::string_view text : {key, value}) {
    forEachURL(text,
               [&](std::string_view scheme, const std::optional<std::string_view>& user, std::string_view) {
                 const std::string s = strings::ToLower(scheme);
                 if (user && (s == "http" || s == "https") && !user->empty()) found = true;
               });
  }
  return found || valueCarriesSecret(key, false) || valueCarriesSecret(value, last.ends_with("proxy"));
}

// One single-quoted word of git's quoting at text[i] ("'it'\''s'" is it's), i moved past it;
// nullopt when there is none or it does not close.
std::optional<std::string> gitQuotedWord(std::string_view text, size_t& i) {
  if (i >= text.size() || text[i] != '\'') return std::nullopt;
  std::string word;
  ++i;
  for (;;) {
    const size_t close = text.find('\'', i);
    if (close == std::string_view::npos) return std::nullopt;
    word.append(text.substr(i, close - i));
    i = close + 1;
    if (i + 2 < text.size() && text[i] == '\\' && (text[i + 1] == '\'' || text[i + 1] == '!') &&
        text[i + 2] == '\'') {
      word += text[i + 1];
      i += 3;
      continue;
    }
    return word;
  }
}

// The settings of GIT_CONFIG_PARAMETERS (what "git -c" hands its children) as key and value pairs
// ("'key'='value'", "'key'=" or "'key'" alone, and the older "'key=value'"), in order; nullopt when
// the text is not in that form (git then refuses it too).
std::optional<std::vector<std::pair<std::string, std::string>>> gitParameters(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && strings::IsAsciiSpace(text[i])) ++i;
    if (i == text.size()) return out;
    auto word = gitQuotedWord(text, i);
    if (!word) return std::nullopt;
    if (i < text.size() && text[i] == '=') {
      ++i;
      std::string value;
      if (i < text.size() && text[i] == '\'') {
        auto v = gitQuotedWord(text, i);
        if (!v) return std::nullopt;
        value = std::move(*v);
      }
      out.emplace_back(std::move(*word), std::move(value));
    } else {
      const size_t eq = word->find('=');
      out.emplace_back(word->substr(0, eq), eq == std::string::npos ? std::string() : word->substr(eq + 1));
    }
    if (i < text.size() && !strings::IsAsciiSpace(text[i])) return std::nullopt;
  }
}

std::pair<std::string_view, std::string_view> splitEntry(std::string_view entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return {entry, {}};
  return {entry.substr(0, eq), entry.substr(eq + 1)};
}

}  // namespace

bool IsSecretName(std::string_view name) {
  if (secretByWords(name)) return true;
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
  forEachURL(text, [&](std::string_view, const std::optional<std::string_view>& user, std::string_view) {
    found = found || (user && hasPassword(*user));
  });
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
  // git's numbered settings, key and value paired by their number.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> numbered;
  for (const auto& e : entries) {
    const auto [name, value] = splitEntry(e);
    if (!IsGitConfigEntry(name) || name == "GIT_CONFIG_COUNT") continue;
    const bool is_key = name.starts_with("GIT_CONFIG_KEY_");
    auto& setting = numbered[std::string(name.substr(is_key ? 15 : 17))];
    (is_key ? setting.first : setting.second) = value;
  }
  const bool git_credential = std::ranges::any_of(
      numbered, [](const auto& n) { return gitSettingCarriesCredential(n.second.first, n.second.second); });
  std::erase_if(entries, [&](const std::string& e) {
    const auto [name, value] = splitEntry(e);
    if (IsGitConfigEntry(name)) return git_credential;
    if (name == "GIT_CONFIG_PARAMETERS") {
      const auto settings = gitParameters(value);
      return !settings || std::ranges::any_of(*settings, [](const auto& s) {
        return gitSettingCarriesCredential(s.first, s.second);
      });
    }
    return IsSecretName(name) || valueCarriesSecret(value, holdsProxy(name));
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

void WithValue(std::string_view name, const std::optional<std::string>& value,
               const std::function<void()>& fn) {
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
