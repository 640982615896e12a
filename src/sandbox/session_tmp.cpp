// The private /tmp of a session's approved commands: made in penlark's cache folder, emptied when
// it outgrew its cap, removed with the session (or by the next session when its own ended without
// that); and the removal of a folder that never follows a link.
#include "sandbox/session_tmp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "base/fd.h"
#include "base/fs.h"
#include "base/path.h"
#include "sandbox/internal.h"

namespace penlark::sandbox {

namespace {

namespace stdfs = std::filesystem;

// The names a folder holds, "." and ".." aside.
std::vector<std::string> namesIn(int dir_fd) {
  std::vector<std::string> names;
  const int dup = ::dup(dir_fd);
  if (dup < 0) return names;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return names;
  }
  ::rewinddir(d);  // the copy shares its position with dir_fd, which may have been read before
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Opens the folder name below dir_fd to empty it, never through a link, and lets its owner in
// first when it does not (a command may leave folders read-only or closed, as go's module cache
// does): a folder whose entries cannot be removed is made writable. -1 when it is no folder or
// cannot be opened.
base::UniqueFd openToEmpty(int dir_fd, const char* name) {
  base::UniqueFd sub(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.get() < 0 && errno == EACCES) {
    // Closed to its owner: its mode changed through a handle on the folder itself (no link can
    // stand in for it between the look and the change), then opened again.
    base::UniqueFd at(::openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (at.get() < 0 || ::fstat(at.get(), &st) != 0) return base::UniqueFd();
    const std::string via = "/proc/self/fd/" + std::to_string(at.get());
    if (::chmod(via.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return base::UniqueFd();
    sub.reset(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  struct stat st {};
  if (sub.get() >= 0 && ::fstat(sub.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
    (void)::fchmod(sub.get(), (st.st_mode & 07777) | S_IRWXU);
  return sub;
}

// Folders open at once while a tree is removed; a folder deeper than this is moved up into the top
// folder and emptied from there.
constexpr size_t kRemoveDepth = 32;

// Removes what top_fd holds, never following a link: each folder is opened below its parent's
// descriptor without following one, so a folder swapped for a link meanwhile is not entered. It
// walks with a stack of open folders, no recursion, at most kRemoveDepth deep: a deeper folder is
// moved into the top folder under a name of its own, so a tree of any depth goes. Whether all of
// it went.
bool removeContents(int top_fd) {
  struct Frame {
    base::UniqueFd Fd;
    std::string Name;  // in the folder below which it lies
    std::vector<std::string> Left;
  };
  std::vector<Frame> stack;
  base::UniqueFd top(::dup(top_fd));
  if (top.get() < 0) return false;
  stack.push_back({std::move(top), "", namesIn(top_fd)});
  bool all = true;
  uint64_t moved = 0;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.Left.empty()) {
      const std::string name = f.Name;
      stack.pop_back();
      if (!stack.empty() && ::unlinkat(stack.back().Fd.get(), name.c_str(), AT_REMOVEDIR) != 0) all = false;
      continue;
    }
    const std::string n = std::move(f.Left.back());
    f.Left.pop_back();
    if (::unlinkat(f.Fd.get(), n.c_str(), 0) == 0 || errno == ENOENT) continue;
    base::UniqueFd sub = openToEmpty(f.Fd.get(), n.c_str());
    if (sub.get() < 0) {
      all = false;
      continue;
    }
    if (stack.size() < kRemoveDepth) {
      std::vector<std::string> names = namesIn(sub.get());
      stack.push_back({std::move(sub), n, std::move(names)});
      continue;
    }
    // Too deep: up into the top folder, to be emptied from there.
    for (;;) {
      const std::string up = ".penlark-deep-" + std::to_string(++moved);
      if (::renameat(f.Fd.get(), n.c_str(), stack.front().Fd.get(), up.c_str()) == 0) {
        stack.front().Left.push_back(up);
        break;
      }
      if (errno != EEXIST && errno != ENOTEMPTY) {
        all = false;
        break;
      }
    }
  }
  return all;
}

// What the folder holds, in bytes of its files, counted up to limit (more: limit + 1); links are
// not followed.
uint64_t bytesIn(int dir_fd, uint64_t limit, int depth = 0) {
  if (depth > 64) return 0;
  const int dup = ::dup(dir_fd);
  if (dup < 0) return 0;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return 0;
  }
  ::rewinddir(d);
  uint64_t total = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    total += static_cast<uint64_t>(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode)) {
      base::UniqueFd sub(::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() >= 0) total += bytesIn(sub.get(), limit - std::min(limit, total), depth + 1);
    }
    if (total > limit) break;
  }
  ::closedir(d);
  return total;
}

}  // namespace

namespace {

// The commands running now in each session's /tmp, by folder; the lock is also held while one is
// emptied, so that no command starts in it meanwhile.
std::mutex tmp_users_mu;
std::unordered_map<std::string, int> tmp_users;

}  // namespace

TmpUse::TmpUse(std::string dir, uint64_t cap) : dir_(std::move(dir)) {
  std::lock_guard lock(tmp_users_mu);
  const int others = tmp_users[dir_]++;
  base::UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (cap == 0 || fd.get() < 0 || bytesIn(fd.get(), cap) <= cap) return;
  // Another command (a background job) still works in it: its files stay.
  State = others > 0 ? TmpState::OverInUse : TmpState::Emptied;
  if (State == TmpState::Emptied) (void)removeContents(fd.get());
}

TmpUse::~TmpUse() {
  std::lock_guard lock(tmp_users_mu);
  if (--tmp_users[dir_] <= 0) tmp_users.erase(dir_);
}

base::Status RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? base::Ok() : base::Fail(base::ErrnoError("remove " + path, errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return base::Fail(base::ErrnoError("remove " + path, errno));
    return base::Ok();
  }
  const std::string clean = base::path::Clean(path);
  const std::string name = base::path::BaseOf(clean);
  base::UniqueFd up(::open(base::path::DirOf(clean).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (up.get() < 0) return base::Fail(base::ErrnoError("remove " + path, errno));
  base::UniqueFd fd = openToEmpty(up.get(), name.c_str());
  if (fd.get() < 0) return base::Fail(base::ErrnoError("remove " + path, errno));
  const bool all = removeContents(fd.get());
  if (::unlinkat(up.get(), name.c_str(), AT_REMOVEDIR) != 0)
    return base::Fail(base::ErrnoError(all ? "remove " + path : "empty " + path, errno));
  return base::Ok();
}

SessionTmp::~SessionTmp() { Remove(); }

void SessionTmp::Remove() {
  std::lock_guard lock(mu_);
  tried_ = true;
  if (path_.empty()) return;
  // The lock file stays while the folder does (a command may have left what cannot be removed):
  // a later session then finds the folder by it and tries again.
  if (RemoveTree(path_)) ::unlink((path_ + ".lock").c_str());
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
  path_.clear();
}

std::string SessionTmp::Path() {
  std::lock_guard lock(mu_);
  if (tried_) return path_;
  tried_ = true;
  const std::string cache = base::fs::AppCacheDir();
  if (cache.empty()) return "";
  const std::string parent = cache + "/session-tmp";
  if (!base::fs::MkdirAll(parent, 0700)) return "";
  // Folders of sessions that ended without removing theirs: nobody holds their lock any more.
  std::error_code ec;
  for (stdfs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string p = it->path().string();
    if (!p.ends_with(".lock")) continue;
    base::UniqueFd fd(::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0 || !lockFd(fd.get(), LOCK_EX | LOCK_NB)) continue;
    if (RemoveTree(p.substr(0, p.size() - 5))) ::unlink(p.c_str());
  }
  // The lock first, then the folder: a folder is never there without its lock held. (Another
  // session that takes the new lock file for a dead one's before it is locked removes only that
  // file; the folder then goes with this session alone.)
  std::string lock_path = parent + "/tmp-XXXXXX.lock";
  base::UniqueFd fd(::mkostemps(lock_path.data(), 5, O_CLOEXEC));
  if (fd.get() < 0) return "";
  const std::string dir = lock_path.substr(0, lock_path.size() - 5);
  if (!lockFd(fd.get(), LOCK_EX | LOCK_NB) || ::mkdir(dir.c_str(), 0700) != 0) {
    ::unlink(lock_path.c_str());
    return "";
  }
  lock_ = fd.release();
  path_ = dir;
  return path_;
}

}  // namespace penlark::sandbox
