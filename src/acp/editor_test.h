// Test helper: a pipe pair standing for the editor. The test writes the connection's input and
// reads its output line by line, never waiting longer than a bound.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace penlark::acp::testing {

// The next line read from fd (buf keeps what was read past it): "<closed>" at the end of the
// input, "<timeout>" when no whole line came within the bound.
inline std::string ReadLineWithin(int fd, std::string& buf, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string l = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return l;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "<timeout>";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char b[65536];
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) return "<closed>";
    buf.append(b, static_cast<size_t>(n));
  }
}

struct Editor {
  int In[2] = {-1, -1};   // the connection reads In[0]
  int Out[2] = {-1, -1};  // the connection writes Out[1]
  std::string Buf;

  Editor() {
    EXPECT_EQ(::pipe2(In, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(Out, O_CLOEXEC), 0);
  }
  ~Editor() {
    for (int fd : {In[0], In[1], Out[0], Out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  void Send(const std::string& line) const {
    const std::string s = line + "\n";
    ASSERT_EQ(::write(In[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void CloseInput() {
    if (In[1] >= 0) ::close(In[1]);
    In[1] = -1;
  }
  // The next output line; "<closed>" at the end of the output, "<timeout>" past the bound.
  std::string NextLine(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    return ReadLineWithin(Out[0], Buf, bound);
  }
};

}  // namespace penlark::acp::testing
