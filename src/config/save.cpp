// Saving a tree: the whole file is rendered and replaced atomically; or only the keys a change
// altered, written into the file's own text (EditFile). Either way the file a link at the path
// leads to is the one replaced, and it keeps its mode; a file penlark creates gets 0600.

#include "base/format.h"
#include "base/fs.h"
#include "config/config.h"
#include "config/internal.h"
#include "fileutil/atomic_write.h"

namespace penlark::config {
namespace {

// Whether the file at path, when there is one, reads as a configuration. An edit that started
// from defaults because the file did not load must not replace the user's file with them.
base::Status existingFileLoads(const std::string& path) {
  auto text = base::fs::ReadRegularFile(path, base::fs::kConfigFileCap);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return base::Ok();
    return base::Fail(text.error());
  }
  Config scratch;
  return internal::DecodeLayer(*text, path, scratch, LayerKind::Default, nullptr);
}

base::Status writeRendered(const std::string& path, const std::string& text) {
  if (auto st = base::fs::MkdirAll(internal::DirOf(path), 0755); !st) {
    return base::Fail(base::Errorf("save: create dir: %w", st.error()));
  }
  // The user's file stays where it is: a config.toml linked from a dotfiles folder keeps its link,
  // and a shared penlark.toml its mode.
  if (auto st = fileutil::ReplaceText(path, text, 0600); !st) {
    return base::Fail(base::Errorf("save: write: %w", st.error()));
  }
  return base::Ok();
}

}  // namespace

base::Status EditFile(const std::string& path, const std::function<base::Status(Config&)>& change) {
  if (internal::TrimSpace(path).empty()) return base::Fail("save: empty config path");
  PL_ASSIGN_OR_RETURN(Config before, TryLoadForEdit(path));
  // The file as it stands is read before the change runs: a change made through one of the
  // setters that save themselves has written the file by the time it returns.
  std::string text;
  if (auto read = base::fs::ReadRegularFile(path, base::fs::kConfigFileCap); read) {
    text = std::move(*read);
  } else if (!read.error().Is(base::ErrNotExist)) {
    return base::Fail(read.error());
  }
  Config after = before;
  PL_RETURN_IF_ERROR(change(after));
  const LayerKind layer = internal::IsUserConfigPath(path) ? LayerKind::UserFile : LayerKind::ProjectFile;
  PL_ASSIGN_OR_RETURN(std::string edited, internal::EditedText(text, path, layer, before, after));
  return writeRendered(path, edited);
}

base::Status Config::SaveTo(const std::string& path) const {
  return SaveToScope(path, internal::IsUserConfigPath(path) ? "user" : "project");
}

base::Status Config::SaveToScope(const std::string& path, std::string_view scope) const {
  if (internal::TrimSpace(path).empty()) return base::Fail("save: empty config path");
  if (auto st = existingFileLoads(path); !st) {
    return base::Fail(base::Errorf("save: %s does not load, refusing to replace it: %w", path, st.error()));
  }
  return writeRendered(path, RenderTOMLForScope(this, scope));
}

base::Status Config::Save() const {
  std::string path = SourcePath();
  return SaveTo(path.empty() ? "penlark.toml" : path);
}

base::Status Config::Overwrite(const std::string& path) const {
  if (internal::TrimSpace(path).empty()) return base::Fail("save: empty config path");
  if (auto st = existingFileLoads(path); !st) {
    // Keep the unreadable file beside the new one so nothing the user wrote is lost.
    auto old = base::fs::ReadRegularFile(path, base::fs::kConfigFileCap);
    if (!old) return base::Fail(base::Errorf("save: keep %s: %w", path, old.error()));
    if (auto bak = base::fs::WriteFileAtomic(path + ".bak", *old, 0600); !bak) {
      return base::Fail(base::Errorf("save: keep %s: %w", path, bak.error()));
    }
  }
  return writeRendered(path, RenderTOMLForScope(this, internal::IsUserConfigPath(path) ? "user" : "project"));
}

base::Status Config::WriteFile(const std::string& path) const {
  return writeRendered(path, RenderTOMLForScope(this, internal::IsUserConfigPath(path) ? "user" : "project"));
}

base::Result<std::string> SaveMinimalProjectAutoPlan(const std::string& path, std::string_view value) {
  Config c = Default();
  if (auto st = c.SetAutoPlan(value); !st) return base::Fail(st.error());
  if (internal::TrimSpace(path).empty()) return base::Fail("save: empty config path");
  std::string text = base::Sprintf(
      "# penlark project configuration.\n"
      "# Project-local overrides are merged over the user config.\n\n"
      "[agent]\n"
      "auto_plan = %q\n",
      c.Agent.AutoPlan);
  PL_RETURN_IF_ERROR(writeRendered(path, text));
  return c.Agent.AutoPlan;
}

}  // namespace penlark::config
