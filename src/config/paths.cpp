// Where the configuration, credentials, sessions and command directories live.

#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/path.h"
#include "config/config.h"
#include "config/internal.h"

namespace penlark::config {
namespace internal {

// An empty first part yields just the cleaned second part, with no leading slash added.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return base::path::Clean(b);
  return base::path::Clean(std::string(a) + "/" + std::string(b));
}

std::string NormalizeRoot(std::string_view root) {
  // An empty root and "." both mean the current directory.
  if (root.empty() || root == ".") return ".";
  return base::path::Clean(root);
}

std::string ProjectFilePath(std::string_view root) { return JoinPath(NormalizeRoot(root), "penlark.toml"); }

// An empty string stands for "unknown". Callers test for it rather than handling an error.
std::string ConfigDir() {
  auto dir = base::fs::UserConfigDir();
  return dir ? *dir : std::string();
}

std::string HomeDirOrEmpty() {
  auto dir = base::fs::HomeDir();
  return dir ? *dir : std::string();
}

// Both paths are trimmed, made absolute and cleaned before comparison. Symbolic links are not
// resolved. If making a path absolute fails, its cleaned form is compared as is.
bool IsUserConfigPath(std::string_view path) {
  std::string p(TrimSpace(path));
  std::string user(TrimSpace(UserConfigPath()));
  if (p.empty() || user.empty()) return false;
  auto absolute = [](const std::string& s) -> std::string {
    std::error_code ec;
    auto abs = std::filesystem::absolute(s, ec);
    return ec ? base::path::Clean(s) : base::path::Clean(abs.string());
  };
  return absolute(p) == absolute(user);
}

}  // namespace internal

namespace {

std::string underConfig(std::string_view leaf) {
  std::string dir = internal::ConfigDir();
  // With no configuration directory, every path built here, and so each accessor below, is empty.
  if (dir.empty()) return "";
  // An empty leaf gives the penlark directory itself, which MemoryUserDir uses.
  return leaf.empty() ? internal::JoinPath(dir, "penlark")
                      : internal::JoinPath(dir, "penlark/" + std::string(leaf));
}

}  // namespace

std::string UserConfigPath() { return underConfig("config.toml"); }
std::string UserCredentialsPath() { return underConfig("credentials"); }
std::string SessionDir() { return underConfig("sessions"); }
std::string ArchiveDir() { return underConfig("archive"); }
std::string CacheDir() { return underConfig("cache"); }
std::string MemoryUserDir() { return underConfig(""); }

std::vector<std::string> CommandDirsForRoot(std::string_view root_in) {
  // Convention directory names, highest priority first; walked backwards for ascending lists.
  static const std::vector<std::string_view> kNames = {".penlark", ".agents", ".agent", ".claude"};
  std::string root = internal::NormalizeRoot(root_in);
  std::vector<std::string> out;
  // Lowest priority comes first: home .claude, .agent, .agents and .penlark, then the config
  // commands directory, then the same four under the project root. With every location known that
  // makes nine entries.
  if (std::string home = internal::HomeDirOrEmpty(); !home.empty()) {
    for (auto it = kNames.rbegin(); it != kNames.rend(); ++it) {
      out.push_back(internal::JoinPath(home, std::string(*it) + "/commands"));
    }
  }
  if (std::string dir = underConfig("commands"); !dir.empty()) out.push_back(dir);
  for (auto it = kNames.rbegin(); it != kNames.rend(); ++it) {
    out.push_back(internal::JoinPath(root, std::string(*it) + "/commands"));
  }
  return out;
}

std::vector<std::string> CommandDirs() { return CommandDirsForRoot("."); }

// The project's penlark.toml takes precedence over the user config file. The result is empty when
// neither exists.
std::string SourcePathForRoot(std::string_view root) {
  std::string project = internal::ProjectFilePath(root);
  if (base::fs::Exists(project)) return project;
  std::string user = UserConfigPath();
  if (!user.empty() && base::fs::Exists(user)) return user;
  return "";
}

std::string SourcePath() { return SourcePathForRoot("."); }

}  // namespace penlark::config
