/*
 * Works out which path deleting a skill would remove, and removes it. skillDeleteTarget maps a
 * skill to the folder holding its SKILL.md or to its own regular file, then lets insideSomeRoot
 * accept the target only when it sits strictly below the resolved path of an existing store root.
 * removeSkillTarget is then given that target: a link or plain file is removed as one entry, a
 * real folder with everything in it.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/panels/skill_manager.h"

namespace penlark::cli {
namespace {

namespace fs = std::filesystem;

// Example: with root /p/skills, the target /p/skills/alpha passes, while /p/skills itself fails
// because its resolved path equals the root's.
bool insideSomeRoot(const fs::path& target, const std::vector<skill::Root>& roots) {
  // The link named by target is the link, not what it points to: its last element is kept.
  std::string name = target.filename().string();
  // A path ending in a separator or in "." or ".." has no usable last element, so it is refused
  // before anything is resolved.
  if (name.empty() || name == "." || name == "..") return false;
  auto real = base::fs::RealPath(target.string(), /*follow_last=*/false);
  // A target that cannot be resolved is refused, not treated as outside every root.
  if (!real) return false;
  for (const auto& r : roots) {
    // Roots that do not exist are skipped, so a missing convention folder cannot cause a failure.
    if (!base::fs::Exists(r.Dir)) continue;
    auto root = base::fs::RealPath(r.Dir);
    // The inequality keeps a root from counting as below itself, which is what refuses a SKILL.md
    // placed directly in a root.
    if (root && *real != *root && base::path::Within(*root, *real)) return true;
  }
  return false;
}

}  // namespace

base::Result<std::optional<std::string>> skillDeleteTarget(const skill::Skill& s,
                                                           const std::vector<skill::Root>& roots) {
  // A built-in skill is a normal answer of "nothing to delete", not an error.
  if (s.Scope == skill::Scope::Builtin) return std::nullopt;
  std::string path = std::string(base::strings::TrimSpace(s.Path));
  // A blank path, or the "(builtin)" marker, also counts as built-in.
  if (path.empty() || path == "(builtin)") return std::nullopt;
  path = base::path::Clean(path);
  struct stat st {};
  // lstat examines a link itself, so a link named as the skill path is never followed here.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat " + path, errno));
  std::string target;
  // Example: /p/skills/alpha/SKILL.md gives the folder /p/skills/alpha; a bare "SKILL.md" gives
  // ".", which is refused below.
  if (fs::path(path).filename() == "SKILL.md") {
    target = base::path::Clean(fs::path(path).parent_path().string());
    if (target.empty()) target = ".";
  } else if (S_ISREG(st.st_mode)) {
    target = path;
  } else {
    return base::Fail(base::Sprintf("skill path is not removable: %s", path));
  }
  // "." and "/" are refused outright, and fs::absolute lets a relative target be compared with the
  // resolved roots.
  if (target == "." || target == "/" || !insideSomeRoot(fs::absolute(target), roots)) {
    return base::Fail(base::Sprintf("refusing to remove unsafe skill directory %q", target));
  }
  return target;
}

base::Status removeSkillTarget(const std::string& target) {
  std::error_code ec;
  // symlink_status does not follow the link, so a link to a folder is seen as a link.
  fs::file_status st = fs::symlink_status(target, ec);
  if (ec) return base::Fail(base::ErrnoError("remove " + target, ec.value()));
  // A link or any non-folder goes through fs::remove as one entry; only a real folder is emptied
  // with remove_all.
  if (fs::is_symlink(st) || !fs::is_directory(st)) {
    fs::remove(target, ec);
  } else {
    fs::remove_all(target, ec);
  }
  if (ec) return base::Fail(base::ErrnoError("remove " + target, ec.value()));
  return base::Ok();
}

}  // namespace penlark::cli
