// The placeholder book: the records every penlark process of the user shares of the placeholders
// it made (in penlark's cache folder), its lock, and the leases that hold placeholders while
// commands run.
#include "sandbox/book.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "sandbox/internal.h"

namespace penlark::sandbox {

namespace {

// A placeholder's record: what it was made as (device, inode and change time, which any write
// into it or over it changes) and its path. A path whose record matches is a placeholder as it
// was made; one that differs has been changed by someone, or is not a placeholder at all.
std::string recordText(const std::string& p, const struct stat& st) {
  return base::Sprintf("penlark placeholder 1\n%d %d %d.%09d\n%s\n", static_cast<int64_t>(st.st_dev),
                       static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_ctim.tv_sec),
                       static_cast<int64_t>(st.st_ctim.tv_nsec), p);
}

std::string readRecord(int fd) {
  std::string out;
  char buf[1024];
  for (off_t at = 0; out.size() < 16384;) {
    const ssize_t n = retryEintr([&] { return ::pread(fd, buf, sizeof buf, at); });
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

// Whether the record names the path (records are found by a hash of it).
bool recordNames(std::string_view record, const std::string& p) { return record.ends_with("\n" + p + "\n"); }

}  // namespace

// FNV-1a: a record's file name from its path, the same in every process.
std::string Book::recordNameOf(const std::string& p) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : p) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return base::Sprintf("hold-%016x", h);
}

namespace {

std::atomic<int64_t> book_wait_ms{10000};

// The book's lock of this process, taken before the lock file's: one thread at a time works with
// the book, and a thread that already holds it (a lease let go while a set-up looks at the book)
// goes on under the same hold instead of waiting for itself. Both are waited for at most the
// book's wait, so two threads or processes never wait for each other for good.
struct BookLock {
  std::timed_mutex Mu;
  std::mutex StateMu;
  std::thread::id Owner;
  int Depth = 0;
  base::UniqueFd Fd;
};

BookLock& bookLock() {
  static BookLock lock;
  return lock;
}

}  // namespace

bool Book::IsPlaceholder(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !open()) return false;
  base::UniqueFd fd(::open(recordPath(p).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd.get() >= 0 && readRecord(fd.get()) == recordText(p, st);
}

base::Result<Kind> Book::HoldOrClassify(const std::string& p, const Shape& shape, Lease& lease) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) || !open()) return kindOf(st);
    base::UniqueFd fd(::open(recordPath(p).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0 || readRecord(fd.get()) != recordText(p, st)) return kindOf(st);
    if (!lockFd(fd.get(), LOCK_SH | LOCK_NB)) {
      return base::Fail(base::ErrnoError("sandbox: hold " + p, errno));
    }
    lease.holds_.push_back({p, fd.release()});
    return Kind::Held;
  }
  if (auto st_open = open(); !st_open) {
    return base::Fail(base::Errorf("sandbox: %s is missing and cannot be protected: %w", p, st_open.error()));
  }
  const std::string record = recordPath(p);
  base::UniqueFd fd(::open(record.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("sandbox: record " + record, errno));
  if (!lockFd(fd.get(), LOCK_SH | LOCK_NB)) {
    return base::Fail(base::ErrnoError("sandbox: hold " + p, errno));
  }
  if (!make(p, shape)) {
    const int err = errno;
    dropRecord(fd.get(), record, p);
    // Made by someone else meanwhile; or it cannot be made, so the command cannot make it either.
    return err == EEXIST ? kindOf(p) : Kind::Missing;
  }
  // Written over what a stale record held, then cut to length (a file cut to nothing and written
  // again would be flushed to disk on close).
  const std::string text = ::lstat(p.c_str(), &st) == 0 ? recordText(p, st) : std::string();
  if (text.empty() || ::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) {
    const int err = errno;
    removeAsMade(p, shape);
    dropRecord(fd.get(), record, p);
    return base::Fail(base::ErrnoError("sandbox: record " + record, err));
  }
  lease.holds_.push_back({p, fd.release()});
  return Kind::Held;
}

