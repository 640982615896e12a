#include "base/fdreader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/eintr.h"
#include "base/format.h"

namespace penlark::base {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

FdReader::FdReader(int fd, Context ctx) : fd_(fd), ctx_(std::move(ctx)) {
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
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > kReadChunk && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  const ssize_t n = internal::RetryEintr([&] { return ::read(fd_, buf_.data() + old, kReadChunk); });
  const int read_errno = errno;
  buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
  if (n < 0) {
    if (read_errno == EAGAIN || read_errno == EWOULDBLOCK) return {};
    return Fail(ErrnoError("read", read_errno));
  }
  if (n == 0) return Fail(ErrEOF);
  return {};
}

Result<std::string> FdReader::ReadLine(size_t max_bytes) {
  size_t scanned = pos_;
  for (;;) {
    const void* nl = std::memchr(buf_.data() + scanned, '\n', buf_.size() - scanned);
    if (nl != nullptr) {
      const auto end = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      if (end - pos_ > max_bytes) return Fail(Sprintf("line exceeds %d bytes", max_bytes));
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = end + 1;
      return line;
    }
    if (buf_.size() - pos_ > max_bytes) return Fail(Sprintf("line exceeds %d bytes", max_bytes));
    const size_t kept = buf_.size() - pos_;
    if (auto st = fill(); !st) {
      if (st.error().Is(ErrEOF) && buf_.size() > pos_) {
        std::string line = buf_.substr(pos_);
        pos_ = buf_.size();
        return line;
      }
      return Fail(st.error());
    }
    scanned = pos_ + kept;  // fill may have moved the unread bytes to the front
  }
}

Result<std::string> FdReader::ReadFull(size_t n) {
  std::string out;
  out.reserve(std::min(n, size_t{1} << 20));
  while (out.size() < n) {
    if (pos_ < buf_.size()) {
      const size_t take = std::min(n - out.size(), buf_.size() - pos_);
      out.append(buf_, pos_, take);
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
