#include "base/fdreader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/eintr.h"
#include "base/format.h"

namespace penlark::base {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Past this size the buffer lives in its own mapping, which grows by remapping its pages
// rather than copying them: a 32 MiB line never exists twice in memory.
constexpr size_t kMappedFrom = 1 << 20;

}  // namespace

// A byte buffer that grows without copying once it is large. Its storage can be handed over.
class FdReader::Buffer {
 public:
  Buffer() = default;
  ~Buffer() { release(data_, cap_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* Data() { return data_; }
  const char* Data() const { return data_; }
  size_t Size() const { return size_; }
  size_t Free() const { return cap_ - size_; }
  void SetSize(size_t n) { size_ = n; }

  // Room for at least n more bytes.
  void Reserve(size_t n) {
    if (Free() >= n) return;
    const size_t want = std::max(size_ + n, cap_ + cap_ / 2);
    if (want < kMappedFrom) {
      char* p = static_cast<char*>(std::realloc(data_, want));
      if (p == nullptr) throw std::bad_alloc();
      data_ = p;
      cap_ = want;
      return;
    }
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t mapped = (want + page - 1) / page * page;
    if (cap_ >= kMappedFrom) {
      void* p = ::mremap(data_, cap_, mapped, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw std::bad_alloc();
      data_ = static_cast<char*>(p);
    } else {
      void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      if (size_ > 0) std::memcpy(p, data_, size_);
      std::free(data_);
      data_ = static_cast<char*>(p);
    }
    cap_ = mapped;
  }

  // Drops the first n bytes.
  void Consume(size_t n) {
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
  }

  // Hands the storage (its first size bytes meaningful) to a shared owner and keeps the bytes
  // from `from` on, copied into fresh storage.
  std::shared_ptr<const char> TakeUpTo(size_t from) {
    char* old = data_;
    const size_t old_cap = cap_;
    const size_t rest = size_ - from;
    data_ = nullptr;
    cap_ = 0;
    size_ = 0;
    if (rest > 0) {
      Reserve(std::max(rest, kReadChunk));
      std::memcpy(data_, old + from, rest);
      size_ = rest;
    }
    return std::shared_ptr<const char>(old, [old_cap](const char* p) { release(const_cast<char*>(p), old_cap); });
  }

 private:
  static void release(char* p, size_t cap) {
    if (p == nullptr) return;
    if (cap >= kMappedFrom) {
      ::munmap(p, cap);
    } else {
      std::free(p);
    }
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

FdReader::FdReader(int fd, Context ctx) : fd_(fd), ctx_(std::move(ctx)), buf_(std::make_unique<Buffer>()) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_[0] = wake_[1] = -1;
    return;
  }
  const int w = wake_[1];
  done_ = ctx_.OnDone([w] {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(w, &c, 1);
  });
}

FdReader::~FdReader() {
  done_.Release();  // the callback may no longer touch the pipe
  for (int& d : wake_) {
    if (d >= 0) ::close(d);
  }
}

Status FdReader::fill() {
  if (auto err = ctx_.Err()) return Fail(*err);
  if (wake_[0] >= 0) {
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wake_[0], .events = POLLIN, .revents = 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ErrnoError("poll", errno));
      break;
    }
    if ((fds[1].revents & POLLIN) != 0 || ctx_.Done()) {
      if (auto err = ctx_.Err()) return Fail(*err);
    }
  }
  Buffer& b = *buf_;
  if (pos_ > 0 && pos_ == b.Size()) {
    b.SetSize(0);
    pos_ = 0;
  } else if (pos_ > kReadChunk && pos_ * 2 > b.Size()) {
    b.Consume(pos_);
    pos_ = 0;
  }
  b.Reserve(kReadChunk);
  // A long line is read in reads as large as the room the buffer already has.
  const size_t room = b.Free();
  const size_t old = b.Size();
  const ssize_t n = internal::RetryEintr([&] { return ::read(fd_, b.Data() + old, room); });
  const int read_errno = errno;
  if (n > 0) b.SetSize(old + static_cast<size_t>(n));
  if (n < 0) {
    if (read_errno == EAGAIN || read_errno == EWOULDBLOCK) return {};
    return Fail(ErrnoError("read", read_errno));
  }
  if (n == 0) return Fail(ErrEOF);
  return {};
}

Result<size_t> FdReader::findLine(size_t max_bytes, bool* eof_line) {
  *eof_line = false;
  size_t scanned = pos_;
  for (;;) {
    const Buffer& b = *buf_;
    const void* nl = b.Size() > scanned ? std::memchr(b.Data() + scanned, '\n', b.Size() - scanned) : nullptr;
    if (nl != nullptr) {
      const auto end = static_cast<size_t>(static_cast<const char*>(nl) - b.Data());
      if (end - pos_ > max_bytes) return Fail(Sprintf("line exceeds %d bytes", max_bytes));
      return end;
    }
    if (b.Size() - pos_ > max_bytes) return Fail(Sprintf("line exceeds %d bytes", max_bytes));
    const size_t kept = b.Size() - pos_;
    if (auto st = fill(); !st) {
      if (st.error().Is(ErrEOF) && buf_->Size() > pos_) {
        *eof_line = true;
        return buf_->Size();
      }
      return Fail(st.error());
    }
    scanned = pos_ + kept;  // fill may have moved the unread bytes to the front
  }
}

Result<std::string> FdReader::ReadLine(size_t max_bytes) {
  bool eof_line = false;
  PL_ASSIGN_OR_RETURN(size_t end, findLine(max_bytes, &eof_line));
  std::string line(buf_->Data() + pos_, end - pos_);
  pos_ = eof_line ? end : end + 1;
  return line;
}

Result<SharedLine> FdReader::ReadSharedLine(size_t max_bytes) {
  bool eof_line = false;
  PL_ASSIGN_OR_RETURN(size_t end, findLine(max_bytes, &eof_line));
  const size_t next = eof_line ? end : end + 1;
  const size_t len = end - pos_;
  if (len < kReadChunk) {
    // A short line: one small copy, the buffer stays.
    auto copy = std::shared_ptr<char>(new char[len], std::default_delete<char[]>());
    std::memcpy(copy.get(), buf_->Data() + pos_, len);
    pos_ = next;
    return SharedLine(std::move(copy), len);
  }
  // A long line: move it to the front of its buffer (in place) and hand the buffer over.
  if (pos_ > 0) {
    buf_->Consume(pos_);
    end -= pos_;
    pos_ = 0;
  }
  const size_t from = eof_line ? end : end + 1;
  auto owner = buf_->TakeUpTo(from);
  pos_ = 0;
  return SharedLine(std::move(owner), end);
}

Result<std::string> FdReader::ReadFull(size_t n) {
  std::string out;
  out.reserve(std::min(n, size_t{1} << 20));
  while (out.size() < n) {
    if (pos_ < buf_->Size()) {
      const size_t take = std::min(n - out.size(), buf_->Size() - pos_);
      out.append(buf_->Data() + pos_, take);
      pos_ += take;
      continue;
    }
    if (auto st = fill(); !st) {
      if (st.error().Is(ErrEOF) && !out.empty()) return Fail(ErrUnexpectedEOF);
      return Fail(st.error());
    }
  }
  return out;
}

}  // namespace penlark::base
