// Ignore files: one pattern matched as git matches it, and the layered ignore state of a tree walk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace penlark::searchcore {

// A list of ignore patterns, each written relative to the repository root as one line of an
// ignore file would be ("!" negates, a trailing "/" limits it to directories, a pattern with a
// "/" before its end is anchored, "*", "?", "[...]" and "**" as in git). The last pattern that
// matches decides.
class IgnoreMatcher {
 public:
  explicit IgnoreMatcher(const std::vector<std::string>& patterns);

  // path is relative to the repository root with "/" separators; a trailing "/" marks a
  // directory. True when the last matching pattern is not negated.
  bool Match(std::string_view path) const;

 private:
  struct Pattern {
    std::string Text;  // without "!", trailing "/" and a leading "/"
    bool Negated = false;
    bool DirOnly = false;
    bool Anchored = false;  // matched against the whole path, else against the last component
  };
  std::vector<Pattern> patterns_;
};

// git's wildcard match of text against pattern: "*" and "?" never match "/"; "**" between
// slashes (or at either end) matches any number of directories; "[...]" with "!" or "^",
// ranges and [:name:] classes; "\" quotes the next character.
bool WildMatch(std::string_view pattern, std::string_view text);

// The lines of an ignore file re-anchored so that each is written relative to the repository
// root, base being the file's directory relative to that root ("" or "." for the root itself),
// read as git reads them: a "#" in the first column starts a comment; one carriage return and the
// trailing spaces no backslash escapes are dropped; a backslash stays, escaping the character
// after it; wildcard characters in base stand for themselves; a line that names nothing (empty
// once "!" and the slashes around it are gone, or ending in a backslash that escapes nothing) is
// left out.
std::vector<std::string> ReanchorLines(const std::vector<std::string>& lines, std::string_view base);

// The file split at line feeds, without a UTF-8 byte-order mark before its first line; a missing,
// unreadable or oversized file gives no lines.
std::vector<std::string> ReadIgnoreLines(const std::string& path);

// The user's global excludes file from the git configuration, or "" when there is none.
std::string GlobalExcludesFile();

// The excludesfile value of the core section of one git configuration file (not of a subsection
// such as [core "x"]), or "".
std::string ScanGitConfigExcludes(const std::string& path);

// The nearest directory at or above start (its parent when start is a file) holding an entry
// ".git"; "" when there is none.
std::string FindRepoRoot(const std::string& start);

// Directory names every search walk passes over, and the user's media folders (absolute).
bool IsSkipDirName(std::string_view name);
bool IsMediaDir(std::string_view abs_path);
// A name longer than one character that begins with "." and is not "..".
bool IsHiddenName(std::string_view name);

// The ignore state of one walk below root: hidden entries, the skipped directories and the
// repository's ignore files (global excludes, info/exclude, every .gitignore from the repository
// root down).
class WalkIgnorer {
 public:
  explicit WalkIgnorer(const std::string& root);

  // The walk descends into dir: its .gitignore becomes a layer.
  void Enter(const std::string& dir);
  // Whether the walk passes over the entry at path (named name).
  bool Skip(const std::string& path, std::string_view name, bool is_dir);

  bool Disabled() const { return disabled_; }
  const std::string& RepoRoot() const { return repo_root_; }

 private:
  struct Frame {
    std::string Dir;
    std::vector<std::string> Patterns;
    bool HasMatcher = false;
    IgnoreMatcher Matcher{{}};
  };
  void push(const std::string& dir, const std::vector<std::string>& below, const std::vector<std::string>& lines);
  bool ignored(const std::string& abs_path, bool is_dir) const;
  std::string relToRepo(const std::string& abs_dir) const;

  std::string root_;
  std::string repo_root_;
  bool disabled_ = false;
  std::vector<Frame> frames_;
};

}  // namespace penlark::searchcore
