#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/eintr.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/path.h"

namespace penlark::base::fs {

namespace {

using internal::RetryEintr;

Error tooLarge(const std::string& path, size_t max_bytes) {
  return Error(Sprintf("%s is larger than %d bytes; not read", path, static_cast<uint64_t>(max_bytes)));
}

// One read of up to room bytes into dst, counted into total; 0 at the end of the file. More than
// max_bytes counted in all is an error.
Result<size_t> readSome(int fd, const std::string& path, char* dst, size_t room, size_t& total,
                        size_t max_bytes) {
  const ssize_t n = RetryEintr([&] { return ::read(fd, dst, room); });
  if (n < 0) {
    const int err = errno;
    return Fail(ErrnoError("read " + path, err));
  }
  total += static_cast<size_t>(n);
  if (total > max_bytes) return Fail(tooLarge(path, max_bytes));
  return static_cast<size_t>(n);
}

// Reads fd to its end, handing each chunk to `chunk`; more than max_bytes in all is an error
// (and so is an error `chunk` returns). Closes fd. The buffer is on the heap: a large one on the
// stack would push every call made from here, and the reads after it, onto fresh stack pages.
Status readChunks(int fd, const std::string& path, size_t max_bytes,
                  const std::function<Status(std::string_view)>& chunk) {
  const UniqueFd owned(fd);
  constexpr size_t kChunk = 65536;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  size_t total = 0;
  for (;;) {
    PL_ASSIGN_OR_RETURN(const size_t n, readSome(fd, path, buf.get(), kChunk, total, max_bytes));
    if (n == 0) return Ok();
    PL_RETURN_IF_ERROR(chunk(std::string_view(buf.get(), n)));
  }
}

// Reads fd to its end straight into the result, sized first for `expected` bytes (the size the
// file had when opened); more than max_bytes is an error. Closes fd.
Result<std::string> readWhole(int fd, const std::string& path, size_t max_bytes, size_t expected) {
  const UniqueFd owned(fd);
  std::string out;
  // One byte past the expected size, so that the read that finds the end needs no growth.
  out.resize(std::min(expected, max_bytes) + 1);
  size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(std::max<size_t>(out.size() * 2, 4096));
    PL_ASSIGN_OR_RETURN(const size_t n,
                        readSome(fd, path, out.data() + have, out.size() - have, have, max_bytes));
    if (n == 0) break;
  }
  out.resize(have);
  return out;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = RetryEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return Fail(ErrnoError("write " + path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Flushes a directory so that a rename inside it survives a crash. File systems that cannot
// sync a directory (EINVAL) are not an error.
Status syncDir(const std::string& dir) {
  int fd = RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Fail(ErrnoError("open " + dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return Fail(ErrnoError("sync " + dir, err));
  return Ok();
}

std::optional<std::string> envAbsolute(const char* name) {
  std::string v = env::Getenv(name);
  if (v.empty() || v[0] != '/') return std::nullopt;
  return v;
}

Result<std::string> homeFromEnv() {
  if (std::string home = env::Getenv("HOME"); !home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Fail("$HOME is not defined");
}

// An XDG base directory: the variable when it holds an absolute path, else home + fallback.
Result<std::string> xdgFromEnv(const char* name, const Result<std::string>& home, const char* fallback) {
  if (auto dir = envAbsolute(name)) return *dir;
  if (!home) return Fail(home.error());
  return *home + fallback;
}

std::string tempFromEnv() { return envAbsolute("TMPDIR").value_or("/tmp"); }

// The cache folder the environment names: PENLARK_CACHE_DIR, else the older spelling
// penlark_CACHE_DIR (still accepted); an empty value counts as unset. The folder itself is worked
// out from it when asked.
std::string appCacheOverrideFromEnv() {
  if (std::string dir = env::Getenv("PENLARK_CACHE_DIR"); !dir.empty()) return dir;
  return env::Getenv("penlark_CACHE_DIR");
}

struct DirRecord {
  Result<std::string> Home;
  Result<std::string> Config;
  Result<std::string> Cache;
  std::string Temp;
  std::string AppCacheOverride;
};

// Written once under the once flag, then only read; the flag is set after the record is complete.
DirRecord& pinnedDirs() {
  static DirRecord dirs;
  return dirs;
}
std::atomic<bool> g_dirs_pinned{false};

const DirRecord* pinned() { return g_dirs_pinned.load(std::memory_order_acquire) ? &pinnedDirs() : nullptr; }

// The flags a file that an outside party can name is opened with: without blocking, so a FIFO
// never waits for a writer, and never as the controlling terminal.
constexpr int kOpenRegularFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Takes fd, opened with kOpenRegularFlags: it must be a regular file no larger than max_bytes; it
// is switched back to blocking reads. Returns the descriptor and stores the file's size; closes
// it on failure.
Result<int> checkRegular(int fd, const std::string& path, size_t max_bytes, size_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("stat " + path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Sprintf("%s is not a regular file", path));
  }
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return Fail(tooLarge(path, max_bytes));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  size = static_cast<size_t>(st.st_size);
  return fd;
}

// Opens a file that an outside party can name: resolved (links followed), then checkRegular.
Result<int> openRegular(const std::string& path, size_t max_bytes, size_t& size) {
  int fd = RetryEintr([&] { return ::open(path.c_str(), kOpenRegularFlags); });
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  return checkRegular(fd, path, max_bytes, size);
}

// Reads at most max_bytes of fd from where it stands; closes fd.
Result<FileHead> readHead(int fd, const std::string& path, size_t max_bytes, size_t size) {
  const UniqueFd owned(fd);
  FileHead out;
  out.Size = size;
  out.Data.resize(std::min(max_bytes, size_t{1} << 20));
  size_t have = 0;
  while (have < max_bytes) {
    if (have == out.Data.size()) out.Data.resize(std::min(max_bytes, out.Data.size() * 2));
    PL_ASSIGN_OR_RETURN(const size_t n,
                        readSome(fd, path, out.Data.data() + have, out.Data.size() - have, have, SIZE_MAX));
    if (n == 0) break;
  }
  out.Data.resize(have);
  return out;
}

}  // namespace

Result<std::string> HomeDir() {
  if (const DirRecord* d = pinned()) return d->Home;
  return homeFromEnv();
}

std::string AbsClean(std::string_view p) {
  if (!p.empty() && p.front() == '/') return path::Clean(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return path::Clean(p);
  std::string joined = buf;
  joined += '/';
  joined.append(p);
  return path::Clean(joined);
}

namespace {

// What realpath(3) makes of p, or nothing when some part of it does not resolve.
std::optional<std::string> resolved(const std::string& p) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(p.c_str(), nullptr), &::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// The target of the link at p, made absolute against p's folder and cleaned; nothing when p is
// not a link.
std::optional<std::string> linkTarget(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  if (buf.front() != '/') buf = path::Join(path::DirOf(p), buf);
  return path::Clean(buf);
}

// As many links as the kernel follows in one path before it gives ELOOP.
constexpr int kMaxLinkHops = 40;

}  // namespace

Result<std::string> RealPath(const std::string& p, bool follow_last) {
  // A path that resolves as written is where opening it leads: ".." after a link climbs from the
  // link's target, as the kernel has it.
  if (follow_last) {
    if (auto r = resolved(p)) return *r;
  }
  const std::string abs = AbsClean(p);
  if (abs.empty() || abs.front() != '/') return Fail(Error(Sprintf("cannot make %q absolute", p)));
  if (!follow_last && abs != "/") {
    PL_ASSIGN_OR_RETURN(const std::string dir, RealPath(path::DirOf(abs), true));
    return path::Join(dir, path::BaseOf(abs));
  }
  std::string current = abs;
  std::string tail;
  for (int hops = 0;;) {
    if (auto r = resolved(current)) return tail.empty() ? *r : path::Join(*r, tail);
    // A dangling link stands for its target: follow it rather than stop at the link's name.
    if (hops < kMaxLinkHops) {
      if (auto target = linkTarget(current)) {
        ++hops;
        current = *target;
        continue;
      }
    }
    const std::string parent = path::DirOf(current);
    if (parent == current) return abs;
    tail = tail.empty() ? path::BaseOf(current) : path::BaseOf(current) + "/" + tail;
    current = parent;
  }
}

Result<std::string> UserConfigDir() {
  if (const DirRecord* d = pinned()) return d->Config;
  return xdgFromEnv("XDG_CONFIG_HOME", homeFromEnv(), "/.config");
}

Result<std::string> UserCacheDir() {
  if (const DirRecord* d = pinned()) return d->Cache;
  return xdgFromEnv("XDG_CACHE_HOME", homeFromEnv(), "/.cache");
}

std::string TempDir() {
  if (const DirRecord* d = pinned()) return d->Temp;
  return tempFromEnv();
}

std::string AppCacheDir() {
  const DirRecord* d = pinned();
  std::string over = d != nullptr ? d->AppCacheOverride : appCacheOverrideFromEnv();
  if (!over.empty()) return over;
  if (auto c = UserCacheDir(); c && !c->empty()) return *c + "/penlark";
  if (auto u = UserConfigDir(); u && !u->empty()) return *u + "/penlark";
  return "";
}

void PinUserDirs() {
  static std::once_flag once;
  std::call_once(once, [] {
    DirRecord& d = pinnedDirs();
    d.Home = homeFromEnv();
    d.Config = xdgFromEnv("XDG_CONFIG_HOME", d.Home, "/.config");
    d.Cache = xdgFromEnv("XDG_CACHE_HOME", d.Home, "/.cache");
    d.Temp = tempFromEnv();
    d.AppCacheOverride = appCacheOverrideFromEnv();
    g_dirs_pinned.store(true, std::memory_order_release);
  });
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  size_t expected = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    expected = static_cast<size_t>(st.st_size);
  return readWhole(fd, path, SIZE_MAX, expected);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  size_t size = 0;
  PL_ASSIGN_OR_RETURN(int fd, openRegular(path, max_bytes, size));
  return readWhole(fd, path, max_bytes, size);
}

Result<FileHead> ReadRegularFileHead(const std::string& path, size_t max_bytes) {
  size_t size = 0;
  PL_ASSIGN_OR_RETURN(int fd, openRegular(path, SIZE_MAX, size));
  return readHead(fd, path, max_bytes, size);
}

Status ReadRegularFileLines(const std::string& path, size_t max_bytes, size_t max_line,
                            const std::function<void(std::string_view)>& line) {
  size_t size = 0;
  PL_ASSIGN_OR_RETURN(int fd, openRegular(path, max_bytes, size));
  std::string pending;  // the start of a line whose end has not been read yet
  auto too_long = [&] {
    return Fail(Sprintf("%s has a line longer than %d bytes; not read", path, uint64_t{max_line}));
  };
  PL_RETURN_IF_ERROR(readChunks(fd, path, max_bytes, [&](std::string_view chunk) -> Status {
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (pending.size() + nl > max_line) return too_long();
      if (pending.empty()) {
        line(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        line(pending);
        pending.clear();
      }
    }
    if (pending.size() + chunk.size() > max_line) return too_long();
    pending.append(chunk);
    return Ok();
  }));
  if (!pending.empty()) line(pending);
  return Ok();
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = RetryEintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode); });
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  auto st = writeAll(fd, data, path);
  if (::close(fd) != 0 && st) return Fail(ErrnoError("close " + path, errno));
  return st;
}

const Error ErrLeavesRoot = Error::Sentinel("a link leads outside the folder");

namespace {

// The elements of a clean relative path; "..", an absolute path or an empty element is refused.
Result<std::vector<std::string>> beneathElements(const std::string& rel) {
  std::vector<std::string> parts;
  if (rel.empty() || rel == ".") return parts;
  if (rel.front() == '/') return Fail(Error(Sprintf("%q is not a relative path", rel)));
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string part = rel.substr(start, end - start);
    if (part == "..") return Fail(Error(Sprintf("%q leaves its root", rel)));
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

using Fd = UniqueFd;

// The root, opened without following a link in its last element, and refused when it is not the
// directory the caller checked: a root swapped for a link, or for another directory, between the
// check and this open would otherwise take every access beneath it elsewhere.
Result<int> openRootDir(const BeneathRoot& root) {
  int fd =
      RetryEintr([&] { return ::open(root.Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(root.Path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(
          Error(Sprintf("%s is a symbolic link, not the folder that was checked; not opened", root.Path)));
    }
    return Fail(ErrnoError("open " + root.Path, err));
  }
  if (root.Id) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || FileId{.Dev = st.st_dev, .Ino = st.st_ino} != *root.Id) {
      ::close(fd);
      return Fail(Error(Sprintf(
          "%s is no longer the folder that was checked (it was moved or replaced); not opened", root.Path)));
    }
  }
  return fd;
}

// root/rel for messages.
std::string shownPath(const BeneathRoot& root, const std::string& rel) {
  if (rel.empty() || rel == ".") return root.Path;
  return root.Path == "/" ? "/" + rel : root.Path + "/" + rel;
}

Error leavesRoot(const std::string& shown, const std::string& root) {
  return Error::Wrap(Sprintf("%s leads outside %s through a link; not opened", shown, root), ErrLeavesRoot);
}

// -1 with errno ENOSYS when the kernel (or a seccomp filter) lacks openat2.
int openat2Beneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(
      RetryEintr([&] { return ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how); }));
}

std::atomic<bool> g_no_openat2{false};

}  // namespace

std::optional<FileId> DirIdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FileId{.Dev = st.st_dev, .Ino = st.st_ino};
}

Result<int> OpenBeneath(const BeneathRoot& root, const std::string& rel, int flags, mode_t mode) {
  const std::string shown = shownPath(root, rel);
  PL_ASSIGN_OR_RETURN(auto parts, beneathElements(rel));
  PL_ASSIGN_OR_RETURN(int root_fd, openRootDir(root));
  Fd dir(root_fd);
  flags |= O_CLOEXEC;
  if (parts.empty()) {
    // The root itself.
    int fd = RetryEintr([&] { return ::openat(dir.get(), ".", flags & ~O_CREAT, mode); });
    if (fd < 0) return Fail(ErrnoError("open " + shown, errno));
    return fd;
  }
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : "/") + p;
    int fd = openat2Beneath(dir.get(), joined, flags, mode);
    if (fd >= 0) return fd;
    if (errno == EXDEV) return Fail(leavesRoot(shown, root.Path));
    if (errno != ENOSYS && errno != EPERM) return Fail(ErrnoError("open " + shown, errno));
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  // Element by element, following no link.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = RetryEintr([&] {
      return ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (next < 0) return Fail(ErrnoError("open " + shown, errno));
    dir.reset(next);
  }
  int fd = RetryEintr([&] { return ::openat(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW, mode); });
  if (fd < 0) return Fail(ErrnoError("open " + shown, errno));
  return fd;
}

