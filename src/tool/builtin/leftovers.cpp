#include "tool/builtin/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "gitrepo/gitrepo.h"

namespace penlark::tool::builtin {

namespace {

// Configuration and .gitmodules files larger than this are no one's settings; an index larger
// than this is not read (its submodules are then not looked at).
constexpr size_t kConfigCap = 4u << 20;
constexpr size_t kIndexCap = 512u << 20;
// A folder changed this close to the moment it was looked at may change again within the same
// tick of its file system's clock: it is read again at the next check.
constexpr int64_t kRacyNanos = 2'000'000'000;
// How deep git follows includes, and how many included files are looked at for one git folder.
constexpr int kIncludeDepth = 10;
constexpr size_t kMaxIncluded = 64;
// What is told of a folder that cannot be listed.
constexpr std::string_view kUnreadable =
    "a folder that cannot be listed: a repository below it, and what it runs, goes unseen";

int64_t nanosOf(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

int64_t nowNanos() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanosOf(t);
}

using FileStamp = LeftoverWatch::Stamp;

FileStamp stampOf(const struct stat& st) {
  return {true, st.st_mode, st.st_ino, st.st_size, nanosOf(st.st_mtim), nanosOf(st.st_ctim)};
}

FileStamp lstamp(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return stampOf(st);
}

// As git reaches the file: through a link.
FileStamp stamp(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return stampOf(st);
}

// The folder rel below root_fd opened for reading, with no link followed on the way nor at its end;
// -1 with errno set otherwise (ELOOP or ENOTDIR where a link or a file stands).
int openNoLinks(int root_fd, const std::string& rel) {
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // No openat2: one element at a time, none of them a link.
  base::UniqueFd at(::dup(root_fd));
  for (size_t from = 0; at.get() >= 0 && from < rel.size();) {
    size_t slash = rel.find('/', from);
    if (slash == std::string::npos) slash = rel.size();
    const std::string part = rel.substr(from, slash - from);
    at.reset(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    from = slash + 1;
  }
  return at.release();
}

// The git folder of folder/.git: the folder itself, the one a ".git" file names, or, for a link
// (git follows one), what it leads to; empty when none.
std::string dotGitDir(const std::string& dot_git, const FileStamp& st) {
  mode_t mode = st.Mode;
  if (S_ISLNK(mode)) {
    struct stat target {};
    if (::stat(dot_git.c_str(), &target) != 0) return "";
    mode = target.st_mode;
  }
  if (S_ISDIR(mode)) return S_ISLNK(st.Mode) ? base::fs::RealPath(dot_git).value_or(dot_git) : dot_git;
  if (S_ISREG(mode)) return gitrepo::GitDirNamedBy(dot_git);
  return "";
}

bool racy(const std::vector<FileStamp>& files, int64_t now) {
  return std::any_of(files.begin(), files.end(),
                     [&](const FileStamp& f) { return f.Exists && now - f.Mtime < kRacyNanos; });
}

}  // namespace

std::vector<std::string> WatchedGitFiles(const std::string& git_dir) {
  std::vector<std::string> out = {git_dir};
  for (auto& f : gitrepo::GitFilesOf(git_dir, gitrepo::CommonDirOf(git_dir)))
    out.push_back(std::move(f.Path));
  return out;
}

LeftoverWatch::LeftoverWatch(std::string root) {
  const std::string clean = base::fs::AbsClean(root.empty() ? "." : root);
  root_ = base::fs::RealPath(clean).value_or(clean);
  root_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

LeftoverWatch::~LeftoverWatch() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

std::string LeftoverWatch::abs(const std::string& rel) const {
  return rel == "." ? root_ : root_ + "/" + rel;
}

void LeftoverWatch::Prime() {
  std::lock_guard lock(mu_);
  if (!primed_) scanLocked();
}

void LeftoverWatch::scanLocked() {
  dirs_.clear();
  gits_.clear();
  unreadable_.clear();
  readAll({"."}, nowNanos());
  findTop();
  const int64_t now = nowNanos();
  for (auto& [rel, g] : gits_) {
    g.Last = settingsOf(rel, g.Bare);
    g.Racy = racy(g.Last.Stamps, now);
  }
  lookAtIndex(gitlinks_, index_, modules_, module_found_);
  walk_found_.clear();
  primed_ = true;
}

void LeftoverWatch::readAll(std::vector<std::string> todo, int64_t now) {
  while (!todo.empty()) {
    const std::string rel = std::move(todo.back());
    todo.pop_back();
    readDir(rel, now, todo);
  }
}

void LeftoverWatch::readDir(const std::string& rel, int64_t now, std::vector<std::string>& todo) {
  base::UniqueFd fd(openNoLinks(root_fd_, rel));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    const FileStamp at = lstamp(abs(rel));
    if ((err != EACCES && err != EPERM) || !at.Exists || !S_ISDIR(at.Mode)) {
      // Gone, or a link (or a file) in its place or on the way to it.
      dirs_.erase(rel);
      gits_.erase(rel);
      return;
    }
    // There, but closed to the user: git may still go through it to a repository below.
    dirs_[rel] = DirState{.At = at, .Racy = now - at.Mtime < kRacyNanos};
    if (unreadable_.insert(rel).second && primed_)
      walk_found_.insert({rel, std::string(kUnreadable), abs(rel), false});
    return;
  }
  unreadable_.erase(rel);
  const FileStamp at = stampOf(st);
  dirs_[rel] = DirState{.At = at, .Racy = now - at.Mtime < kRacyNanos};
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return;
  const int dir_fd = fd.release();
  bool has_git = false, has_mark = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name == ".git") {  // never walked into: only its settings matter
      has_git = true;
      continue;
    }
    if (name == gitrepo::kGitFolderMark) has_mark = true;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat child {};
      dir = ::fstatat(dir_fd, e->d_name, &child, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(child.st_mode);
    }
    const std::string child = rel == "." ? std::string(name) : rel + "/" + std::string(name);
    if (dir && !dirs_.contains(child)) todo.push_back(child);
  }
  ::closedir(d);
  if (has_git) {
    if (!gits_.contains(rel) || gits_[rel].Bare) gits_[rel] = GitState{};
  } else if (has_mark && !gits_.contains(rel) && gitrepo::IsGitFolder(abs(rel))) {
    // Laid out as a git folder: git takes it for a repository (core.worktree may name a work tree).
    GitState bare;
    bare.Bare = true;
    gits_[rel] = std::move(bare);
  }
}

