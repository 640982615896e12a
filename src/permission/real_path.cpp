/*
 * Resolves an absolute path segment by segment as the kernel would, and answers two related
 * questions about path words and globs. ResolveReal keeps a stack of segments still to walk. It
 * applies "." and "..", rewrites the process entries of /proc and /dev/fd without reading this
 * process's own /proc, and asks a LinkCache about each prefix. A link's target is pushed back onto
 * the stack. A part that cannot be known before the line runs ends the walk with an Unknown result
 * starting with "*". NamesProcRootOrCwd scans a word's segments, and GlobsIntersect searches
 * position pairs of two globs.
 */
#include "permission/real_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace penlark::permission::internal {
namespace {

// Links followed on one path at most, as the kernel allows.
constexpr int kMaxLinks = 40;

// True only for a non-empty run of digits: "123" is true, "" is false, so a bare "/proc/" segment
// never counts as a process.
bool allDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Pushes the segments of p onto the stack of segments still to walk (the next one last).
void pushSegments(std::string_view p, std::vector<std::string>& todo) {
  // Scans from the right so that the first segment is pushed last and popped first; empty segments
  // from repeated or trailing slashes are skipped: "/a//b/" pushes "b", then "a".
  size_t end = p.size();
  while (end > 0) {
    size_t slash = p.rfind('/', end - 1);
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > start) todo.emplace_back(p.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// "/a/b" gives "/a" and "/a" gives "", the root; the root has no slash, so ".." at the root stays
// there.
std::string parentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// A part no one can know before the line runs: the rest of the path below "anywhere".
RealPath unknownBelow(const std::vector<std::string>& todo) {
  std::string out = "*";
  for (auto it = todo.rbegin(); it != todo.rend(); ++it) out += "/" + *it;
  return {out, true};
}

}  // namespace

const LinkCache::Entry& LinkCache::Look(const std::string& path) {
  // Each path is looked at once per cache; later calls return the stored entry.
  auto [it, added] = entries_.try_emplace(path);
  if (!added) return it->second;
  Entry& e = it->second;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    e.Missing = true;
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    // A target that fills the whole buffer may be cut short, so it is not recorded as a link; a
    // zero-length read is not one either.
    if (n > 0 && static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      e.Link = true;
      e.Target = std::move(target);
    }
  }
  return e;
}

bool LinkCache::KnownMissing(std::string_view path) const {
  // Tries each prefix that ends before a slash, then the whole path: "/a/b" looks up "/a", then
  // "/a/b".
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    auto it = entries_.find(std::string(path.substr(0, slash)));
    if (it != entries_.end() && it->second.Missing) return true;
    if (slash == std::string_view::npos) return false;
  }
}

RealPath ResolveReal(std::string_view abs, std::string_view cwd, LinkCache* cache) {
  LinkCache own;
  // Without a caller's cache, lookups are shared only within this call.
  LinkCache& links_seen = cache != nullptr ? *cache : own;
  std::vector<std::string> todo;
  pushSegments(abs, todo);
  std::string cur;  // "" is the root
  int links = 0;
  // Below a name that does not exist nothing can be a link: the rest is taken as written.
  bool missing = false;
  while (!todo.empty()) {
    std::string comp = std::move(todo.back());
    todo.pop_back();
    if (comp == ".") continue;
    if (comp == "..") {
      cur = parentOf(cur);
      continue;
    }
    if (cur == "/proc" && (comp == "self" || comp == "thread-self" || allDigits(comp))) {
      // The entries of a process: "self" is the shell that runs the line, not this process,
      // so they are never read from this process's /proc.
      bool own_process = comp == "self" || comp == "thread-self";
      std::string what = todo.empty() ? std::string() : todo.back();
      // "<pid>/root" restarts the walk at "/".
      if (what == "root") {
        todo.pop_back();
        cur.clear();
        continue;
      }
      if (what == "cwd") {
        todo.pop_back();
        // Only this shell's own working directory is known, and only when the caller gave it.
        if (!own_process || cwd.empty()) return unknownBelow(todo);
        cur.clear();
        pushSegments(cwd, todo);
        continue;
      }
      if (what == "fd" && todo.size() >= 2) {
        todo.pop_back();
        std::string fd = std::move(todo.back());
        todo.pop_back();
        // Descriptors 0 to 2 are kept as written and not followed; which file any other descriptor
        // names is known only when the line runs.
        if (fd == "0" || fd == "1" || fd == "2") {
          cur += "/" + comp + "/fd/" + fd;
          continue;
        }
        return unknownBelow(todo);
      }
      cur += "/" + comp;
      continue;
    }
    if (cur == "/dev" && comp == "fd" && !todo.empty()) {
      std::string fd = std::move(todo.back());
      todo.pop_back();
      if (fd == "0" || fd == "1" || fd == "2") {
        cur = "/dev/fd/" + fd;
        continue;
      }
      return unknownBelow(todo);
    }
    if (cur == "/dev" && (comp == "stdin" || comp == "stdout" || comp == "stderr")) {
      cur += "/" + comp;
      continue;
    }
    std::string next = cur + "/" + comp;
    // Once a name is missing, or after kMaxLinks links, the remaining names are taken as written
    // without looking them up.
    if (!missing && links < kMaxLinks) {
      const LinkCache::Entry& e = links_seen.Look(next);
      missing = e.Missing;
      if (e.Link) {
        ++links;
        // cur does not yet hold comp, so a relative target resolves from the link's own folder,
        // and an absolute one from the root.
        if (e.Target.front() == '/') cur.clear();
        pushSegments(e.Target, todo);
        continue;
      }
    }
    cur = std::move(next);
  }
  // An empty cur, as after "/..", means the root.
  return {cur.empty() ? "/" : cur, false};
}

