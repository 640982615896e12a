#include "searchcore/ignore.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

#include "base/env.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"

namespace penlark::searchcore {

namespace {

// Outcomes of matching a pattern tail; the two aborts prune retries that cannot succeed.
enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

bool namedClass(std::string_view name, unsigned char c, bool* known) {
  *known = true;
  if (name == "alnum") return std::isalnum(c) != 0;
  if (name == "alpha") return std::isalpha(c) != 0;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c) != 0;
  if (name == "digit") return std::isdigit(c) != 0;
  if (name == "graph") return std::isgraph(c) != 0;
  if (name == "lower") return std::islower(c) != 0;
  if (name == "print") return std::isprint(c) != 0;
  if (name == "punct") return std::ispunct(c) != 0;
  if (name == "space") return std::isspace(c) != 0;
  if (name == "upper") return std::isupper(c) != 0;
  if (name == "xdigit") return std::isxdigit(c) != 0;
  *known = false;
  return false;
}

// Matches the bracket expression starting after "[" at p[i] against byte c. On return i is just
// past the closing "]". A class without its "]" (or with an unknown [:name:]) aborts the match.
Wild matchBracket(std::string_view p, size_t& i, unsigned char c) {
  bool negated = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negated = true;
    ++i;
  }
  bool matched = false;
  int prev = -1;  // the previous single member, the start of a possible range
  bool first = true;
  while (true) {
    if (i >= p.size()) return Wild::AbortAll;
    unsigned char pc = static_cast<unsigned char>(p[i]);
    if (pc == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    if (pc == '\\') {
      if (++i >= p.size()) return Wild::AbortAll;
      pc = static_cast<unsigned char>(p[i]);
      if (c == pc) matched = true;
      prev = pc;
    } else if (pc == '-' && prev >= 0 && i + 1 < p.size() && p[i + 1] != ']') {
      unsigned char hi = static_cast<unsigned char>(p[++i]);
      if (hi == '\\') {
        if (++i >= p.size()) return Wild::AbortAll;
        hi = static_cast<unsigned char>(p[i]);
      }
      if (c >= prev && c <= hi) matched = true;
      prev = -1;
    } else if (pc == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      size_t close = p.find(']', i + 2);
      if (close == std::string_view::npos) return Wild::AbortAll;
      if (close < i + 3 || p[close - 1] != ':') {
        // Not a [:name:] after all: the "[" is an ordinary member.
        if (c == '[') matched = true;
        prev = '[';
      } else {
        bool known = false;
        if (namedClass(p.substr(i + 2, close - 1 - (i + 2)), c, &known)) matched = true;
        if (!known) return Wild::AbortAll;
        i = close;
        prev = -1;
      }
    } else {
      if (c == pc) matched = true;
      prev = pc;
    }
    ++i;
  }
  if (matched == negated || c == '/') return Wild::NoMatch;
  return Wild::Match;
}

Wild doWild(std::string_view p, std::string_view t) {
  size_t pi = 0;
  size_t ti = 0;
  for (; pi < p.size(); ++pi, ++ti) {
    char pc = p[pi];
    if (ti >= t.size() && pc != '*') return Wild::AbortAll;
    switch (pc) {
      case '\\':
        // A trailing backslash matches nothing.
        if (++pi >= p.size()) return Wild::NoMatch;
        if (t[ti] != p[pi]) return Wild::NoMatch;
        break;
      case '?':
        if (t[ti] == '/') return Wild::NoMatch;
        break;
      case '*': {
        bool match_slash = false;
        size_t star = pi;
        if (pi + 1 < p.size() && p[pi + 1] == '*') {
          while (pi + 1 < p.size() && p[pi + 1] == '*') ++pi;
          size_t after = pi + 1;
          bool at_start = star == 0 || p[star - 1] == '/';
          bool at_end = after >= p.size() || p[after] == '/' ||
                        (p[after] == '\\' && after + 1 < p.size() && p[after + 1] == '/');
          if (at_start && at_end) {
            // "**/" may also match no directory at all.
            if (after < p.size() && p[after] == '/' &&
                doWild(p.substr(after + 1), t.substr(ti)) == Wild::Match) {
              return Wild::Match;
            }
            match_slash = true;
          }
        }
        ++pi;
        if (pi >= p.size()) {
          // A trailing star: the rest of the text, unless it crosses a "/".
          if (!match_slash && t.find('/', ti) != std::string_view::npos) return Wild::AbortToStarStar;
          return Wild::Match;
        }
        if (!match_slash && p[pi] == '/') {
          size_t slash = t.find('/', ti);
          if (slash == std::string_view::npos) return Wild::AbortAll;
          ti = slash;
          break;  // the loop's step moves past the "/" of both
        }
        while (true) {
          if (ti > t.size()) return Wild::AbortAll;
          Wild m = doWild(p.substr(pi), t.substr(ti));
          if (m != Wild::NoMatch) {
            if (!match_slash || m != Wild::AbortToStarStar) return m;
          } else if (!match_slash && ti < t.size() && t[ti] == '/') {
            return Wild::AbortToStarStar;
          }
          if (ti >= t.size()) return Wild::AbortAll;
          ++ti;
        }
      }
      case '[': {
        ++pi;
        Wild m = matchBracket(p, pi, static_cast<unsigned char>(t[ti]));
        if (m != Wild::Match) return m;
        --pi;  // the loop's step moves past the class
        break;
      }
      default:
        if (t[ti] != pc) return Wild::NoMatch;
        break;
    }
  }
  return ti >= t.size() ? Wild::Match : Wild::NoMatch;
}

// A line of an ignore file as git reads it: one carriage return before the line feed goes, then
// trailing spaces unless a backslash escapes them (tabs stay).
std::string_view trimIgnoreLine(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  size_t end = s.size();
  std::optional<size_t> first_trailing_space;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (!first_trailing_space) first_trailing_space = i;
      continue;
    }
    if (s[i] == '\\') {
      // A backslash ending the line is kept and stops the trimming.
      if (++i == s.size()) return s;
    }
    first_trailing_space.reset();
  }
  if (first_trailing_space) end = *first_trailing_space;
  return s.substr(0, end);
}

