// Environment files: .env of the project, the credentials file and ~/.env fill in variables
// that are not set yet, so keys named by api_key_env can live there. Nothing here ever
// overrides a variable that is already set, even to the empty string.

#include <fstream>

#include "base/env.h"
#include "config/config.h"
#include "config/internal.h"

namespace penlark::config::internal {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

std::string_view stripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

void loadEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    // Reading stops at a line longer than the limit, as a line scanner with a fixed buffer does.
    if (line.size() > kMaxLine) return;
    std::string_view l = TrimSpace(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.starts_with("export ")) l.remove_prefix(7);
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = TrimSpace(l.substr(0, eq));
    std::string_view value = stripQuotes(TrimSpace(l.substr(eq + 1)));
    if (name.empty()) continue;
    base::env::SetenvIfUnset(name, value);
  }
}

}  // namespace

void LoadEnvFiles(std::string_view root) {
  std::string r = NormalizeRoot(root);
  loadEnvFile(JoinPath(r, ".env"));
  if (std::string cred = UserCredentialsPath(); !cred.empty()) loadEnvFile(cred);
  if (std::string home = HomeDirOrEmpty(); !home.empty()) loadEnvFile(JoinPath(home, ".env"));
}

}  // namespace penlark::config::internal
