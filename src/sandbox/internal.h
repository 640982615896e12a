// What the sandbox's own files share and no caller needs: small path and environment helpers,
// what a path is when looked at without following a link, and the placeholder book that the
// approved profile's set-up holds its placeholders through.
#pragma once

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "sandbox/book.h"

namespace penlark::sandbox {

inline bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The normalised form of one write directory: absolute, links resolved when they can be.
inline std::optional<std::string> normalise(std::string_view entry) {
  if (entry.empty()) return std::nullopt;
  auto real = base::fs::RealPath(std::string(entry));
  if (!real) return std::nullopt;
  return std::move(*real);
}

inline std::vector<std::string> normaliseAll(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& e : entries) {
    auto n = normalise(e);
    if (!n || !seen.insert(*n).second) continue;
    out.push_back(std::move(*n));
  }
  return out;
}

inline std::optional<std::string> homeDir() {
  auto home = base::fs::HomeDir();
  if (!home || home->empty()) return std::nullopt;
  return *home;
}

// The real path of p when it exists, else empty. A missing p (most of the secret places on any
// one machine) costs one look.
inline std::string realPath(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::string();
  auto real = base::fs::RealPath(p);
  return real && base::fs::Exists(*real) ? *real : std::string();
}

inline size_t depthOf(const std::string& p) {
  return static_cast<size_t>(std::count(p.begin(), p.end(), '/'));
}

// Sets name in an environment list: every earlier entry of it dropped, the new one appended.
inline void setEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + std::string(value));
}

// Runs a system call again while a signal interrupts it.
template <class F>
auto retryEintr(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

inline bool lockFd(int fd, int op) {
  return retryEintr([&] { return ::flock(fd, op); }) == 0;
}

// What a path is, looked at without following a final link; Held: a placeholder, now held by the
// command being set up.
enum class Kind { Missing, Link, Dir, Other, Held };

inline Kind kindOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  return S_ISDIR(st.st_mode) ? Kind::Dir : Kind::Other;
}

inline Kind kindOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Kind::Missing;
  return kindOf(st);
}

// What a placeholder is made as: an empty folder, or a file with this text.
struct Shape {
  bool Dir = false;
  std::string_view Content{};
};

inline constexpr Shape kFolder{true, {}};
inline constexpr Shape kEmptyFile{false, {}};

// The book of placeholders that every penlark process of the user shares: a folder in penlark's
// cache folder (read-only inside the sandbox) with one record per placeholder, and a lock taken
// while placeholders are looked at, made or removed, held only during a command's set-up or
// release, never while a command runs. A command holds each of its placeholders by a shared lock
// on the record.
class Book {
 public:
  Book() = default;
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;
  ~Book();

  // Whether p is a placeholder as it was made (by any process).
  bool IsPlaceholder(const std::string& p);

  // The kind of p. A placeholder as it was made is held for lease (Held); a missing p gets a new
  // placeholder of that shape, held (Held), or stays Missing when it cannot be made.
  base::Result<Kind> HoldOrClassify(const std::string& p, const Shape& shape, Lease& lease);

  // Lets go of a hold. The last holder (its shared lock turns exclusive at once) removes the
  // placeholder if it is still as it was made, and its record.
  void Release(const Lease::Hold& h);

 private:
  // The book's folder made and its locks taken, once per Book.
  base::Status open();
  std::string recordPath(const std::string& p) const { return dir_ + "/" + recordNameOf(p); }
  static std::string recordNameOf(const std::string& p);
  static bool make(const std::string& p, const Shape& shape);
  static void removeAsMade(const std::string& p, const Shape& shape);
  // Removes a record file this set-up opened for p, unless it records another path.
  static void dropRecord(int fd, const std::string& record, const std::string& p);

  std::string dir_;
  bool held_ = false;
  std::optional<base::Error> failed_;
};

// What became of a session's /tmp as a command started in it.
enum class TmpState { Kept, Emptied, OverInUse };

// A command running in a session's /tmp (dir), for its life. When what its files hold is more than
// cap bytes (zero: no cap) it is emptied first, never following a link, unless another command
// (a background job) is running in it: then its files stay (OverInUse).
class TmpUse {
 public:
  TmpUse(std::string dir, uint64_t cap);
  TmpUse(const TmpUse&) = delete;
  TmpUse& operator=(const TmpUse&) = delete;
  ~TmpUse();

  TmpState State = TmpState::Kept;

 private:
  std::string dir_;
};

}  // namespace penlark::sandbox