std::vector<LeftoverWatch::Stamp> LeftoverWatch::stampsOf(const std::vector<Watched>& paths) {
  std::vector<Stamp> out;
  out.reserve(paths.size());
  for (const auto& w : paths) out.push_back(w.Follow ? stamp(w.Path) : lstamp(w.Path));
  return out;
}

std::string LeftoverWatch::gitDirOf(const std::string& rel, bool bare) const {
  if (bare) return abs(rel);
  const std::string dot_git = abs(rel) + "/.git";
  return dotGitDir(dot_git, lstamp(dot_git));
}

LeftoverWatch::GitLook LeftoverWatch::settingsOf(const std::string& rel, bool bare) const {
  GitLook look;
  const std::string git = gitDirOf(rel, bare);
  if (!bare) {
    const std::string dot_git = abs(rel) + "/.git";
    const FileStamp st = lstamp(dot_git);
    look.Paths.push_back({dot_git, false});
    look.Stamps.push_back(st);
    if (S_ISLNK(st.Mode)) {
      const std::string to = base::fs::RealPath(dot_git).value_or("");
      if (!to.empty()) look.Found.insert({rel, ".git links to " + gitrepo::OneLine(to), dot_git, false});
    }
    if (S_ISREG(st.Mode) && !git.empty())
      look.Found.insert({rel, "gitdir: " + gitrepo::OneLine(git), dot_git, false});
  }
  if (git.empty()) return look;
  // Each file is stamped before it is read: a change after the stamp shows at the next check.
  for (auto& p : WatchedGitFiles(git)) {
    look.Stamps.push_back(lstamp(p));
    look.Paths.push_back({std::move(p), false});
  }
  const std::string home = base::fs::HomeDir().value_or("");
  for (const auto& f : gitrepo::GitFilesOf(git, gitrepo::CommonDirOf(git))) {
    if (f.Kind == gitrepo::GitFileKind::Settings) {
      // The settings file and, as git reads them, the files it includes (and those include).
      std::vector<std::pair<std::string, int>> files = {{f.Path, 0}};
      std::set<std::string> seen = {f.Path};
      for (size_t i = 0; i < files.size(); ++i) {
        const auto [path, depth] = files[i];
        if (depth > 0) {
          look.Paths.push_back({path, true});
          look.Stamps.push_back(stamp(path));
        }
        auto text = base::fs::ReadRegularFile(path, kConfigCap);
        if (!text) continue;
        for (auto& s : gitrepo::ProgramSettings(*text)) look.Found.insert({rel, std::move(s), path, false});
        if (depth >= kIncludeDepth) continue;
        for (auto& inc : gitrepo::IncludedFiles(*text, path, home)) {
          if (seen.size() < kMaxIncluded && seen.insert(inc).second)
            files.emplace_back(std::move(inc), depth + 1);
        }
      }
    } else if (f.Kind == gitrepo::GitFileKind::Hooks) {
      // Hooks that git would run: executable files of the hooks folder, its samples aside. Each of
      // the others is watched too: made executable, it runs.
      DIR* d = ::opendir(f.Path.c_str());
      if (d == nullptr) continue;
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.starts_with('.') || name.ends_with(".sample")) continue;
        const std::string path = f.Path + "/" + name;
        const FileStamp hs = stamp(path);
        look.Paths.push_back({path, true});
        look.Stamps.push_back(hs);
        if (!hs.Exists || !S_ISREG(hs.Mode) || (hs.Mode & 0111) == 0) continue;
        look.Found.insert({rel, "hook " + gitrepo::OneLine(name), path, false});
        look.Hooks[path] = hs;
      }
      ::closedir(d);
    }
  }
  return look;
}