void TestingDisableOpenat2(bool off) { g_no_openat2.store(off, std::memory_order_relaxed); }

namespace {

// root/rel opened for reading as OpenBeneath opens it. A link the kernel's walk refuses although
// it leads to a file inside root (an absolute link, or any link where openat2 is missing) is
// taken through the path it resolves to, opened beneath root again; one that leads outside gives
// the same refusal on every kernel.
Result<int> openReadBeneath(const BeneathRoot& root, const std::string& rel) {
  auto fd = OpenBeneath(root, rel, kOpenRegularFlags);
  if (fd || rel.starts_with('/') || rel == ".." || rel.starts_with("../") || path::Clean(rel) != rel)
    return fd;
  const auto top = resolved(root.Path);
  const auto real = resolved(shownPath(root, rel));
  if (!top || !real) return fd;
  const auto inside = path::Below(*real, *top);
  if (!inside) return Fail(leavesRoot(shownPath(root, rel), root.Path));
  if (*inside == rel) return fd;
  auto again = OpenBeneath(root, *inside, kOpenRegularFlags);
  return again ? again : fd;
}

// root/rel opened by openReadBeneath and checked by checkRegular.
Result<int> openRegularBeneath(const BeneathRoot& root, const std::string& rel, size_t max_bytes,
                               size_t& size) {
  PL_ASSIGN_OR_RETURN(int opened, openReadBeneath(root, rel));
  return checkRegular(opened, shownPath(root, rel), max_bytes, size);
}

}  // namespace