// Whether p ends in a backslash that escapes nothing: such a pattern matches no name.
bool endsInLoneBackslash(std::string_view p) {
  size_t n = 0;
  while (n < p.size() && p[p.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// A directory's path as a pattern that matches exactly that path: wildcard characters in its
// names ("[draft]", "notes*") are escaped.
std::string literalPattern(std::string_view dir) {
  std::string out;
  for (char c : dir) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

constexpr size_t kIgnoreFileCap = 4u << 20;

}  // namespace

bool WildMatch(std::string_view pattern, std::string_view text) {
  return doWild(pattern, text) == Wild::Match;
}

IgnoreMatcher::IgnoreMatcher(const std::vector<std::string>& patterns) {
  for (std::string_view line : patterns) {
    Pattern pat;
    if (!line.empty() && line.front() == '!') {
      pat.Negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      pat.DirOnly = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    pat.Anchored = line.find('/') != std::string_view::npos;
    if (pat.Anchored && line.front() == '/') line.remove_prefix(1);
    pat.Text = std::string(line);
    patterns_.push_back(std::move(pat));
  }
}

bool IgnoreMatcher::Match(std::string_view path) const {
  bool is_dir = false;
  if (!path.empty() && path.back() == '/') {
    is_dir = true;
    path.remove_suffix(1);
  }
  if (path.empty()) return false;
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->DirOnly && !is_dir) continue;
    bool hit = false;
    if (it->Anchored) {
      // The literal text before the first wildcard is compared on its own and the rest is matched
      // from there, as git does; so a "**" right after it counts as standing at a segment start
      // ("bar**/*" matches "bar").
      size_t lit = std::min(it->Text.find_first_of("*?[\\"), it->Text.size());
      hit = path.substr(0, lit) == std::string_view(it->Text).substr(0, lit) &&
            WildMatch(std::string_view(it->Text).substr(lit), path.substr(std::min(lit, path.size())));
      if (lit > path.size()) hit = false;
    } else {
      hit = WildMatch(it->Text, name);
    }
    if (hit) return !it->Negated;
  }
  return false;
}

std::vector<std::string> ReanchorLines(const std::vector<std::string>& lines, std::string_view base) {
  std::vector<std::string> out;
  for (std::string_view line : lines) {
    if (line.empty() || line.front() == '#') continue;
    line = trimIgnoreLine(line);
    std::string bang;
    if (!line.empty() && line.front() == '!') {
      bang = "!";
      line.remove_prefix(1);
    }
    // A backslash stays: the matcher reads it as the escape of the next character ("\!x", "\#x").
    // A pattern that names nothing (empty once "!" and the slashes around it are gone, or ending
    // in a backslash that escapes nothing) matches no path.
    std::string_view name = line;
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (name.empty() || endsInLoneBackslash(name)) continue;
    if (base.empty() || base == ".") {
      out.push_back(bang + std::string(line));
      continue;
    }
    size_t slash = line.find('/');
    bool anchored = slash != std::string_view::npos && slash + 1 != line.size();
    if (line.front() == '/') {
      anchored = true;
      line.remove_prefix(1);
    }
    out.push_back(bang + "/" + literalPattern(base) + (anchored ? "/" : "/**/") + std::string(line));
  }
  return out;
}

std::vector<std::string> ReadIgnoreLines(const std::string& path) {
  std::vector<std::string> lines;
  auto data = base::fs::ReadRegularFile(path, kIgnoreFileCap);
  if (!data.has_value()) return lines;
  std::string_view rest = *data;
  // A byte-order mark before the first line is not part of it.
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

std::string ScanGitConfigExcludes(const std::string& path) {
  auto lines = ReadIgnoreLines(path);
  bool in_core = false;
  for (std::string_view raw : lines) {
    std::string_view line = base::strings::TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // Only the section itself: "[core \"x\"]" is a subsection, whose keys are not core's. A key
      // may follow the header on the same line.
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        in_core = false;
        continue;
      }
      in_core = base::strings::EqualFold(line.substr(1, close - 1), "core");
      line = base::strings::TrimSpace(line.substr(close + 1));
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    }
    if (!in_core) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!base::strings::EqualFold(base::strings::TrimSpace(line.substr(0, eq)), "excludesfile")) continue;
    std::string_view value = base::strings::TrimSpace(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) return std::string(value);
  }
  return "";
}