void LeftoverWatch::findTop() {
  for (std::string dir = root_;; dir = base::path::DirOf(dir)) {
    const std::string dot_git = dir + "/.git";
    const FileStamp st = lstamp(dot_git);
    if (st.Exists) {
      const std::string git = dotGitDir(dot_git, st);
      if (git.empty()) return;
      top_ = dir;
      index_path_ = git + "/index";
      hash_size_ = gitrepo::ObjectNameSize(
          base::fs::ReadRegularFile(gitrepo::CommonDirOf(git) + "/config", kConfigCap).value_or(""));
      return;
    }
    if (dir == "/" || dir.empty()) return;
  }
}

void LeftoverWatch::lookAtIndex(std::set<std::string>& gitlinks, Stamp& index, Stamp& modules,
                                std::set<Leftover>& module_found) const {
  if (top_.empty()) return;
  const Stamp now_index = lstamp(index_path_);
  if (!(now_index == index)) {
    index = now_index;
    std::set<std::string> links;
    if (auto text = base::fs::ReadRegularFile(index_path_, kIndexCap)) {
      if (auto got = gitrepo::GitlinksIn(*text, hash_size_)) links = std::move(*got);
    }
    gitlinks = std::move(links);
  }
  const std::string file = top_ + "/.gitmodules";
  const Stamp now_modules = lstamp(file);
  if (!(now_modules == modules)) {
    modules = now_modules;
    module_found.clear();
    if (auto text = base::fs::ReadRegularFile(file, kConfigCap)) {
      std::string folder = top_ == root_                     ? "."
                           : base::path::Within(root_, top_) ? top_.substr(root_.size() + 1)
                                                             : top_;
      for (auto& s : gitrepo::ProgramSettings(*text))
        module_found.insert({folder, std::move(s), file, false});
    }
  }
}