Result<std::string> ReadRegularFileBeneath(const BeneathRoot& root, const std::string& rel,
                                           size_t max_bytes) {
  size_t size = 0;
  PL_ASSIGN_OR_RETURN(int fd, openRegularBeneath(root, rel, max_bytes, size));
  return readWhole(fd, shownPath(root, rel), max_bytes, size);
}

Result<FileHead> ReadRegularFileHeadBeneath(const BeneathRoot& root, const std::string& rel,
                                            size_t max_bytes) {
  size_t size = 0;
  PL_ASSIGN_OR_RETURN(int fd, openRegularBeneath(root, rel, SIZE_MAX, size));
  return readHead(fd, shownPath(root, rel), max_bytes, size);
}

Status MkdirAllBeneath(const BeneathRoot& root, const std::string& rel, mode_t mode) {
  PL_ASSIGN_OR_RETURN(auto parts, beneathElements(rel));
  PL_ASSIGN_OR_RETURN(int root_fd, openRootDir(root));
  Fd dir(root_fd);
  std::string shown = root.Path == "/" ? "" : root.Path;
  for (const auto& part : parts) {
    shown += "/" + part;
    if (::mkdirat(dir.get(), part.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("mkdir " + shown, errno));
    }
    int next = RetryEintr(
        [&] { return ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (next < 0) return Fail(ErrnoError("mkdir " + shown, errno == ELOOP ? ENOTDIR : errno));
    dir.reset(next);
  }
  return Ok();
}

namespace {

// Truncates and fills the regular file open on fd; closes fd.
Status overwriteRegular(int raw_fd, std::string_view data, const std::string& path) {
  Fd fd(raw_fd);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(Sprintf("%s is not a regular file", path)));
  if (::ftruncate(fd.get(), 0) != 0) return Fail(ErrnoError("truncate " + path, errno));
  PL_RETURN_IF_ERROR(writeAll(fd.get(), data, path));
  if (::close(fd.release()) != 0) return Fail(ErrnoError("close " + path, errno));
  return Ok();
}

constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY;

}  // namespace

Status WriteFileBeneath(const BeneathRoot& root, const std::string& rel, std::string_view data, mode_t mode) {
  PL_ASSIGN_OR_RETURN(int fd, OpenBeneath(root, rel, kWriteFlags, mode));
  return overwriteRegular(fd, data, shownPath(root, rel));
}

// ---- replacing a file ------------------------------------------------------------------------

namespace {

constexpr std::string_view kTempMark = ".penlark-tmp-";
constexpr std::string_view kBackupMark = ".penlark-old-";
// How much of the file's name a temporary name keeps, so that it stays within NAME_MAX.
constexpr size_t kNameKept = 160;

std::atomic<void (*)(std::string_view)> g_replace_hook{nullptr};
std::atomic<uint64_t> g_beside_counter{0};

void replaceStep(std::string_view step) {
  if (auto* hook = g_replace_hook.load(std::memory_order_acquire)) hook(step);
}

std::string besideName(std::string_view name, std::string_view mark, int pid, uint64_t n) {
  size_t keep = std::min(name.size(), kNameKept);
  // Never cut a UTF-8 sequence in two.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return Sprintf(".%s%s%d-%d", std::string(name.substr(0, keep)), std::string(mark), pid, n);
}

Status syncDirFd(int dir, const std::string& shown) {
  if (RetryEintr([&] { return ::fsync(dir); }) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return Fail(ErrnoError("sync " + shown, errno));
  }
  return Ok();
}

// Creates a new file beside `name` in dir, named by make_name, and returns its descriptor and name.
Result<std::pair<int, std::string>> createBeside(int dir, const std::string& name, mode_t mode,
                                                 std::string (*make_name)(std::string_view, int, uint64_t),
                                                 const std::string& shown_dir) {
  for (int tries = 0;; ++tries) {
    std::string file = make_name(name, static_cast<int>(::getpid()), g_beside_counter.fetch_add(1));
    int fd = RetryEintr([&] {
      return ::openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (fd >= 0) return std::pair{fd, std::move(file)};
    if (errno != EEXIST || tries >= 100)
      return Fail(ErrnoError("create temporary file in " + shown_dir, errno));
  }
}

// The file and the writer that a name besideName gave with mark tells: the entry is hidden, holds
// the mark after the file's name, and ends in the writer's pid and a counter.
struct Beside {
  std::string_view File;
  int Writer = 0;
};
std::optional<Beside> parseBeside(std::string_view entry, std::string_view mark) {
  const size_t at = entry.rfind(mark);
  if (entry.empty() || entry.front() != '.' || at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = entry.substr(at + mark.size());
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9 || dash + 1 == rest.size()) return std::nullopt;
  auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return std::nullopt;
  const int pid = std::stoi(std::string(rest.substr(0, dash)));
  if (pid <= 0) return std::nullopt;
  return Beside{.File = entry.substr(1, at - 1), .Writer = pid};
}

// The entries of dir that a name besideName gave with mark, whose writers no longer run, and the
// names of every entry of dir. A file of this process or of a process still running (or one
// that this process may not signal) is being written now.
struct EndedWriters {
  struct Entry {
    std::string Name, File;
    int Writer = 0;
  };
  std::vector<Entry> Found;
  std::vector<std::string> Names;
};
EndedWriters endedWriters(int dir, std::string_view mark) {
  EndedWriters out;
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return out;
  }
  const int self = static_cast<int>(::getpid());
  while (const dirent* ent = ::readdir(d)) {
    out.Names.emplace_back(ent->d_name);
    auto beside = parseBeside(ent->d_name, mark);
    if (!beside || beside->Writer == self) continue;
    if (::kill(beside->Writer, 0) == 0 || errno != ESRCH) continue;
    out.Found.push_back({ent->d_name, std::string(beside->File), beside->Writer});
  }
  ::closedir(d);
  return out;
}

// Removes the temporary files that processes no longer running left in dir.
void removeStaleTemps(int dir) {
  for (const auto& found : endedWriters(dir, kTempMark).Found) ::unlinkat(dir, found.Name.c_str(), 0);
}

// Writes data at fd's offset in two halves, with a step after each.
Status writeInSteps(int fd, std::string_view data, const std::string& shown) {
  const size_t half = data.size() / 2;
  PL_RETURN_IF_ERROR(writeAll(fd, data.substr(0, half), shown));
  replaceStep("half written");
  PL_RETURN_IF_ERROR(writeAll(fd, data.substr(half), shown));
  replaceStep("written");
  return Ok();
}

Status syncFile(int fd, const std::string& shown) {
  if (RetryEintr([&] { return ::fsync(fd); }) != 0) return Fail(ErrnoError("sync " + shown, errno));
  replaceStep("flushed");
  return Ok();
}

// The new text goes to a temporary file that is renamed over name. old is the existing file's
// status, null for a new file.
Status replaceByRename(int dir, const std::string& name, const struct stat* old, std::string_view data,
                       mode_t mode, const std::string& shown, const std::string& shown_dir) {
  PL_ASSIGN_OR_RETURN(auto created,
                      createBeside(dir, name, old != nullptr ? 0600 : mode, TempNameOf, shown_dir));
  Fd fd(created.first);
  const std::string& tmp = created.second;
  replaceStep("temporary file created");
  auto abandon = [&](Error e) -> Status {
    fd.reset(-1);
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  if (auto st = writeInSteps(fd.get(), data, shown); !st) return abandon(st.error());
  if (old != nullptr) {
    // After the data, whose writing clears set-id bits: the owner where this process may give it
    // (the group alone when only that is allowed), then the mode.
    if (::fchown(fd.get(), old->st_uid, old->st_gid) != 0)
      (void)::fchown(fd.get(), static_cast<uid_t>(-1), old->st_gid);
    if (::fchmod(fd.get(), old->st_mode & 07777) != 0) return abandon(ErrnoError("chmod " + shown, errno));
  }
  if (auto st = syncFile(fd.get(), shown); !st) return abandon(st.error());
  if (::close(fd.release()) != 0) return abandon(ErrnoError("close " + shown, errno));
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
    return abandon(ErrnoError("rename " + shown, errno));
  replaceStep("renamed");
  PL_RETURN_IF_ERROR(syncDirFd(dir, shown_dir));
  replaceStep("folder flushed");
  return Ok();
}

// A file with several names is written in place, so that every name sees the new text, with its
// old bytes copied aside first and put back when the write fails.
Status rewriteLinked(int dir, const std::string& name, const struct stat& was, std::string_view data,
                     const std::string& shown, const std::string& shown_dir) {
  int raw = RetryEintr(
      [&] { return ::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  if (raw < 0) return Fail(ErrnoError("open " + shown, errno));
  Fd fd(raw);
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return Fail(ErrnoError("stat " + shown, errno));
  if (!S_ISREG(now.st_mode) || now.st_dev != was.st_dev || now.st_ino != was.st_ino) {
    return Fail(Error(Sprintf("%s changed while it was being written; not written", shown)));
  }
  std::string old;
  old.reserve(static_cast<size_t>(now.st_size));
  for (char buf[65536];;) {
    ssize_t n =
        RetryEintr([&] { return ::pread(fd.get(), buf, sizeof buf, static_cast<off_t>(old.size())); });
    if (n < 0) return Fail(ErrnoError("read " + shown, errno));
    if (n == 0) break;
    old.append(buf, static_cast<size_t>(n));
  }

  PL_ASSIGN_OR_RETURN(auto created, createBeside(dir, name, 0600, BackupNameOf, shown_dir));
  const std::string backup = created.second;
  {
    Fd b(created.first);
    Status st = writeAll(b.get(), old, shown_dir + "/" + backup);
    if (st && RetryEintr([&] { return ::fsync(b.get()); }) != 0)
      st = Fail(ErrnoError("sync " + backup, errno));
    if (st) st = syncDirFd(dir, shown_dir);
    if (!st) {
      ::unlinkat(dir, backup.c_str(), 0);
      return st;
    }
  }
  replaceStep("old text copied aside");

  Status st = Ok();
  if (::ftruncate(fd.get(), 0) != 0) st = Fail(ErrnoError("truncate " + shown, errno));
  if (st) replaceStep("truncated");
  if (st) st = writeInSteps(fd.get(), data, shown);
  if (st) st = syncFile(fd.get(), shown);
  if (!st) {
    // Put the old bytes back; the copy stays only when that fails too.
    const bool restored = ::ftruncate(fd.get(), 0) == 0 && ::lseek(fd.get(), 0, SEEK_SET) == 0 &&
                          writeAll(fd.get(), old, shown) && ::fsync(fd.get()) == 0;
    if (!restored)
      return Fail(Errorf("%w; its old text is kept in %s", st.error(), shown_dir + "/" + backup));
    ::unlinkat(dir, backup.c_str(), 0);
    return st;
  }
  ::unlinkat(dir, backup.c_str(), 0);
  replaceStep("copy removed");
  return Ok();
}

// The directory holding root/rel, opened beneath root, and the last element of rel.
struct ParentBeneath {
  Fd Dir;
  std::string Name;
  std::string ShownDir;  // the directory for messages
};

Result<ParentBeneath> openParentBeneath(const BeneathRoot& root, const std::string& rel,
                                        std::string_view refusal) {
  PL_ASSIGN_OR_RETURN(auto parts, beneathElements(rel));
  if (parts.empty()) return Fail(Error(Sprintf("%s %s", shownPath(root, rel), std::string(refusal))));
  ParentBeneath out;
  out.Name = parts.back();
  parts.pop_back();
  std::string dir_rel;
  for (const auto& p : parts) dir_rel += (dir_rel.empty() ? "" : "/") + p;
  out.ShownDir = shownPath(root, dir_rel);
  PL_ASSIGN_OR_RETURN(int fd, OpenBeneath(root, dir_rel.empty() ? "." : dir_rel, O_RDONLY | O_DIRECTORY));
  out.Dir.reset(fd);
  return out;
}

}  // namespace

std::string TempNameOf(std::string_view name, int pid, uint64_t n) {
  return besideName(name, kTempMark, pid, n);
}

std::string BackupNameOf(std::string_view name, int pid, uint64_t n) {
  return besideName(name, kBackupMark, pid, n);
}

void RemoveStaleTemps(const std::string& dir) {
  const int fd = RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return;
  Fd held(fd);
  removeStaleTemps(held.get());
}

std::optional<int> TempFileOwner(std::string_view entry) {
  auto beside = parseBeside(entry, kTempMark);
  if (!beside) return std::nullopt;
  return beside->Writer;
}

std::vector<LeftCopy> LeftCopiesIn(const std::string& dir) {
  std::vector<LeftCopy> out;
  int raw = RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (raw < 0) return out;
  Fd fd(raw);
  const EndedWriters ended = endedWriters(fd.get(), kBackupMark);
  for (const auto& found : ended.Found) {
    LeftCopy c{.File = found.File, .Copy = found.Name, .Writer = found.Writer};
    // A long name is cut in the copy's name: the one entry it begins is the file.
    if (std::find(ended.Names.begin(), ended.Names.end(), c.File) == ended.Names.end()) {
      std::vector<const std::string*> fits;
      for (const auto& n : ended.Names) {
        if (n.size() > c.File.size() && n.starts_with(c.File) && !parseBeside(n, kBackupMark) &&
            !parseBeside(n, kTempMark)) {
          fits.push_back(&n);
        }
      }
      if (fits.size() == 1) c.File = *fits.front();
    }
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const LeftCopy& a, const LeftCopy& b) { return a.Copy < b.Copy; });
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = base::path::DirOf(path);
  int raw_dir = RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (raw_dir < 0) return Fail(ErrnoError("create temporary file in " + dir, errno));
  Fd dir_fd(raw_dir);
  // The temporary file is named after its writer, as a replace names its own, so one that a
  // killed writer left is known for what it is: those are removed first.
  removeStaleTemps(dir_fd.get());
  PL_ASSIGN_OR_RETURN(auto created,
                      createBeside(dir_fd.get(), base::path::BaseOf(path), 0600, TempNameOf, dir));
  const int fd = created.first;
  const std::string tmp = dir + "/" + created.second;
  replaceStep("temporary file created");

  // Everything up to the rename can fail without touching the target; the temporary file is
  // removed on every such path.
  auto abandon = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // Created 0600; fchmod gives the requested mode exactly, whatever the umask.
  if (::fchmod(fd, mode & 07777) != 0) return abandon(ErrnoError("chmod " + tmp, errno));
  if (auto st = writeInSteps(fd, data, tmp); !st) return abandon(st.error());
  if (auto st = syncFile(fd, tmp); !st) return abandon(st.error());
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("close " + tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename " + tmp + " " + path, err));
  }
  replaceStep("renamed");
  return syncDir(dir);
}

void TestingSetReplaceStepHook(void (*hook)(std::string_view step)) {
  g_replace_hook.store(hook, std::memory_order_release);
}

Status ReplaceFileBeneath(const BeneathRoot& root, const std::string& rel, std::string_view data,
                          mode_t mode) {
  const std::string shown = shownPath(root, rel);
  PL_ASSIGN_OR_RETURN(ParentBeneath parent, openParentBeneath(root, rel, "is not a regular file"));
  const Fd& dir = parent.Dir;
  const std::string& name = parent.Name;
  const std::string& shown_dir = parent.ShownDir;
  removeStaleTemps(dir.get());

  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Fail(ErrnoError("stat " + shown, errno));
    return replaceByRename(dir.get(), name, nullptr, data, mode, shown, shown_dir);
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error(Sprintf("%s is not a regular file", shown)));
  // A file the process may not write stays as it is, as it would for a write in place.
  if (::faccessat(dir.get(), name.c_str(), W_OK, AT_EACCESS) != 0)
    return Fail(ErrnoError("open " + shown, errno));
  if (st.st_nlink > 1) return rewriteLinked(dir.get(), name, st, data, shown, shown_dir);
  return replaceByRename(dir.get(), name, &st, data, mode, shown, shown_dir);
}

Status RemoveBeneath(const BeneathRoot& root, const std::string& rel) {
  PL_ASSIGN_OR_RETURN(ParentBeneath parent, openParentBeneath(root, rel, "is the root; not removed"));
  if (::unlinkat(parent.Dir.get(), parent.Name.c_str(), 0) != 0) {
    return Fail(ErrnoError("remove " + shownPath(root, rel), errno));
  }
  return Ok();
}

Status WriteRegularFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = RetryEintr([&] { return ::open(path.c_str(), kWriteFlags | O_CLOEXEC, mode); });
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  return overwriteRegular(fd, data, path);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(ErrnoError("mkdir " + path, ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir " + path, ENOTDIR));
  }
  // Create the parent first, then this directory.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    PL_RETURN_IF_ERROR(MkdirAll(trimmed.substr(0, slash), mode));
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Another task may have created it in the meantime.
    if (err == EEXIST && IsDir(trimmed)) return Ok();
    return Fail(ErrnoError("mkdir " + path, err));
  }
  return Ok();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return Sprintf("%s %d %d %d %d.%09d", path, static_cast<int64_t>(st.st_dev),
                 static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                 static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec));
}

}  // namespace penlark::base::fs
