// Shared by the web server's tests: a bare TCP connection to a loopback port, for requests no HTTP
// client would send (a head in pieces, two Host headers, a body without a length) and for peers
// that stall.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace penlark::serve::testing {

class RawConn {
 public:
  explicit RawConn(int port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_.get() >= 0 && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  bool Ok() const { return ok_; }
  int Fd() const { return fd_.get(); }
  void Close() { fd_.reset(-1); }

  bool Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until what came holds needle, the peer closes or bound passes; everything read so far.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (got_.find(needle) == std::string::npos && !closed_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }

  // Whether the peer closed the connection within bound (reading what it sent before).
  bool ClosedWithin(std::chrono::milliseconds bound) {
    ReadUntil(std::string_view("\0never\0", 7), bound);
    return closed_;
  }

  // What was read so far, and forgetting it.
  std::string Take() { return std::exchange(got_, {}); }

 private:
  base::UniqueFd fd_;
  bool ok_ = false;
  bool closed_ = false;
  std::string got_;
};

}  // namespace penlark::serve::testing