bool NamesProcRootOrCwd(std::string_view word) {
  // Quick exit for words that cannot match any pattern below.
  if (word.find("root") == std::string_view::npos && word.find("cwd") == std::string_view::npos &&
      word.find("proc") == std::string_view::npos) {
    return false;
  }
  std::vector<std::string_view> segs;
  size_t start = 0;
  // The `<=` lets the segment after the last slash be read; empty segments and "." are dropped.
  while (start <= word.size()) {
    size_t end = word.find('/', start);
    if (end == std::string_view::npos) end = word.size();
    std::string_view seg = word.substr(start, end - start);
    if (!seg.empty() && seg != ".") segs.push_back(seg);
    start = end + 1;
  }
  auto named = [](std::string_view s) { return s == "self" || s == "thread-self" || allDigits(s); };
  auto glob = [](std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; };
  auto rootish = [](std::string_view s) { return s == "root" || s == "cwd"; };
  const size_t n = segs.size();
  for (size_t i = 0; i < n; ++i) {
    if (named(segs[i]) && i + 1 < n && rootish(segs[i + 1])) return true;
    if (segs[i] == "proc" && i + 2 < n && (named(segs[i + 1]) || glob(segs[i + 1])) &&
        (rootish(segs[i + 2]) || glob(segs[i + 2]))) {
      return true;
    }
  }
  // "/proc/self" or "/proc/123" itself.
  return word.starts_with("/") && n == 2 && segs[0] == "proc" && (named(segs[1]) || glob(segs[1]));
}

bool GlobsIntersect(std::string_view a, std::string_view b) {
  // State (i, j) means a[0..i) and b[0..j) can match the same text, and `seen` marks each visited
  // pair once. A "*" either ends or absorbs one byte of the other side. For "a*" and "*b", the
  // walk reaches (2, 2) through the text "ab".
  const size_t w = b.size() + 1;
  std::vector<char> seen((a.size() + 1) * w, 0);
  std::vector<std::pair<size_t, size_t>> todo{{0, 0}};
  auto push = [&](size_t i, size_t j) {
    char& s = seen[i * w + j];
    if (s == 0) {
      s = 1;
      todo.emplace_back(i, j);
    }
  };
  seen[0] = 1;
  while (!todo.empty()) {
    auto [i, j] = todo.back();
    todo.pop_back();
    if (i == a.size() && j == b.size()) return true;
    bool as = i < a.size() && a[i] == '*';
    bool bs = j < b.size() && b[j] == '*';
    if (as) {
      push(i + 1, j);
      if (j < b.size()) push(i, j + 1);
    }
    if (bs) {
      push(i, j + 1);
      if (i < a.size()) push(i + 1, j);
    }
    if (!as && !bs && i < a.size() && j < b.size() && (a[i] == b[j] || a[i] == '?' || b[j] == '?')) {
      push(i + 1, j + 1);
    }
  }
  return false;
}

}  // namespace penlark::permission::internal
