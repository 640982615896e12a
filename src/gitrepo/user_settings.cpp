// The user's own git settings that git in the strict sandbox needs (read by git itself, outside
// any repository), and the environment under which penlark's own git reads run nothing a
// repository names.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "gitrepo/gitrepo.h"

namespace penlark::gitrepo {

namespace {

// The value of name in an environment list (the last entry wins, as getenv sees it).
std::optional<std::string> envValue(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& e : env) {
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=')
      out = e.substr(name.size() + 1);
  }
  return out;
}

// Sets name in an environment list: every earlier entry of it dropped, the new one appended.
void setEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + std::string(value));
}

// env with these settings given to git as GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n after the entries
// env already counts in GIT_CONFIG_COUNT.
std::vector<std::string> appendGitConfig(std::vector<std::string> env,
                                         const std::vector<std::pair<std::string, std::string>>& settings) {
  int64_t count = 0;
  if (auto have = envValue(env, "GIT_CONFIG_COUNT")) {
    const std::string_view t = base::strings::TrimSpace(*have);
    if (!t.empty() && t.size() < 6 &&
        std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      count = std::stoll(std::string(t));
    }
  }
  for (const auto& [key, value] : settings) {
    setEnv(env, base::Sprintf("GIT_CONFIG_KEY_%d", count), key);
    setEnv(env, base::Sprintf("GIT_CONFIG_VALUE_%d", count), value);
    ++count;
  }
  setEnv(env, "GIT_CONFIG_COUNT", base::Sprintf("%d", count));
  return env;
}

// What the user's git settings were read from: the variables that move them and the files they
// are in, each with its stamp. A change of any reads them again.
std::string gitSettingsKey() {
  std::string key;
  for (const char* name :
       {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM", "PATH"}) {
    key += std::string(name) + "=" + base::env::Getenv(name) + "\n";
  }
  const std::string home = base::env::Getenv("HOME");
  std::string xdg = base::env::Getenv("XDG_CONFIG_HOME");
  if (xdg.empty() && !home.empty()) xdg = home + "/.config";
  for (const std::string& f : {home + "/.gitconfig", xdg + "/git/config", xdg + "/git/ignore",
                               std::string("/etc/gitconfig"), base::env::Getenv("GIT_CONFIG_GLOBAL")}) {
    if (!f.empty()) key += base::fs::StampOf(f) + "\n";
  }
  return key;
}

// The real path of p when it is there and neither a folder nor a link, else empty.
std::string realFile(const std::string& p) {
  auto real = base::fs::RealPath(p);
  if (!real || !base::fs::Exists(*real)) return "";
  struct stat st {};
  if (::lstat(real->c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return "";
  return *real;
}

GitUserSettings readGitUserSettings() {
  auto git = base::LookPath("git");
  if (!git) return {};
  base::ProcessOptions opts;
  // Outside any repository; git only reads its configuration files here, and is told as well to
  // run nothing.
  opts.Argv = {*git,
               "config",
               "--show-scope",
               "--null",
               "--includes",
               "--get-regexp",
               "^(safe\\.directory|core\\.excludesfile)$"};
  opts.Dir = "/";
  opts.Env = GitReadEnv(base::env::Environ());
  setEnv(*opts.Env, "GIT_CEILING_DIRECTORIES", "/");
  opts.NewSession = true;
  opts.StdinNull = true;
  opts.StderrNull = true;
  opts.PipeStderr = false;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(5));
  auto res = base::RunProcess(ctx, opts, {}, base::RunOptions{.MaxOutputBytes = 1 << 20});
  const std::string home = base::env::Getenv("HOME");
  GitUserSettings got = res ? ParseGitUserSettings(res->StdoutText, home) : GitUserSettings{};
  if (got.ExcludesFile.empty()) {
    // git's own default place for it.
    std::string xdg = base::env::Getenv("XDG_CONFIG_HOME");
    if (xdg.empty() && !home.empty()) xdg = home + "/.config";
    if (!xdg.empty()) got.ExcludesFile = xdg + "/git/ignore";
  }
  // The file itself, links resolved, where it is one.
  got.ExcludesFile = got.ExcludesFile.empty() ? std::string() : realFile(got.ExcludesFile);
  return got;
}

}  // namespace

GitUserSettings ParseGitUserSettings(std::string_view out, const std::string& home) {
  GitUserSettings got;
  std::string excludes;
  while (!out.empty()) {
    const size_t scope_end = out.find('\0');
    if (scope_end == std::string_view::npos) break;
    const std::string_view scope = out.substr(0, scope_end);
    out.remove_prefix(scope_end + 1);
    const size_t entry_end = out.find('\0');
    const std::string_view entry = out.substr(0, entry_end);
    out.remove_prefix(entry_end == std::string_view::npos ? out.size() : entry_end + 1);
    if (scope != "system" && scope != "global") continue;
    const size_t nl = entry.find('\n');
    if (nl == std::string_view::npos) continue;  // a key without a value
    const std::string_view key = entry.substr(0, nl), value = entry.substr(nl + 1);
    if (key == "safe.directory") {
      // An empty value empties the list, as git reads it.
      if (value.empty()) {
        got.SafeDirectories.clear();
      } else {
        got.SafeDirectories.emplace_back(value);
      }
    } else if (key == "core.excludesfile") {
      excludes = std::string(value);  // the last one wins
    }
  }
  if (excludes == "~" || excludes.starts_with("~/")) {
    excludes = home.empty() ? std::string() : home + excludes.substr(1);
  }
  if (excludes.starts_with("/")) got.ExcludesFile = base::path::Clean(excludes);
  return got;
}

GitUserSettings UserGitSettings() {
  static std::mutex mu;
  static std::string key;
  static GitUserSettings value;
  std::string now = gitSettingsKey();
  {
    std::lock_guard lock(mu);
    if (!key.empty() && key == now) return value;
  }
  GitUserSettings got = readGitUserSettings();
  std::lock_guard lock(mu);
  key = std::move(now);
  value = got;
  return got;
}

std::vector<std::string> GitUserSettingsEnv(std::vector<std::string> env) {
  const GitUserSettings user = UserGitSettings();
  std::vector<std::pair<std::string, std::string>> settings;
  for (const auto& d : user.SafeDirectories) settings.emplace_back("safe.directory", d);
  if (!user.ExcludesFile.empty()) settings.emplace_back("core.excludesFile", user.ExcludesFile);
  if (settings.empty()) return env;
  return appendGitConfig(std::move(env), settings);
}

std::vector<std::string> GitReadEnv(std::vector<std::string> env) {
  env = appendGitConfig(std::move(env), {{"core.fsmonitor", "false"}, {"core.hooksPath", "/dev/null"}});
  setEnv(env, "GIT_OPTIONAL_LOCKS", "0");
  return env;
}

}  // namespace penlark::gitrepo