void Book::Release(const Lease::Hold& h) {
  base::UniqueFd fd(h.Fd);
  if (!open() || !lockFd(fd.get(), LOCK_EX | LOCK_NB)) return;
  const std::string record = readRecord(fd.get());
  if (!recordNames(record, h.Path)) return;
  struct stat st {};
  if (::lstat(h.Path.c_str(), &st) == 0 && record == recordText(h.Path, st)) {
    if (S_ISDIR(st.st_mode)) {
      ::rmdir(h.Path.c_str());
    } else {
      ::unlink(h.Path.c_str());
    }
  }
  // The record goes too, unless a newer one has taken its name.
  struct stat held {
  }, named{};
  const std::string path = recordPath(h.Path);
  if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    ::unlink(path.c_str());
  }
}

Book::~Book() {
  if (!held_) return;
  BookLock& l = bookLock();
  std::lock_guard state(l.StateMu);
  if (--l.Depth > 0) return;
  l.Owner = {};
  l.Fd.reset(-1);
  l.Mu.unlock();
}

base::Status Book::open() {
  if (held_) return base::Ok();
  if (failed_) return base::Fail(*failed_);
  failed_ = [&]() -> std::optional<base::Error> {
    const std::string cache = base::fs::AppCacheDir();
    if (cache.empty()) return base::Error("no cache folder to keep the placeholders' records in");
    dir_ = cache + "/sandbox-holds";
    if (auto made = base::fs::MkdirAll(dir_, 0700); !made) return made.error();
    const std::string lock_path = dir_ + "/book.lock";
    BookLock& l = bookLock();
    {
      std::lock_guard state(l.StateMu);
      if (l.Depth > 0 && l.Owner == std::this_thread::get_id()) {
        ++l.Depth;
        held_ = true;
        return std::nullopt;
      }
    }
    const auto wait = std::chrono::milliseconds(book_wait_ms.load());
    const auto until = std::chrono::steady_clock::now() + wait;
    auto busy = [&] {
      return base::Error(base::Sprintf(
          "sandbox: the placeholder book %s stayed locked for %v by another command's set-up; try again",
          lock_path, base::Duration(wait)));
    };
    if (!l.Mu.try_lock_until(until)) return busy();
    base::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
      const int err = errno;
      l.Mu.unlock();
      return base::ErrnoError("lock " + lock_path, err);
    }
    // Another process's set-up holds it for a moment: tried again every few milliseconds.
    for (;;) {
      if (lockFd(fd.get(), LOCK_EX | LOCK_NB)) break;
      const int err = errno;
      if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) {
        l.Mu.unlock();
        return err == EWOULDBLOCK ? busy() : base::ErrnoError("lock " + lock_path, err);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard state(l.StateMu);
    l.Owner = std::this_thread::get_id();
    l.Depth = 1;
    l.Fd = std::move(fd);
    held_ = true;
    return std::nullopt;
  }();
  if (failed_) return base::Fail(*failed_);
  return base::Ok();
}

bool Book::make(const std::string& p, const Shape& shape) {
  if (shape.Dir) return ::mkdir(p.c_str(), 0755) == 0;
  base::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  if (!shape.Content.empty() && ::write(fd.get(), shape.Content.data(), shape.Content.size()) !=
                                    static_cast<ssize_t>(shape.Content.size())) {
    const int err = errno;
    ::unlink(p.c_str());
    errno = err;
    return false;
  }
  return true;
}

void Book::removeAsMade(const std::string& p, const Shape& shape) {
  if (shape.Dir) {
    ::rmdir(p.c_str());
  } else {
    ::unlink(p.c_str());
  }
}

void Book::dropRecord(int fd, const std::string& record, const std::string& p) {
  const std::string text = readRecord(fd);
  if (text.empty() || recordNames(text, p)) ::unlink(record.c_str());
}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    holds_ = std::move(o.holds_);
    o.holds_.clear();
  }
  return *this;
}

Lease::~Lease() { release(); }

std::vector<std::string> Lease::Paths() const {
  std::vector<std::string> out;
  out.reserve(holds_.size());
  for (const auto& h : holds_) out.push_back(h.Path);
  return out;
}

void Lease::release() {
  if (holds_.empty()) return;
  Book book;
  for (const auto& h : holds_) book.Release(h);
  holds_.clear();
}

void TestingSetBookWait(std::chrono::milliseconds wait) { book_wait_ms.store(wait.count()); }

}  // namespace penlark::sandbox
