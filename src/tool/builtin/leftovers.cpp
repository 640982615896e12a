#include "tool/builtin/leftovers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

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

int64_t nanosOf(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

int64_t nowNanos() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanosOf(t);
}

using FileStamp = LeftoverWatch::Stamp;

FileStamp lstamp(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, st.st_mode, st.st_ino, st.st_size, nanosOf(st.st_mtim), nanosOf(st.st_ctim)};
}

// The git folder of folder/.git: the folder itself, the one a ".git" file names, or, for a link
// (git follows one), what it leads to; empty when none.
std::string gitDirOf(const std::string& dot_git, const FileStamp& st) {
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
  walk(".", nowNanos());
  findTop();
  const int64_t now = nowNanos();
  for (auto& [rel, g] : gits_) {
    g.Files = stampsOf(rel);
    g.Racy = racy(g.Files, now);
    g.Found = settingsOf(rel);
  }
  lookAtIndex(gitlinks_, index_, modules_, module_found_);
  primed_ = true;
}

void LeftoverWatch::walk(const std::string& rel, int64_t now) {
  const FileStamp st = lstamp(abs(rel));
  if (!st.Exists || !S_ISDIR(st.Mode)) return;
  dirs_[rel] = DirState{.At = st, .Racy = now - st.Mtime < kRacyNanos};
  readDir(rel, now);
}

void LeftoverWatch::readDir(const std::string& rel, int64_t now) {
  DIR* d = ::opendir(abs(rel).c_str());
  if (d == nullptr) return;
  std::vector<std::string> below;
  bool has_git = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name == ".git") {  // never walked into: only its settings matter
      has_git = true;
      continue;
    }
    const std::string child = rel == "." ? std::string(name) : rel + "/" + std::string(name);
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      const FileStamp st = lstamp(abs(child));
      dir = st.Exists && S_ISDIR(st.Mode);
    }
    if (dir && !dirs_.contains(child)) below.push_back(child);
  }
  ::closedir(d);
  if (has_git && !gits_.contains(rel)) gits_.emplace(rel, GitState{});
  for (const auto& child : below) walk(child, now);
}

std::vector<LeftoverWatch::Stamp> LeftoverWatch::stampsOf(const std::string& rel) const {
  const std::string dot_git = abs(rel) + "/.git";
  const FileStamp st = lstamp(dot_git);
  std::vector<Stamp> out{st};
  const std::string git = gitDirOf(dot_git, st);
  if (git.empty()) return out;
  for (const auto& p : WatchedGitFiles(git)) out.push_back(lstamp(p));
  return out;
}

std::set<Leftover> LeftoverWatch::settingsOf(const std::string& rel) const {
  std::set<Leftover> found;
  const std::string dot_git = abs(rel) + "/.git";
  const FileStamp st = lstamp(dot_git);
  const std::string git = gitDirOf(dot_git, st);
  if (S_ISLNK(st.Mode)) {
    const std::string to = base::fs::RealPath(dot_git).value_or("");
    if (!to.empty()) found.insert({rel, ".git links to " + gitrepo::OneLine(to), dot_git, false});
  }
  if (S_ISREG(st.Mode) && !git.empty())
    found.insert({rel, "gitdir: " + gitrepo::OneLine(git), dot_git, false});
  if (git.empty()) return found;
  for (const auto& f : gitrepo::GitFilesOf(git, gitrepo::CommonDirOf(git))) {
    if (f.Kind == gitrepo::GitFileKind::Settings) {
      auto text = base::fs::ReadRegularFile(f.Path, kConfigCap);
      if (!text) continue;
      for (auto& s : gitrepo::ProgramSettings(*text)) found.insert({rel, std::move(s), f.Path, false});
    } else if (f.Kind == gitrepo::GitFileKind::Hooks) {
      // Hooks that git would run: executable files of the hooks folder, its samples aside.
      DIR* d = ::opendir(f.Path.c_str());
      if (d == nullptr) continue;
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.starts_with('.') || name.ends_with(".sample")) continue;
        struct stat hs {};
        const std::string path = f.Path + "/" + name;
        if (::stat(path.c_str(), &hs) != 0 || !S_ISREG(hs.st_mode) || (hs.st_mode & 0111) == 0) continue;
        found.insert({rel, "hook " + gitrepo::OneLine(name), path, false});
      }
      ::closedir(d);
    }
  }
  return found;
}

void LeftoverWatch::findTop() {
  for (std::string dir = root_;; dir = base::path::DirOf(dir)) {
    const std::string dot_git = dir + "/.git";
    const FileStamp st = lstamp(dot_git);
    if (st.Exists) {
      const std::string git = gitDirOf(dot_git, st);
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

  // Folders: those that changed are read again, new ones walked whole, gone ones forgotten.
  std::vector<std::string> changed;
  std::vector<std::string> gone;
  for (const auto& [rel, d] : dirs_) {
    const FileStamp st = lstamp(abs(rel));
    if (!st.Exists || !S_ISDIR(st.Mode)) {
      gone.push_back(rel);
      continue;
    }
    if (!(st == d.At) || d.Racy) changed.push_back(rel);
  }
  for (const auto& rel : gone) {
    dirs_.erase(rel);
    gits_.erase(rel);
  }
  for (const auto& rel : changed) {
    const FileStamp st = lstamp(abs(rel));
    dirs_[rel] = DirState{.At = st, .Racy = now - st.Mtime < kRacyNanos};
    readDir(rel, now);
  }

  // Git folders whose settings files changed are read again; what they hold now and did not
  // before is what the command left.
  std::set<Leftover> found;
  for (auto it = gits_.begin(); it != gits_.end();) {
    auto files = stampsOf(it->first);
    if (!files.front().Exists) {
      it = gits_.erase(it);
      continue;
    }
    if (!(files == it->second.Files) || it->second.Racy) {
      it->second.Racy = racy(files, now);
      std::set<Leftover> now_found = settingsOf(it->first);
      for (const auto& l : now_found) {
        if (!it->second.Found.contains(l)) found.insert(l);
      }
      it->second.Found = std::move(now_found);
      it->second.Files = std::move(files);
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
    for (Leftover l : it->second.Found) {
      found.erase(l);
      l.InIndex = true;
      found.insert(std::move(l));
    }
  }
  gitlinks_ = std::move(links);
  return {found.begin(), found.end()};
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

std::string TellLeftovers(LeftoverWatch& watch, const std::optional<tool::NoticeFunc>& tell) {
  std::string report = LeftoverReport(watch.Check());
  if (!report.empty() && tell) (*tell)(report);
  return report;
}

}  // namespace penlark::tool::builtin