std::vector<Leftover> LeftoverWatch::Check() {
  std::lock_guard lock(mu_);
  if (!primed_) {
    scanLocked();
    return {};
  }
  const int64_t now = nowNanos();

  // Folders: those that changed are read again, new ones walked whole, gone ones forgotten. A
  // folder is gone with the one above it: a folder replaced by a link leads elsewhere, and what
  // lies there is not the workspace's.
  std::vector<std::string> changed;
  std::set<std::string> gone;
  for (const auto& [rel, d] : dirs_) {
    const FileStamp st = lstamp(abs(rel));
    if (!st.Exists || !S_ISDIR(st.Mode)) {
      gone.insert(rel);
    } else if (!(st == d.At) || d.Racy) {
      changed.push_back(rel);
    }
  }
  if (!gone.empty()) {
    auto under_gone = [&](const std::string& rel) {
      for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
        if (gone.contains(rel.substr(0, slash))) return true;
      }
      return false;
    };
    for (const auto& [rel, d] : dirs_) {
      if (!gone.contains(rel) && under_gone(rel)) gone.insert(rel);
    }
    std::erase_if(changed, [&](const std::string& rel) { return gone.contains(rel); });
    for (const auto& rel : gone) {
      dirs_.erase(rel);
      gits_.erase(rel);
      unreadable_.erase(rel);
    }
  }
  walk_found_.clear();
  readAll(std::move(changed), now);
  std::set<Leftover> found = std::move(walk_found_);
  walk_found_.clear();

  // Git folders whose settings files changed are read again; what they hold now and did not
  // before is what the command left, and so is a hook that changed.
  for (auto it = gits_.begin(); it != gits_.end();) {
    GitState& g = it->second;
    const bool fresh = g.Last.Paths.empty();  // found by this check
    const std::vector<Stamp> files = stampsOf(g.Last.Paths);
    if (!fresh && !g.Bare && !files.front().Exists) {
      it = gits_.erase(it);
      continue;
    }
    if (fresh || !(files == g.Last.Stamps) || g.Racy) {
      GitLook now_look = settingsOf(it->first, g.Bare);
      for (const auto& l : now_look.Found) {
        const auto hook = now_look.Hooks.find(l.File);
        const auto was = g.Last.Hooks.find(l.File);
        const bool hook_changed =
            hook != now_look.Hooks.end() && was != g.Last.Hooks.end() && !(hook->second == was->second);
        if (!g.Last.Found.contains(l) || hook_changed) found.insert(l);
      }
      g.Racy = racy(now_look.Stamps, now);
      g.Last = std::move(now_look);
    }
    ++it;
  }

  // The repository the workspace lies in: a submodule newly recorded in its index makes a plain
  // `git status` there run what that folder's settings name, new or not.
  if (top_.empty()) findTop();
  std::set<std::string> links = gitlinks_;
  std::set<Leftover> modules_before = module_found_;
  lookAtIndex(links, index_, modules_, module_found_);
  for (const auto& l : module_found_) {
    if (!modules_before.contains(l)) found.insert(l);
  }
  for (const auto& link : links) {
    if (gitlinks_.contains(link)) continue;
    const std::string folder = top_ + "/" + link;
    if (!base::path::Within(root_, folder) || folder == root_) continue;
    const std::string rel = folder.substr(root_.size() + 1);
    auto it = gits_.find(rel);
    if (it == gits_.end()) continue;
    for (Leftover l : it->second.Last.Found) {
      found.erase(l);
      l.InIndex = true;
      found.insert(std::move(l));
    }
  }
  gitlinks_ = std::move(links);
  return {found.begin(), found.end()};
}

std::vector<Leftover> LeftoverWatch::LastLook() {
  {
    std::lock_guard lock(mu_);
    if (!primed_) return {};
  }
  return Check();
}

std::string LeftoverReport(const std::vector<Leftover>& found) {
  if (found.empty()) return "";
  std::string out =
      "A command left git settings below the workspace that run a program (or lead git to other settings). "
      "Nothing has run them yet; git runs them, outside any sandbox, when it is next used there:";
  for (const auto& l : found) {
    out += "\n  - " + (l.Folder == "." ? std::string("the workspace") : l.Folder) + ": " + l.Setting +
           " (in " + l.File + ")";
    if (l.InIndex)
      out += "; the folder is recorded as a submodule, so a plain `git status` above it runs this";
  }
  out += "\nLook at them before using git in those folders, and remove what was not asked for.";
  return out;
}

std::string LastLookReport(LeftoverWatch& watch) {
  const std::string report = LeftoverReport(watch.LastLook());
  return report.empty() ? report : "As the session ended: " + report;
}

std::string TellLeftovers(LeftoverWatch& watch, const std::optional<tool::NoticeFunc>& tell) {
  std::string report = LeftoverReport(watch.Check());
  if (!report.empty() && tell) (*tell)(report);
  return report;
}

}  // namespace penlark::tool::builtin