namespace {

std::string homeDir() {
  auto home = base::fs::HomeDir();
  return home.has_value() ? *home : std::string();
}

std::string configHome() {
  std::string xdg = base::env::Getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = homeDir();
  return home.empty() ? std::string() : home + "/.config";
}

std::string expandHome(const std::string& value) {
  bool tilde = value == "~" || value.starts_with("~/") || value.starts_with("~\\");
  if (!tilde) return value;
  std::string home = homeDir();
  if (home.empty()) return value;
  std::string rest = value.substr(1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.erase(0, 1);
  return rest.empty() ? base::path::Clean(home) : base::path::Clean(home + "/" + rest);
}

bool isFileEntry(const std::string& path) { return base::fs::Exists(path); }

}  // namespace

std::string GlobalExcludesFile() {
  std::vector<std::string> configs;
  std::string global = base::env::Getenv("GIT_CONFIG_GLOBAL");
  std::string config_home = configHome();
  if (!global.empty()) {
    configs.push_back(global);
  } else {
    if (!config_home.empty()) configs.push_back(config_home + "/git/config");
    std::string home = homeDir();
    if (!home.empty()) configs.push_back(home + "/.gitconfig");
  }
  for (const auto& config : configs) {
    std::string value = ScanGitConfigExcludes(config);
    if (value.empty()) continue;
    std::string file = expandHome(value);
    if (isFileEntry(file)) return file;
    break;
  }
  if (!config_home.empty() && isFileEntry(config_home + "/git/ignore")) return config_home + "/git/ignore";
  return "";
}

std::string FindRepoRoot(const std::string& start) {
  std::string dir = start;
  if (!base::fs::IsDir(dir)) dir = base::path::DirOf(dir);
  while (true) {
    if (base::fs::Exists(dir + (dir == "/" ? ".git" : "/.git"))) return dir;
    std::string parent = base::path::DirOf(dir);
    if (parent == dir) return "";
    dir = parent;
  }
}

bool IsSkipDirName(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kSkipDirs = {
      ".git",   ".svn",  ".hg",         ".jj",         "node_modules",
      "vendor", ".venv", "__pycache__", ".mypy_cache", ".pytest_cache"};
  return std::find(kSkipDirs.begin(), kSkipDirs.end(), name) != kSkipDirs.end();
}

bool IsMediaDir(std::string_view abs_path) {
  static const std::vector<std::string> kMediaDirs = [] {
    std::vector<std::string> dirs;
    std::string home = homeDir();
    if (home.empty()) return dirs;
    for (const char* name : {"Music", "Pictures", "Movies", "Library"})
      dirs.push_back(base::path::Clean(home + "/" + name));
    return dirs;
  }();
  return std::find(kMediaDirs.begin(), kMediaDirs.end(), abs_path) != kMediaDirs.end();
}

bool IsHiddenName(std::string_view name) { return name.size() > 1 && name.front() == '.' && name != ".."; }

std::string WalkIgnorer::relToRepo(const std::string& abs_dir) const {
  if (abs_dir == repo_root_) return "";
  if (!base::path::Within(repo_root_, abs_dir)) return "..";
  return abs_dir.substr(repo_root_ == "/" ? 1 : repo_root_.size() + 1);
}

WalkIgnorer::WalkIgnorer(const std::string& root) : root_(base::fs::AbsClean(root)) {
  repo_root_ = FindRepoRoot(root_);
  if (repo_root_.empty()) return;
  std::vector<std::string> first;
  std::string global = GlobalExcludesFile();
  for (const std::string& file : {global, repo_root_ + "/.git/info/exclude", repo_root_ + "/.gitignore"}) {
    if (file.empty()) continue;
    auto lines = ReanchorLines(ReadIgnoreLines(file), "");
    first.insert(first.end(), lines.begin(), lines.end());
  }
  push(repo_root_, {}, first);
  // Every directory strictly below the repository root down to the walk's root, outermost first.
  std::string rel = relToRepo(root_);
  if (!rel.empty() && rel != "..") {
    std::string dir = repo_root_;
    size_t start = 0;
    while (start <= rel.size()) {
      size_t slash = rel.find('/', start);
      std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      dir = dir == "/" ? "/" + part : dir + "/" + part;
      std::string dir_rel = relToRepo(dir);
      if (base::fs::IsDir(dir)) {
        push(dir, frames_.back().Patterns, ReanchorLines(ReadIgnoreLines(dir + "/.gitignore"), dir_rel));
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  std::string name = base::path::BaseOf(root_);
  if (IsHiddenName(name) || ignored(root_, true)) disabled_ = true;
}

void WalkIgnorer::push(const std::string& dir, const std::vector<std::string>& below,
                       const std::vector<std::string>& lines) {
  if (lines.empty() && dir != repo_root_) return;
  Frame frame;
  frame.Dir = dir;
  frame.Patterns = below;
  frame.Patterns.insert(frame.Patterns.end(), lines.begin(), lines.end());
  if (!frame.Patterns.empty()) {
    frame.Matcher = IgnoreMatcher(frame.Patterns);
    frame.HasMatcher = true;
  }
  frames_.push_back(std::move(frame));
}

void WalkIgnorer::Enter(const std::string& dir) {
  std::string abs = base::fs::AbsClean(dir);
  if (disabled_ || abs == root_ || frames_.empty()) return;
  push(abs, frames_.back().Patterns, ReanchorLines(ReadIgnoreLines(abs + "/.gitignore"), relToRepo(abs)));
}

bool WalkIgnorer::Skip(const std::string& path, std::string_view name, bool is_dir) {
  std::string abs = base::fs::AbsClean(path);
  while (frames_.size() > 1 && !base::path::Within(frames_.back().Dir, abs)) frames_.pop_back();
  if (abs == root_) return false;
  if (disabled_) return false;
  if (IsHiddenName(name)) return true;
  if (is_dir && (IsSkipDirName(name) || IsMediaDir(abs))) return true;
  return ignored(abs, is_dir);
}

bool WalkIgnorer::ignored(const std::string& abs_path, bool is_dir) const {
  if (frames_.empty() || !frames_.back().HasMatcher) return false;
  std::string rel = relToRepo(abs_path);
  if (rel.empty() || rel == "." || rel.starts_with("..")) return false;
  // A directory is asked once, as a directory: "build" then "!build/" takes it back.
  return frames_.back().Matcher.Match(is_dir ? rel + "/" : rel);
}

}  // namespace penlark::searchcore
