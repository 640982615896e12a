// Environment files: the credentials file, ~/.env and the project's .env fill in variables that
// are not set yet, so keys named by api_key_env can live there. What they set is penlark's own:
// a child process starts from the environment penlark started with (base::env::WholeEnviron), and
// the key variables stay out of it wherever they come from. Nothing here ever overrides a
// variable that is already set, even to the empty string, and no file sets a variable that would
// move the user's files or change what penlark and its child processes load, trust or run.

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "config/config.h"
#include "config/internal.h"

namespace penlark::config {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

std::string_view stripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// The environment file that set each variable this process took from one.
std::mutex& setByMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::string, std::less<>>& setBy() {
  static auto* files = new std::map<std::string, std::string, std::less<>>();
  return *files;
}

// A record logged for the same file and subject once per process: configuration is loaded
// afresh many times, and one hostile line should not fill the log.
void warnOnce(std::string_view message, const std::string& path, std::string_view key,
              const std::string& value) {
  static std::mutex mu;
  static std::set<std::string> seen;
  {
    std::lock_guard lock(mu);
    std::error_code ec;
    const std::string where = std::filesystem::absolute(path, ec).string();
    if (!seen.insert(std::string(message) + '\0' + (ec ? path : where) + '\0' + value).second) return;
  }
  base::log::Warn(message, {{"file", path}, {std::string(key), value}});
}

// only_keys (when not null) narrows the file to those variables; a line it holds back sets *held.
void loadEnvFile(const std::string& path, EnvFileOwner owner,
                 const std::set<std::string>* only_keys = nullptr, bool* held = nullptr) {
  auto st =
      base::fs::ReadRegularFileLines(path, base::fs::kConfigFileCap, kMaxLine, [&](std::string_view raw) {
        auto line = internal::ParseEnvLine(raw);
        if (!line) return;
        if (!EnvFileMaySet(owner, line->Name)) {
          // The name only: the value may be a secret.
          warnOnce("environment file: variable not allowed here, line skipped", path, "variable", line->Name);
          return;
        }
        if (only_keys != nullptr && !only_keys->contains(line->Name)) {
          warnOnce("environment file: project not trusted, only key variables are set; line skipped", path,
                   "variable", line->Name);
          if (held != nullptr) *held = true;
          return;
        }
        if (base::env::SetenvIfUnset(line->Name, line->Value)) {
          std::lock_guard lock(setByMutex());
          setBy().emplace(line->Name, path);
        }
      });
  // A missing file is the usual case. A device, a FIFO, a file over the cap or a line over the
  // limit is refused; the lines before an over-long line have been applied.
  if (!st && !st.error().Is(base::ErrNotExist)) {
    warnOnce("environment file: not read", path, "err", st.error().Message());
  }
}

bool hasPrefix(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

namespace internal {

std::optional<EnvLine> ParseEnvLine(std::string_view raw) {
  std::string_view l = TrimSpace(raw);
  if (l.empty() || l.front() == '#') return std::nullopt;
  if (l.starts_with("export ")) l.remove_prefix(7);
  size_t eq = l.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = TrimSpace(l.substr(0, eq));
  if (name.empty()) return std::nullopt;
  return EnvLine{std::string(name), std::string(stripQuotes(TrimSpace(l.substr(eq + 1))))};
}

std::vector<std::string> KeyVariablesOf(const Config& c) {
  std::vector<std::string> names;
  for (const auto& p : c.Providers) {
    if (!TrimSpace(p.ApiKeyEnv).empty()) names.push_back(p.ApiKeyEnv);
  }
  if (!TrimSpace(c.Rag.ApiKeyEnv).empty()) names.push_back(c.Rag.ApiKeyEnv);
  return names;
}

bool LoadEnvFiles(std::string_view root, bool project_trusted) {
  // Every path is worked out before any file is read, from the process's own HOME and XDG_*
  // (no environment file may set those).
  const std::string project_env = JoinPath(NormalizeRoot(root), ".env");
  const std::string credentials = UserCredentialsPath();
  const std::string home = HomeDirOrEmpty();
  // Penlark reads the key variables but never hands them to a child process, wherever their
  // values come from (these files or the environment it was started with).
  const std::vector<std::string> key_list = KeyVariables();
  base::env::AddSecretNames(key_list);
  // The user's own files first: the first file to name a variable wins, so the user's key wins
  // over a key a project ships.
  if (!credentials.empty()) loadEnvFile(credentials, EnvFileOwner::User);
  if (!home.empty()) loadEnvFile(JoinPath(home, ".env"), EnvFileOwner::User);
  // KeyVariables reads the defaults and the user's config.toml only, so the project has no say in
  // which of its lines count as keys.
  if (project_trusted) {
    loadEnvFile(project_env, EnvFileOwner::Project);
    return false;
  }
  const std::set<std::string> keys(key_list.begin(), key_list.end());
  bool held = false;
  loadEnvFile(project_env, EnvFileOwner::Project, &keys, &held);
  return held;
}

}  // namespace internal

bool EnvFileMaySet(EnvFileOwner owner, std::string_view name) {
  // The user's directories are fixed before any file is read; no file moves them.
  if (name == "HOME" || name.starts_with("XDG_")) return false;
  if (owner == EnvFileOwner::User) return true;
  // The search path, the dynamic loader and glibc's converter modules (loaded into penlark itself),
  // TLS key logging and trust stores, shell and interpreter start-up hooks, and git's settings.
  for (std::string_view exact :
       {"PATH", "SSLKEYLOGFILE", "CURL_CA_BUNDLE", "BASH_ENV", "ENV", "NODE_OPTIONS", "GCONV_PATH"}) {
    if (name == exact) return false;
  }
  // penlark's own folders and the temporary folder (the sandbox lets commands write there), the
  // programs penlark and its tools start for the user, and the module paths and start-up options
  // of the interpreters a command may run.
  for (std::string_view exact : {"PENLARK_CACHE_DIR", "penlark_CACHE_DIR", "TMPDIR", "SHELL", "EDITOR",
                                 "VISUAL", "BROWSER", "PERL5LIB", "PERLLIB", "RUBYOPT", "RUBYLIB",
                                 "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "CLASSPATH", "NODE_PATH"}) {
    if (name == exact) return false;
  }
  if (hasPrefix(name, {"LD_", "SSL_CERT_", "PYTHON", "GIT_"})) return false;
  // Proxies are read in either case, by libcurl and by most child programs.
  const std::string lower = internal::ToLower(name);
  for (std::string_view proxy : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) {
    if (lower == proxy) return false;
  }
  return true;
}

std::string EnvFileOf(std::string_view name) {
  std::lock_guard lock(setByMutex());
  auto it = setBy().find(name);
  return it == setBy().end() ? std::string() : it->second;
}

std::vector<std::string> KeyVariables() {
  std::set<std::string> names;
  auto add = [&](const Config& c) {
    for (auto& n : internal::KeyVariablesOf(c)) names.insert(std::move(n));
  };
  add(Default());
  // The user's own file only; a file that cannot be read or decoded adds nothing.
  if (std::string user = UserConfigPath(); !user.empty()) {
    if (auto text = base::fs::ReadRegularFile(user, base::fs::kConfigFileCap); text) {
      Config c;
      if (internal::DecodeLayer(*text, user, c, LayerKind::UserFile, nullptr)) add(c);
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace penlark::config
