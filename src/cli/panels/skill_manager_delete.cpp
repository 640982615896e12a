#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/panels/skill_manager.h"

namespace penlark::cli {
namespace {

namespace fs = std::filesystem;

// The real location of path: its parent resolved on disk, its last component kept as it is, so a
// link named by path is the link and not what it points to.
std::optional<fs::path> realLocation(const fs::path& path) {
  std::error_code ec;
  fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) return std::nullopt;
  return parent / path.filename();
}

// Whether inner lies strictly below outer (both absolute and free of "." and "..").
bool strictlyBelow(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  for (; i != inner.end(); ++i) {
    if (!i->empty()) return true;
  }
  return false;
}

bool insideSomeRoot(const fs::path& target, const std::vector<skill::Root>& roots) {
  auto real = realLocation(target);
  if (!real) return false;
  std::string name = real->filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  for (const auto& r : roots) {
    std::error_code ec;
    fs::path root = fs::canonical(r.Dir, ec);
    if (ec) continue;
    if (strictlyBelow(*real, root)) return true;
  }
  return false;
}

}  // namespace

base::Result<std::optional<std::string>> skillDeleteTarget(const skill::Skill& s,
                                                           const std::vector<skill::Root>& roots) {
  if (s.Scope == skill::Scope::Builtin) return std::nullopt;
  std::string path = std::string(base::strings::TrimSpace(s.Path));
  if (path.empty() || path == "(builtin)") return std::nullopt;
  path = base::path::Clean(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat " + path, errno));
  std::string target;
  if (fs::path(path).filename() == "SKILL.md") {
    target = base::path::Clean(fs::path(path).parent_path().string());
    if (target.empty()) target = ".";
  } else if (S_ISREG(st.st_mode)) {
    target = path;
  } else {
    return base::Fail(base::Sprintf("skill path is not removable: %s", path));
  }
  if (target == "." || target == "/" || !insideSomeRoot(fs::absolute(target), roots)) {
    return base::Fail(base::Sprintf("refusing to remove unsafe skill directory %q", target));
  }
  return target;
}

base::Status removeSkillTarget(const std::string& target) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(target, ec);
  if (ec) return base::Fail(base::ErrnoError("remove " + target, ec.value()));
  if (fs::is_symlink(st) || !fs::is_directory(st)) {
    fs::remove(target, ec);
  } else {
    fs::remove_all(target, ec);
  }
  if (ec) return base::Fail(base::ErrnoError("remove " + target, ec.value()));
  return base::Ok();
}

}  // namespace penlark::cli
