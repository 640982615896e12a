// Input and output of the targets: a body handed out in given pieces, read through a function
// (PieceSource) or through a pipe that a task of its own fills (PipeFeed), a pipe's other end
// drained into a string (PipeDrain), and a scratch folder for files (ScratchDir).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace penlark::fuzz {

// Hands out the pieces in order, each over as many reads as the reader's buffer needs.
inline std::function<base::Result<size_t>(char*, size_t)> PieceSource(std::vector<std::string_view> pieces) {
  return [pieces = std::move(pieces), i = size_t{0}, off = size_t{0}](char* buf,
                                                                      size_t n) mutable -> base::Result<size_t> {
    if (i == pieces.size()) return size_t{0};
    size_t k = std::min(n, pieces[i].size() - off);
    std::memcpy(buf, pieces[i].data() + off, k);
    off += k;
    if (off == pieces[i].size()) {
      ++i;
      off = 0;
    }
    return k;
  };
}

inline void writeAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader has gone
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A folder for the files of a target, one per process (in memory where the machine has /dev/shm),
// removed when the process ends.
inline const std::string& ScratchDir() {
  // Never destroyed, so the removal at exit still has the name.
  static const std::string& dir = *[] {
    auto* made = new std::string(std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                 "/penlark-fuzz-XXXXXX");
    if (::mkdtemp(made->data()) == nullptr) __builtin_trap();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return made;
  }();
  return dir;
}

// A pipe whose write end a task fills with the pieces, one write each, and then closes. The
// pieces must outlive the feed. A reader that stops early does not block it: the read end is
// closed before the task is joined, and a broken pipe is ignored.
class PipeFeed {
 public:
  explicit PipeFeed(std::vector<std::string_view> pieces) {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) __builtin_trap();
    read_fd_ = fds[0];
    writer_ = std::thread([w = fds[1], pieces = std::move(pieces)] {
      for (auto p : pieces) writeAllTo(w, p);
      ::close(w);
    });
  }
  ~PipeFeed() {
    ::close(read_fd_);
    writer_.join();
  }
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;

  int ReadFd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::thread writer_;
};

// A pipe whose read end a task drains into Text() until the write end is closed (CloseWrite).
class PipeDrain {
 public:
  PipeDrain() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) __builtin_trap();
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~PipeDrain() {
    CloseWrite();
    ::close(read_fd_);
  }
  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;

  int WriteFd() const { return write_fd_; }
  // Closes the write end and waits until everything written has been read.
  void CloseWrite() {
    if (write_fd_ < 0) return;
    ::close(write_fd_);
    write_fd_ = -1;
    reader_.join();
  }
  // What was read; complete after CloseWrite.
  const std::string& Text() const { return text_; }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string text_;
  std::thread reader_;
};

}  // namespace penlark::fuzz
