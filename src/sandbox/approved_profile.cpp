// The approved profile of a command the user allowed: the write directories writable, and in them
// what would make penlark, the user's tools or git run a program later kept read-only (held by
// placeholders where missing), the secret places hidden, the network cut off unless allowed.
// BwrapOptions works it out in named steps over one ApprovedMounts, which owns the mount lists.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <unordered_set>

#include "base/fs.h"
#include "base/path.h"
#include "gitrepo/gitrepo.h"
#include "sandbox/internal.h"
#include "sandbox/profiles.h"
#include "sandbox/secret_places.h"

namespace penlark::sandbox {

namespace {

namespace stdfs = std::filesystem;

// The mounts of one approved command's sandbox as they are worked out, with the placeholders held
// for them. Each step adds options, or paths that a later step binds: what is kept read-only
// (pinned folders on the way, read-only paths, frozen folders) is bound only once every write
// root's protection is known, since a bind hides what was mounted below its place before it.
// The user's temporary folders, which the session's own /tmp stands in for.
std::unordered_set<std::string> userTmpFolders() {
  std::unordered_set<std::string> out;
  for (const std::string& t : {std::string("/tmp"), std::string("/private/tmp"), base::fs::TempDir()}) {
    if (auto n = normalise(t)) out.insert(*n);
  }
  return out;
}

// The home folder when it lies inside /tmp (a test's, a throw-away account's); empty otherwise.
std::string homeInTmp() {
  auto h = homeDir();
  if (!h) return {};
  std::string home = realPath(*h);
  if (home.empty() || home == "/tmp" || !base::path::Within("/tmp", home) || !isDir(home)) return {};
  return home;
}

// Whether a path lies in the user's temporary folders (user_tmp) where the session's /tmp stands
// in for them: no write directory inside them (dirs) nor a home folder there holds it.
bool tmpHides(const std::unordered_set<std::string>& user_tmp, const std::vector<std::string>& dirs,
              std::string_view path) {
  auto in_tmp = [&](std::string_view p) {
    return std::any_of(user_tmp.begin(), user_tmp.end(),
                       [&](const std::string& t) { return base::path::Within(t, p); });
  };
  if (!in_tmp(path)) return false;
  if (std::string home = homeInTmp(); !home.empty() && base::path::Within(home, path)) return false;
  return std::none_of(dirs.begin(), dirs.end(), [&](const std::string& d) {
    return !user_tmp.contains(d) && in_tmp(d) && base::path::Within(d, path);
  });
}

class ApprovedMounts {
 public:
  explicit ApprovedMounts(const Spec& spec);

  // The system's runtime folders, empty but for what name resolution reads there.
  void HideRuntime();
  // /tmp the session's own folder or a fresh one, and every write directory bound writable.
  void BindWritable();
  // penlark's own folders, where a write directory holds them.
  base::Status ProtectUserPaths();
  // The tool caches' bin folders and the files the tools and the login shell read settings from.
  base::Status ProtectToolFiles();
  // A write root's project files and its git folders (with their submodules' and worktrees').
  base::Status ProtectRepository(const std::string& root);
  // What the steps above keep read-only, bound.
  void BindProtected();
  // The secret places hidden as from a strict command.
  void HideSecrets();
  // What of penlark's hidden folders a command may run, bound back read-only; the hiding folders
  // turned read-only; the network cut off unless allowed.
  void BindShared();
  const std::vector<std::string>& WriteRoots() const { return write_roots_; }
  BwrapSetup Finish() && { return std::move(out_); }

 private:
  std::string writableOver(const std::string& p) const;
  base::Status protect(const std::string& root, std::string_view rel, const Shape& shape);
  base::Status protectAbsolute(const std::string& path, const Shape& shape);
  base::Status protectLink(const std::string& link, std::string_view rest, const Shape& shape);
  base::Status protectGitFiles(const std::string& git, bool linked);
  base::Status protectRepo(const std::string& git, int depth);
  void add(std::initializer_list<std::string> words) { out_.Options.insert(out_.Options.end(), words); }

