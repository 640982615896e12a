/*
 * Resolves tool paths against a working directory and decides where a file tool may write.
 * BindRoots resolves the configured roots once, keeping each real path with its folder identity.
 * Confine then matches a path's real path against those roots and returns a WriteTarget holding
 * the matching root and the part beneath it. WriteTo and MkdirParents act beneath that root, or on
 * the plain path when no root is set. Callers run ResolveIn, then Confine, then read through
 * PathOf or write through the target.
 */
#include "tool/builtin/confine.h"

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "tool/tool.h"

namespace penlark::tool::builtin {

std::string ResolveIn(const std::string& work_dir, const std::string& path) {
  // With no working directory even a relative path comes back as given, e.g. ("", "../x") gives
  // "../x".
  if (work_dir.empty()) return path;
  if (path.empty() || path == ".") return work_dir;
  if (path.front() == '/') return path;
  // Clean folds "..", so "/w" with "../x" gives "/x": resolving alone does not confine; Confine
  // does.
  return base::path::Clean(work_dir + "/" + path);
}

std::vector<std::string> RealRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) {
    // Unresolvable roots are dropped, so the result can be shorter than roots.
    if (auto real = base::fs::RealPath(r)) out.push_back(*real);
  }
  return out;
}

WriteRoots BindRoots(const std::vector<std::string>& roots) {
  // Configured comes from the input, not from Real, so configured roots that all fail to resolve
  // refuse every write instead of lifting confinement.
  WriteRoots out{.Real = RealRoots(roots), .Configured = !roots.empty()};
  // Ids runs parallel to Real by index; Confine pairs them by that index.
  for (const auto& r : out.Real) out.Ids.push_back(base::fs::DirIdOf(r));
  return out;
}

base::Result<WriteTarget> Confine(const WriteRoots& roots, const std::string& path) {
  if (!roots.Configured) return WriteTarget{.Root = "", .Rel = path};
  if (roots.Real.empty()) {
    return base::Fail(
        base::Error(base::Sprintf("path %q cannot be written: none of the configured write roots resolves; "
                                  "fix [sandbox] workspace_root / "
                                  "allow_write in penlark.toml",
                                  path)));
  }
  // The test uses the real path, so a link under a root that leads outside it is judged by where
  // it leads.
  auto real = base::fs::RealPath(path);
  if (!real) return base::Fail(base::Errorf("resolve %s: %w", path, real.error()));
  for (size_t i = 0; i < roots.Real.size(); ++i) {
    const std::string& root = roots.Real[i];
    if (!base::path::Within(root, *real)) continue;
    // The first root that contains the path wins. With root "/w" and real path "/w/sub/a",
    // substr(3) gives "sub/a"; for root "/" only the leading slash is cut.
    std::string rel = *real == root ? "." : real->substr(root == "/" ? 1 : root.size() + 1);
    return WriteTarget{
        .Root = root, .Rel = rel, .RootId = i < roots.Ids.size() ? roots.Ids[i] : std::nullopt};
  }
  std::string joined;
  for (const auto& r : roots.Real) joined += (joined.empty() ? "" : ", ") + r;
  return base::Fail(base::Error(base::Sprintf(
      "path %q is outside the workspace (writes are confined to %s); write inside it, or widen [sandbox] "
      "workspace_root / allow_write in penlark.toml",
      path, joined)));
}

std::string PathOf(const WriteTarget& t) {
  if (t.Root.empty()) return t.Rel;
  return t.Rel == "." ? t.Root : base::path::Join(t.Root, t.Rel);
}

base::Result<std::string> WriteTo(const base::Context& ctx, const WriteTarget& t, std::string_view data) {
  if (t.Root.empty()) {
    // Unconfined: the file the path leads to.
    PL_RETURN_IF_ERROR(fileutil::ReplaceText(t.Rel, data, 0644));
  } else {
    PL_RETURN_IF_ERROR(
        base::fs::ReplaceFileBeneath(base::fs::BeneathRoot(t.Root, t.RootId), t.Rel, data, 0644));
  }
  std::string dir = base::path::DirOf(PathOf(t));
  if (t.Root.empty()) {
    // Unconfined writes go through links, so the notices come from the folder of the file the link
    // leads to; if resolving fails, the folder of the given path is used.
    if (auto real = base::fs::RealPath(t.Rel)) dir = base::path::DirOf(*real);
  }
  std::string told;
  const auto tell = tool::NoticeFrom(ctx);
  for (const std::string& notice : fileutil::LeftCopyNotices(dir)) {
    // A copy the session has heard of is not told again after each write in its folder.
    if (tell && !(*tell)(notice)) continue;
    told += "\n" + notice;
  }
  return told;
}

base::Status MkdirParents(const WriteTarget& t) {
  const std::string dir = base::path::DirOf(t.Rel);
  // A bare file name or "." has no parent folder to create.
  if (dir.empty() || dir == ".") return base::Ok();
  if (t.Root.empty()) return base::fs::MkdirAll(dir, 0755);
  return base::fs::MkdirAllBeneath(base::fs::BeneathRoot(t.Root, t.RootId), dir, 0755);
}

}  // namespace penlark::tool::builtin
