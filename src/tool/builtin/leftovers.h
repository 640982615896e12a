// What an approved shell command leaves behind that would run a program later, unseen: git
// settings in a repository below the workspace. A command in the approved sandbox cannot change
// the git folders of the workspace's own repository, but it can make new ones (a nested repository
// whose configuration names an fsmonitor, a hooks folder, a filter or diff driver..., recorded in
// the workspace's index as a submodule, so that the user's next plain `git status` runs it; a
// folder laid out as a git folder itself, which git takes for a repository with no ".git"), change
// a nested repository's settings or hooks (rewrite one, or make a dormant one executable), change a
// file that settings include, or leave a ".git" file that points anywhere. None of that runs inside
// penlark; it runs when the user next uses git there, outside any sandbox. The watch finds it after
// each command so that the user and the model are told before the turn goes on; a folder it cannot
// list (where git could still find a repository) is told as such.
//
// It is kept cheap for large workspaces: the first scan records every folder's change time, and
// each later check stats the known folders and reads again only those that changed, the git
// folders' own settings files (with their hooks and what they include), the index of the
// workspace's repository and its .gitmodules. The walk follows no link: a folder a command
// replaced by one is gone, with all below it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tool/tool.h"

namespace penlark::tool::builtin {

// One thing found: a setting that runs a program (or leads git elsewhere) in a folder.
struct Leftover {
  std::string Folder;    // the work tree folder, relative to the workspace ("." for the workspace)
  std::string Setting;   // "core.fsmonitor = ./watch.sh", "hook pre-commit", "gitdir: /elsewhere"
  std::string File;      // the file that holds it
  bool InIndex = false;  // the folder is newly recorded as a submodule in the index above it

  friend bool operator==(const Leftover&, const Leftover&) = default;
  friend auto operator<=>(const Leftover&, const Leftover&) = default;
};

// The files the watch looks at for one git folder: the folder itself and each of its files that git
// reads settings from, runs or follows (gitrepo::GitFilesOf: the per-worktree ones in git_dir, the
// others in its common folder). In the git folders that existed before a command, the approved
// sandbox keeps the same files read-only.
std::vector<std::string> WatchedGitFiles(const std::string& git_dir);

// The watch over one workspace. Safe to use from several tasks at once.
class LeftoverWatch {
 public:
  explicit LeftoverWatch(std::string root);
  LeftoverWatch(const LeftoverWatch&) = delete;
  LeftoverWatch& operator=(const LeftoverWatch&) = delete;
  ~LeftoverWatch();

  // Takes the first scan when none was taken: what is there now is the user's, not a command's.
  // Call it before a command runs; later calls do nothing.
  void Prime();
  // What appeared since the last check (or the first scan), in folder order. Primes first when
  // needed, so a check without a prime reports nothing.
  std::vector<Leftover> Check();
  // The look when the session ends (background jobs stopped): what appeared since the last check,
  // when a command ran at all; nothing, and no first scan, otherwise.
  std::vector<Leftover> LastLook();

  // A file's kind, identity, size and times as last seen (nanoseconds); Exists false for none.
  struct Stamp {
    bool Exists = false;
    mode_t Mode = 0;
    ino_t Ino = 0;
    off_t Size = 0;
    int64_t Mtime = 0;
    int64_t Ctime = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

 private:
  struct DirState {
    Stamp At;
    bool Racy = false;  // changed too close to the look to trust the time: read again next check
  };
  // A file whose stamp tells that a git folder's settings may have changed; Follow: stamped as git
  // reaches it, through a link (a hook, an included file).
  struct Watched {
    std::string Path;
    bool Follow = false;
    friend bool operator==(const Watched&, const Watched&) = default;
  };
  // What one look at a git folder's settings found.
  struct GitLook {
    std::set<Leftover> Found;
    std::map<std::string, Stamp> Hooks;  // the hooks git would run, by path, as seen
    std::vector<Watched> Paths;          // what tells a change: the .git entry, the git files, the
                                         // hooks folder's files, the included files
    std::vector<Stamp> Stamps;           // of Paths, each taken before it was read
  };
  struct GitState {
    bool Bare = false;  // the folder is a git folder itself (it holds no .git)
    GitLook Last;       // at the last look
    bool Racy = false;  // one of them changed too close to the look: read again next check
  };

  void scanLocked();
  // Reads the folders of todo and, in turn, every new folder below them, without following a link.
  void readAll(std::vector<std::string> todo, int64_t now);
  void readDir(const std::string& rel, int64_t now, std::vector<std::string>& todo);
  std::string gitDirOf(const std::string& rel, bool bare) const;
  GitLook settingsOf(const std::string& rel, bool bare) const;
  void findTop();
  static std::vector<Stamp> stampsOf(const std::vector<Watched>& paths);
  void lookAtIndex(std::set<std::string>& gitlinks, Stamp& index, Stamp& modules,
                   std::set<Leftover>& module_found) const;
  std::string abs(const std::string& rel) const;

  std::mutex mu_;
  std::string root_;
  int root_fd_ = -1;  // the workspace, opened once: folders below it are opened from here
  bool primed_ = false;
  std::unordered_map<std::string, DirState> dirs_;
  std::map<std::string, GitState> gits_;  // by folder holding a .git entry (or being a git folder)
  // Folders that could not be read (listed) as they were last seen; what a check found in the
  // folders it read (such a folder, newly so).
  std::set<std::string> unreadable_;
  std::set<Leftover> walk_found_;
  // The repository the workspace lies in: its work tree, index and .gitmodules.
  std::string top_;
  std::string index_path_;
  size_t hash_size_ = 20;
  Stamp index_{};
  Stamp modules_{};
  std::set<std::string> gitlinks_;
  std::set<Leftover> module_found_;
};

// The text that tells the user and the model what was found; empty when nothing was.
std::string LeftoverReport(const std::vector<Leftover>& found);

// Checks the watch after a command; when something was found, tells the user through tell (a
// notice in the transcript) and returns the report for the command's result, else returns "".
std::string TellLeftovers(LeftoverWatch& watch, const std::optional<tool::NoticeFunc>& tell);

// The report of the session's last look (LastLook), said as such; empty when nothing was found.
std::string LastLookReport(LeftoverWatch& watch);

}  // namespace penlark::tool::builtin
