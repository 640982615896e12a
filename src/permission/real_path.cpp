#include "permission/real_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <vector>

namespace penlark::permission::internal {
namespace {

// Links followed on one path at most, as the kernel allows.
constexpr int kMaxLinks = 40;

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

void splitInto(std::string_view p, std::deque<std::string>& out, bool front) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (end > start) parts.emplace_back(p.substr(start, end - start));
    start = end + 1;
  }
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

std::string parentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

std::string joinRest(const std::deque<std::string>& rest) {
  std::string out;
  for (const auto& r : rest) out += "/" + r;
  return out;
}

// A part no one can know before the line runs: the rest of the path below "anywhere".
RealPath unknownBelow(const std::deque<std::string>& rest) { return {"*" + joinRest(rest), true}; }

}  // namespace

RealPath ResolveReal(std::string_view abs, std::string_view cwd) {
  std::deque<std::string> todo;
  splitInto(abs, todo, false);
  std::string cur;  // "" is the root
  int links = 0;
  while (!todo.empty()) {
    std::string comp = std::move(todo.front());
    todo.pop_front();
    if (comp == ".") continue;
    if (comp == "..") {
      cur = parentOf(cur);
      continue;
    }
    if (cur == "/proc" && (comp == "self" || comp == "thread-self" || allDigits(comp))) {
      // The entries of a process: "self" is the shell that runs the line, not this process,
      // so they are never read from this process's /proc.
      bool own = comp == "self" || comp == "thread-self";
      std::string what = todo.empty() ? std::string() : todo.front();
      if (what == "root") {
        todo.pop_front();
        cur.clear();
        continue;
      }
      if (what == "cwd") {
        todo.pop_front();
        if (!own || cwd.empty()) return unknownBelow(todo);
        cur.clear();
        splitInto(cwd, todo, true);
        continue;
      }
      if (what == "fd" && todo.size() >= 2) {
        todo.pop_front();
        std::string fd = std::move(todo.front());
        todo.pop_front();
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
      std::string fd = std::move(todo.front());
      todo.pop_front();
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
    struct stat st {};
    if (links < kMaxLinks && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n > 0 && static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        ++links;
        if (target.front() == '/') cur.clear();
        splitInto(target, todo, true);
        continue;
      }
    }
    cur = std::move(next);
  }
  return {cur.empty() ? "/" : cur, false};
}

bool NamesProcRootOrCwd(std::string_view word) {
  std::vector<std::string_view> segs;
  size_t start = 0;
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
