// The strict profile of a line allowed without asking: nothing writable but a private /tmp, no
// network, the home folder emptied but for the workspace and the repository, the secret places
// hidden wherever they would still show; and the options every bubblewrap run starts with.
#include <algorithm>
#include <unordered_set>

#include "base/format.h"
#include "base/path.h"
#include "gitrepo/gitrepo.h"
#include "sandbox/internal.h"
#include "sandbox/profiles.h"
#include "sandbox/secret_places.h"

namespace penlark::sandbox {

std::vector<std::string> BaseOptions() {
  return {"--ro-bind",        "/",     "/",          "--dev", "/dev",
          "--proc",           "/proc", "--cap-drop", "ALL",   "--new-session",
          "--die-with-parent"};
}

std::vector<std::string> SizedTmpfs(const std::string& place, uint64_t bytes) {
  std::vector<std::string> out;
  if (bytes != 0) out = {"--size", base::Sprintf("%d", bytes)};
  out.insert(out.end(), {"--tmpfs", place});
  return out;
}

std::vector<std::string> PrivateShm(uint64_t bytes) {
  std::vector<std::string> out = {"--perms", "1777"};
  for (auto& o : SizedTmpfs("/dev/shm", bytes)) out.push_back(std::move(o));
  out.insert(out.end(), {"--remount-ro", "/dev"});
  return out;
}

std::vector<std::string> RepositoryReadRoots(const std::string& dir) {
  auto places = gitrepo::FindRepository(dir);
  if (!places) return {};
  return {places->Top, places->GitDir, places->CommonDir};
}

std::vector<std::string> StrictOptions(const Spec& spec) {
  std::vector<std::string> opts = BaseOptions();
  for (auto& o : PrivateShm(spec.Limits.TmpBytes)) opts.push_back(std::move(o));
  std::vector<std::string> named = spec.WriteRoots;
  named.insert(named.end(), spec.ReadRoots.begin(), spec.ReadRoots.end());
  std::vector<std::string> roots = normaliseAll(named);
  std::erase_if(roots, [](const std::string& r) { return !isDir(r); });
  std::string home;
  if (auto h = homeDir()) home = realPath(*h);
  // The home folder is emptied unless a root holds it all (the workspace is the home itself).
  const bool empty_home =
      !home.empty() && home != "/" && isDir(home) &&
      std::none_of(roots.begin(), roots.end(), [&](const auto& r) { return base::path::Within(r, home); });
  std::vector<std::string> emptied = {"/tmp"};
  if (empty_home) emptied.push_back(home);

  // The mounts over the read-only root, applied outer ones first (a later mount lies over an
  // earlier one): the emptied folders, the roots inside them bound back, then what is hidden.
  enum class Op { PrivateTmp, EmptyHome, Show, HideDir, HideFile };
  std::vector<std::pair<std::string, Op>> mounts = {{"/tmp", Op::PrivateTmp}};
  if (empty_home) mounts.emplace_back(home, Op::EmptyHome);
  for (const auto& r : roots) {
    if (std::any_of(emptied.begin(), emptied.end(),
                    [&](const auto& e) { return r != e && base::path::Within(e, r); })) {
      mounts.emplace_back(r, Op::Show);
    }
  }
  // Whether a real path is seen inside the sandbox: outside the emptied folders, or in a root
  // bound back there.
  auto seen = [&](const std::string& p) {
    for (const auto& e : emptied) {
      if (!base::path::Within(e, p)) continue;
      return std::any_of(roots.begin(), roots.end(), [&](const auto& r) {
        return r != e && base::path::Within(e, r) && base::path::Within(r, p);
      });
    }
    return true;
  };
  // The secret places as written and as their real paths (empty where they do not exist).
  std::vector<std::pair<std::string, std::string>> secrets;
  for (auto& s : SecretPlaces(spec.SecretPaths)) {
    std::string real = realPath(s);
    secrets.emplace_back(std::move(s), std::move(real));
  }
  // The user's global git excludes file, read-only, so that git in a line that only reads ignores
  // what the user's own git ignores; never one in a secret place.
  if (const std::string excludes = gitrepo::UserGitSettings().ExcludesFile;
      !excludes.empty() && !seen(excludes)) {
    if (std::none_of(secrets.begin(), secrets.end(), [&](const auto& s) {
          return base::path::Within(s.first, excludes) ||
                 (!s.second.empty() && base::path::Within(s.second, excludes));
        })) {
      mounts.emplace_back(excludes, Op::Show);
    }
  }
  // Every secret place that shows is hidden, also where a root holds it (the workspace is the home
  // or "/"); a root the user named inside a secret folder is bound back over the hidden folder, and
  // the secrets inside that root are hidden in turn.
  std::unordered_set<std::string> hidden, shown;
  for (const auto& [p, op] : mounts) {
    if (op == Op::Show) shown.insert(p);
  }
  std::vector<std::string> hidden_dirs;
  for (const auto& [place, real] : secrets) {
    if (real.empty() || real == "/" || !seen(real) || !hidden.insert(real).second) continue;
    const bool dir = isDir(real);
    mounts.emplace_back(real, dir ? Op::HideDir : Op::HideFile);
    if (dir) hidden_dirs.push_back(real);
    for (const auto& r : roots) {
      if (base::path::Within(real, r) && shown.insert(r).second) mounts.emplace_back(r, Op::Show);
    }
  }
  // Outer mounts first; at one depth the hiding ones before the roots bound back (onto the same
  // place, or beside it).
  auto rank = [](Op op) { return op == Op::Show ? 1 : 0; };
  std::stable_sort(mounts.begin(), mounts.end(), [&](const auto& a, const auto& b) {
    if (depthOf(a.first) != depthOf(b.first)) return depthOf(a.first) < depthOf(b.first);
    return rank(a.second) < rank(b.second);
  });
  for (const auto& [p, op] : mounts) {
    switch (op) {
      case Op::PrivateTmp:
        for (auto& o : SizedTmpfs(p, spec.Limits.TmpBytes)) opts.push_back(std::move(o));
        break;
      case Op::EmptyHome:
        opts.insert(opts.end(), {"--tmpfs", p});
        break;
      case Op::Show:
        opts.insert(opts.end(), {"--ro-bind", p, p});
        break;
      case Op::HideDir:
        opts.insert(opts.end(), {"--tmpfs", p});
        break;
      case Op::HideFile:
        opts.insert(opts.end(), {"--ro-bind", "/dev/null", p});
        break;
    }
  }
  // The emptied home and the hiding folders turn read-only once the roots are bound back into them.
  if (empty_home) opts.insert(opts.end(), {"--remount-ro", home});
  for (const auto& d : hidden_dirs) opts.insert(opts.end(), {"--remount-ro", d});
  opts.insert(opts.end(), {"--unshare-net", "--unshare-pid", "--unshare-ipc"});
  return opts;
}

}  // namespace penlark::sandbox