  const Spec& spec_;
  BwrapSetup out_;
  // Declared after out_: on a failure the book's lock goes before the lease handed back is
  // released (which takes it again).
  Book book_;
  std::vector<std::string> write_roots_;
  // The user's temporary folders, which the session's /tmp stands in for.
  std::unordered_set<std::string> user_tmp_ = userTmpFolders();
  // The write directories bound writable; every folder bound by BindWritable, writable or not.
  std::vector<std::string> writable_, shown_;
  // Folders on the way to a protected path, bound onto themselves first (a mount point cannot be
  // renamed or removed); the protected paths, bound read-only; what is done.
  std::unordered_set<std::string> pinned_, done_;
  std::vector<std::string> pins_, read_only_;
  // Folders holding a protected link in a writable place: a mount cannot be put on a link, so the
  // folder itself turns read-only (the link can be neither replaced nor removed), and what it holds
  // is bound back writable.
  std::vector<std::string> frozen_;
  // The git folders protected so far.
  std::unordered_set<std::string> repos_;
  // The hiding folders, turned read-only at the end.
  std::vector<std::string> hidden_dirs_;
};

ApprovedMounts::ApprovedMounts(const Spec& spec) : spec_(spec), write_roots_(normaliseAll(spec.WriteRoots)) {
  out_.Options = BaseOptions();
  for (auto& o : PrivateShm(spec.Limits.TmpBytes)) out_.Options.push_back(std::move(o));
}

void ApprovedMounts::HideRuntime() {
  // The system's runtime folders hold the daemons' sockets (container daemons, the system bus, the
  // init system's own), and a read-only mount does not keep a command from connecting to one: the
  // folders are hidden, for root too. What name resolution reads there comes back read-only (the
  // files of /etc that link into them), and so do the links that stand there (a system may reach
  // its programs through one); a link to a hidden place leads nowhere.
  std::vector<std::string> runtime;
  for (const char* place : {"/run", "/var/run"}) {
    const std::string real = realPath(place);
    if (real.empty() || real == "/" || !isDir(real) ||
        std::find(runtime.begin(), runtime.end(), real) != runtime.end())
      continue;
    runtime.push_back(real);
    add({"--tmpfs", real});
    hidden_dirs_.push_back(real);
    std::error_code ec;
    for (stdfs::directory_iterator it(real, ec), end; !ec && it != end; it.increment(ec)) {
      if (kindOf(it->path().string()) != Kind::Link) continue;
      std::error_code link_ec;
      const stdfs::path to = stdfs::read_symlink(it->path(), link_ec);
      if (!link_ec) add({"--symlink", to.string(), it->path().string()});
    }
  }
  // A write directory inside them stays writable.
  for (const auto& d : writable_) {
    if (std::any_of(runtime.begin(), runtime.end(), [&](const auto& r) { return base::path::Within(r, d); }))
      add({"--bind", d, d});
  }
  for (const auto& file : kNameResolutionFiles) {
    const std::string real = realPath(std::string(file));
    if (real.empty() || isDir(real)) continue;
    if (std::any_of(runtime.begin(), runtime.end(),
                    [&](const auto& r) { return base::path::Within(r, real); }))
      add({"--ro-bind", real, real});
  }
}

void ApprovedMounts::BindWritable() {
  // Writable binds: every existing write directory except what the fresh /dev and /proc cover,
  // the user's temporary folders themselves (also when a write root names one: /tmp stays the
  // session's), and the placeholders of commands running now (they stand for folders that do not
  // exist).
  for (const auto& d : WriteAllowDirs(spec_)) {
    if (base::path::Within("/dev", d) || base::path::Within("/proc", d) || !isDir(d) ||
        book_.IsPlaceholder(d))
      continue;
    if (user_tmp_.contains(d)) continue;
    writable_.push_back(d);
  }
  // Outer ones first, since a bind hides what was mounted below its place before it. /tmp is the
  // session's own folder (or a fresh empty one): the user's sockets there (a terminal multiplexer,
  // an X server, agents) stay out of reach, since a read-only mount does not stop a connection. It
  // goes over a write root that holds it (the root folder), and a folder inside it (a project
  // there) goes over it. A home folder inside /tmp (a test's, a throw-away account's) stays in
  // view, read-only as elsewhere.
  enum class Bind { Writable, ReadOnly, SessionTmp };
  std::vector<std::pair<std::string, Bind>> shown;
  if (std::string home = homeInTmp(); !home.empty()) shown.emplace_back(std::move(home), Bind::ReadOnly);
  for (const auto& d : writable_) shown.emplace_back(d, Bind::Writable);
  shown.emplace_back("/tmp", Bind::SessionTmp);  // after the root folder, which counts as deep
  std::stable_sort(shown.begin(), shown.end(),
                   [](const auto& a, const auto& b) { return depthOf(a.first) < depthOf(b.first); });
  for (const auto& [d, how] : shown) {
    if (how == Bind::SessionTmp) {
      if (!spec_.Tmp.empty() && isDir(spec_.Tmp)) {
        add({"--bind", spec_.Tmp, "/tmp"});
      } else {
        for (auto& o : SizedTmpfs("/tmp", spec_.Limits.TmpBytes)) out_.Options.push_back(std::move(o));
      }
      continue;
    }
    add({how == Bind::Writable ? "--bind" : "--ro-bind", d, d});
    shown_.push_back(d);
  }
  // A write root that holds /dev or /proc (the root folder) brought the machine's back: the fresh
  // ones go over it again.
  auto holds = [&](std::string_view place) {
    return std::any_of(writable_.begin(), writable_.end(),
                       [&](const std::string& d) { return base::path::Within(d, place); });
  };
  if (holds("/dev")) {
    add({"--dev", "/dev"});
    for (auto& o : PrivateShm(spec_.Limits.TmpBytes)) out_.Options.push_back(std::move(o));
  }
  if (holds("/proc")) add({"--proc", "/proc"});
}

// The writable directory a path is reached through: the innermost one holding it (a later, deeper
// bind lies over the outer one); empty when no writable directory holds it.
std::string ApprovedMounts::writableOver(const std::string& p) const {
  std::string best;
  for (const auto& w : writable_) {
    if (base::path::Within(w, p) && w.size() > best.size()) best = w;
  }
  return best;
}

// A protected path that is a link (or lies below one): what it points to is protected in its
// stead, and the link itself stays as it is wherever the command could otherwise replace it.
base::Status ApprovedMounts::protectLink(const std::string& link, std::string_view rest, const Shape& shape) {
  // Followed link by link: a link to a missing file names where that file would be made.
  std::string target = link;
  for (int hops = 0; hops < 40 && kindOf(target) == Kind::Link; ++hops) {
    std::error_code ec;
    const stdfs::path to = stdfs::read_symlink(target, ec);
    if (ec) return base::Ok();
    const std::string next = to.is_absolute() ? to.string() : base::path::DirOf(target) + "/" + to.string();
    target = stdfs::weakly_canonical(base::path::Clean(next), ec).string();
    if (ec || target.empty()) return base::Ok();
  }
  if (!rest.empty()) target = base::path::Clean(target + "/" + std::string(rest));
  const std::string folder = base::path::DirOf(link);
  // A link inside a write root is the project's own file: the project's folder stays writable
  // (freezing it would stop ordinary work there).
  const bool in_root = std::any_of(write_roots_.begin(), write_roots_.end(),
                                   [&](const std::string& r) { return base::path::Within(r, folder); });
  if (!in_root && !writableOver(folder).empty() &&
      std::find(frozen_.begin(), frozen_.end(), folder) == frozen_.end()) {
    frozen_.push_back(folder);
  }
  if (done_.contains(target)) return base::Ok();
  return protectAbsolute(target, shape);
}

// Keeps rel below root read-only. The path is walked from root without following links: a folder
// on the way is bound onto itself first, since a mount point cannot be renamed or removed, so the
// command cannot move it aside and put a folder of its own in its place; the first missing
// component gets a read-only placeholder (a folder on the way, else of the shape given) held for
// the command's life.
base::Status ApprovedMounts::protect(const std::string& root, std::string_view rel, const Shape& shape) {
  std::string cur = root == "/" ? "" : root;
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    size_t slash = rel.find('/', from);
    parts.push_back(rel.substr(from, slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    cur += "/" + std::string(parts[i]);
    if (done_.contains(cur)) break;
    PL_ASSIGN_OR_RETURN(const Kind k, book_.HoldOrClassify(cur, last ? shape : kFolder, out_.Placeholders));
    if (k == Kind::Link) {
      std::string rest;
      for (size_t r = i + 1; r < parts.size(); ++r) rest += (rest.empty() ? "" : "/") + std::string(parts[r]);
      done_.insert(cur);
      return protectLink(cur, rest, shape);
    }
    if (k == Kind::Missing) break;  // it cannot be made, so the command cannot make it either
    if (k == Kind::Dir && !last) {
      // A folder the session's /tmp stands in for is not there to be renamed, and binding it
      // would bring the machine's back.
      if (!tmpHides(user_tmp_, writable_, cur) && pinned_.insert(cur).second) pins_.push_back(cur);
      continue;
    }
    done_.insert(cur);
    read_only_.push_back(cur);
    break;
  }
  return base::Ok();
}

// Keeps an absolute path read-only when a writable directory holds it, reached as written and
// through the links of its folders (a writable directory may hold the place they point to).
base::Status ApprovedMounts::protectAbsolute(const std::string& path, const Shape& shape) {
  std::error_code ec;
  const std::string lexical = base::path::Clean(path);
  std::string resolved = stdfs::weakly_canonical(lexical, ec).string();
  if (ec) resolved = lexical;
  for (const std::string& p : {lexical, resolved}) {
    const std::string root = writableOver(p);
    if (root.empty()) continue;
    if (p == root) {
      if (done_.insert(p).second) read_only_.push_back(p);
      continue;
    }
    PL_RETURN_IF_ERROR(protect(root, std::string_view(p).substr(root == "/" ? 1 : root.size() + 1), shape));
  }
  return base::Ok();
}

base::Status ApprovedMounts::ProtectUserPaths() {
  // What penlark, its hooks and its tool servers later run or read settings from: penlark's
  // configuration folder, its cache folder (the code-intelligence runtime among it) and the
  // folder of the user's hook settings, trust file and older configuration. A command may not
  // plant a program there for penlark to start outside the sandbox. They are penlark's own, so a
  // missing one is made for real (empty, 0700) rather than held by a placeholder: nothing is
  // removed later that another process may still be binding.
  for (const std::string& p : ProtectedUserPaths()) {
    if (kindOf(p) == Kind::Missing && !writableOver(base::path::Clean(p)).empty())
      (void)base::fs::MkdirAll(p, 0700);
    PL_RETURN_IF_ERROR(protectAbsolute(p, kFolder));
  }
  return base::Ok();
}

base::Status ApprovedMounts::ProtectToolFiles() {
  // Programs and settings the user's tools use later come from these: a command may fill the
  // caches, but not put an executable where the user's PATH finds it, nor a file that the login
  // shell sources or a tool reads its registry, build wrappers or flags from.
  auto home = homeDir();
  if (!home) return base::Ok();
  for (auto sub : kToolBinFolders)
    PL_RETURN_IF_ERROR(protectAbsolute(*home + "/" + std::string(sub), kFolder));
  for (auto sub : kToolConfigFolders)
    PL_RETURN_IF_ERROR(protectAbsolute(*home + "/" + std::string(sub), kFolder));
  // bash's login shell reads the first of ~/.bash_profile, ~/.bash_login and ~/.profile there is: a
  // placeholder for a missing one reads on as bash would without it, so that a login shell the
  // user starts while the command runs still reads ~/.profile.
  static constexpr Shape kBashProfile{
      false,
      "if [ -r ~/.bash_login ]; then . ~/.bash_login; elif [ -r ~/.profile ]; then . ~/.profile; fi\n"};
  static constexpr Shape kBashLogin{false, "if [ -r ~/.profile ]; then . ~/.profile; fi\n"};
  for (auto sub : kToolConfigFiles) {
    const Shape& shape = sub == ".bash_profile" ? kBashProfile
                         : sub == ".bash_login" ? kBashLogin
                                                : kEmptyFile;
    PL_RETURN_IF_ERROR(protectAbsolute(*home + "/" + std::string(sub), shape));
  }
  return base::Ok();
}

// A git folder's configuration, attributes, hooks and link to another repository (a linked
// worktree's git folder holds only its own). A missing link gets one naming the repository it
// belongs to (git would refuse an empty one).
base::Status ApprovedMounts::protectGitFiles(const std::string& git, bool linked) {
  for (const auto& f : gitrepo::kGitFolderFiles) {
    if (linked && !f.PerWorktree) continue;
    const Shape shape = f.Kind == gitrepo::GitFileKind::Hooks ? kFolder
                        : f.Kind != gitrepo::GitFileKind::Link
                            ? kEmptyFile
                            : Shape{false, linked ? gitrepo::kWorktreeCommonDir : gitrepo::kOwnCommonDir};
    PL_RETURN_IF_ERROR(protectAbsolute(git + "/" + std::string(f.Rel), shape));
  }
  return base::Ok();
}

// A repository's git folder: its own files, those of the folder its commondir names (where the
// configuration, hooks, modules and worktrees are), and, in turn, those of its submodules' and its
// worktrees' git folders.
base::Status ApprovedMounts::protectRepo(const std::string& git, int depth) {
  if (!repos_.insert(git).second) return base::Ok();
  std::string common = gitrepo::CommonDirNamedBy(git);
  if (!common.empty() && common != git) {
    PL_RETURN_IF_ERROR(protectGitFiles(git, true));
    if (!repos_.insert(common).second) return base::Ok();
  } else {
    common = git;
  }
  PL_RETURN_IF_ERROR(protectGitFiles(common, false));
  std::vector<std::string> worktrees, modules;
  gitrepo::GitFoldersBelow(common + "/worktrees", 1, worktrees);
  for (const auto& w : worktrees) PL_RETURN_IF_ERROR(protectGitFiles(w, true));
  if (depth <= 0) return base::Ok();
  gitrepo::GitFoldersBelow(common + "/modules", 4, modules);
  for (const auto& m : modules) PL_RETURN_IF_ERROR(protectRepo(m, depth - 1));
  return base::Ok();
}

// Files of a project that make penlark or git run programs later stay as they are. A placeholder
// in the project itself is a folder whatever it stands for: git neither shows nor commits an
// empty folder, so nothing appears in the project's changes while the command runs.
base::Status ApprovedMounts::ProtectRepository(const std::string& root) {
  if (writableOver(root).empty()) return base::Ok();
  for (auto rel : kProtectedProjectPaths) PL_RETURN_IF_ERROR(protect(root, rel, kFolder));
  const std::string dot_git = root + "/.git";
  Kind dot_git_kind = kindOf(dot_git);
  std::string named = dot_git;
  if (dot_git_kind == Kind::Link) {
    // A linked .git: the folder or file it points to is what git reads.
    named = realPath(dot_git);
    if (named.empty()) return base::Ok();
    dot_git_kind = isDir(named) ? Kind::Dir : Kind::Other;
    if (dot_git_kind == Kind::Dir) return protectRepo(named, 3);
    PL_RETURN_IF_ERROR(protectAbsolute(named, kEmptyFile));
  }
  switch (dot_git_kind) {
    case Kind::Other: {
      // A linked worktree or a submodule: the .git file itself, and the git folder it names
      // (a placeholder where that is missing, so that none can be made there).
      if (named == dot_git) PL_RETURN_IF_ERROR(protect(root, ".git", kEmptyFile));
      const std::string git = gitrepo::GitDirNamedBy(named);
      if (git.empty()) return base::Ok();
      if (kindOf(git) == Kind::Missing) return protectAbsolute(git, kFolder);
      return protectRepo(git, 3);
    }
    case Kind::Missing:
      return protect(root, ".git", kFolder);
    default:
      return protectRepo(dot_git, 3);
  }
}

void ApprovedMounts::BindProtected() {
  // A bind hides whatever was mounted below its place before it, so the folders pinned in place
  // come first, outer ones before inner ones, then the read-only binds, also outer ones first.
  auto outer_first = [](const std::string& a, const std::string& b) { return depthOf(a) < depthOf(b); };
  std::stable_sort(pins_.begin(), pins_.end(), outer_first);
  std::stable_sort(read_only_.begin(), read_only_.end(), outer_first);
  for (const auto& p : pins_) add({"--bind", p, p});
  // A frozen folder is bound read-only, then what it holds bound back writable, except what is
  // kept read-only anyway and the links (which stay as they are with their folder).
  std::vector<std::pair<std::string, bool>> binds;  // path, writable
  for (const auto& p : read_only_) binds.emplace_back(p, false);
  for (const auto& f : frozen_) {
    binds.emplace_back(f, false);
    std::error_code ec;
    for (stdfs::directory_iterator it(f, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string child = it->path().string();
      const Kind k = kindOf(child);
      if (k == Kind::Link || k == Kind::Missing || done_.contains(child) || book_.IsPlaceholder(child))
        continue;
      if (k == Kind::Other && !it->is_regular_file(ec) && !it->is_directory(ec)) continue;
      binds.emplace_back(child, true);
    }
  }
  std::stable_sort(binds.begin(), binds.end(),
                   [](const auto& a, const auto& b) { return depthOf(a.first) < depthOf(b.first); });
  for (const auto& [p, rw] : binds) add({rw ? "--bind" : "--ro-bind", p, p});
}

void ApprovedMounts::HideSecrets() {
  // What holds secrets or reaches the user's agents is hidden, as from a strict command: penlark's
  // own folders (its configuration with the credentials, its state and cache), the secret folders
  // and files of the home, the user's runtime folder with its sockets and the container daemons'
  // sockets. A write root inside one of them stays shown.
  std::vector<std::pair<std::string, bool>> hides;  // path, is a folder
  std::unordered_set<std::string> hidden;
  for (const auto& place : SecretPlaces(spec_.SecretPaths)) {
    const std::string real = realPath(place);
    if (real.empty() || real == "/" || !hidden.insert(real).second) continue;
    // The user's /tmp is out of sight already (an agent's socket there among it), unless a folder
    // bound from it shows the place.
    if (base::path::Within("/tmp", real) &&
        std::none_of(shown_.begin(), shown_.end(),
                     [&](const std::string& d) { return base::path::Within(d, real); }))
      continue;
    if (std::any_of(write_roots_.begin(), write_roots_.end(),
                    [&](const std::string& r) { return base::path::Within(real, r); }))
      continue;
    hides.emplace_back(real, isDir(real));
  }
  std::stable_sort(hides.begin(), hides.end(),
                   [](const auto& a, const auto& b) { return depthOf(a.first) < depthOf(b.first); });
  // Each hidden folder is an empty one, turned read-only only after what comes back into it is
  // bound there (its mount point made in the still writable folder); what lies in a hidden folder
  // is hidden with it.
  auto in_hidden = [&](const std::string& p) {
    return std::any_of(hidden_dirs_.begin(), hidden_dirs_.end(),
                       [&](const std::string& d) { return base::path::Within(d, p); });
  };
  for (const auto& [p, dir] : hides) {
    if (in_hidden(p)) continue;
    if (dir) {
      add({"--tmpfs", p});
      hidden_dirs_.push_back(p);
    } else {
      add({"--ro-bind", "/dev/null", p});
    }
  }
}

void ApprovedMounts::BindShared() {
  // What a command runs of penlark's folders comes back, read-only: the user's skills, whose
  // scripts the model is told to run.
  for (const auto& p : SharedUserPaths()) {
    const std::string real = realPath(p);
    if (!real.empty() && isDir(real)) add({"--ro-bind", real, real});
  }
  for (const auto& d : hidden_dirs_) add({"--remount-ro", d});
  if (!spec_.Network) add({"--unshare-net"});
}

}  // namespace

base::Result<BwrapSetup> BwrapOptions(const Spec& spec) {
  if (spec.Strict) return BwrapSetup{StrictOptions(spec), {}};
  ApprovedMounts mounts(spec);
  mounts.BindWritable();
  mounts.HideRuntime();
  PL_RETURN_IF_ERROR(mounts.ProtectUserPaths());
  PL_RETURN_IF_ERROR(mounts.ProtectToolFiles());
  for (const auto& root : mounts.WriteRoots()) PL_RETURN_IF_ERROR(mounts.ProtectRepository(root));
  mounts.BindProtected();
  mounts.HideSecrets();
  mounts.BindShared();
  return std::move(mounts).Finish();
}

std::vector<std::string> WriteAllowDirs(const Spec& spec) {
  std::vector<std::string> entries = spec.WriteRoots;
  for (const char* fixed : {"/dev", "/tmp", "/private/tmp", "/private/var/folders"})
    entries.emplace_back(fixed);
  entries.push_back(base::fs::TempDir());
  if (auto home = homeDir()) {
    for (const char* sub : {"Library/Caches", ".cache", ".npm", ".cargo", "go"}) {
      entries.push_back((stdfs::path(*home) / sub).string());
    }
  }
  return normaliseAll(entries);
}

std::string ProfileString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string Profile(const std::vector<std::string>& dirs, bool network) {
  std::string p = "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n";
  for (const auto& d : dirs) p += "    (subpath " + ProfileString(d) + ")\n";
  p += ")\n";
  if (!network) p += "(deny network*)\n";
  return p;
}

bool ApprovedTmpHides(const Spec& spec, std::string_view real_path) {
  return tmpHides(userTmpFolders(), WriteAllowDirs(spec), real_path);
}

}  // namespace penlark::sandbox
