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

#include "base/fd.h"
#include "base/fs.h"
#include "sandbox/internal.h"

namespace penlark::sandbox {

namespace {

namespace stdfs = std::filesystem;

// Removes what dir_fd holds, never following a link: each folder is opened below its parent's
// descriptor without following one, so a folder swapped for a link meanwhile is not entered.
void removeContents(int dir_fd) {
  const int dup = ::dup(dir_fd);
  if (dup < 0) return;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return;
  }
  ::rewinddir(d);  // the copy shares its position with dir_fd, which may have been read before
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    if (::unlinkat(dir_fd, n.c_str(), 0) == 0) continue;
    base::UniqueFd sub(::openat(dir_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) continue;
    removeContents(sub.get());
    ::unlinkat(dir_fd, n.c_str(), AT_REMOVEDIR);
  }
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

bool emptyWhenOver(const std::string& dir, uint64_t cap) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (cap == 0 || fd.get() < 0 || bytesIn(fd.get(), cap) <= cap) return false;
  removeContents(fd.get());
  return true;
}

base::Status RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? base::Ok() : base::Fail(base::ErrnoError("remove " + path, errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return base::Fail(base::ErrnoError("remove " + path, errno));
    return base::Ok();
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("remove " + path, errno));
  removeContents(fd.get());
  if (::rmdir(path.c_str()) != 0) return base::Fail(base::ErrnoError("remove " + path, errno));
  return base::Ok();
}

SessionTmp::~SessionTmp() { Remove(); }

void SessionTmp::Remove() {
  std::lock_guard lock(mu_);
  tried_ = true;
  if (path_.empty()) return;
  (void)RemoveTree(path_);
  ::unlink((path_ + ".lock").c_str());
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
    (void)RemoveTree(p.substr(0, p.size() - 5));
    ::unlink(p.c_str());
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
