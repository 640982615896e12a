// Resident-memory readings for benchmarks that report how much a read costs in memory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/fs.h"

namespace penlark::bench {

// A /proc/self/status value in kB ("VmRSS", "VmHWM").
inline double StatusKB(std::string_view key) {
  auto text = base::fs::ReadFile("/proc/self/status");
  if (!text) return 0;
  const size_t at = text->find(std::string(key) + ":");
  if (at == std::string::npos) return 0;
  return std::strtod(text->c_str() + at + key.size() + 1, nullptr);
}

// Starts a new peak of the resident size (VmHWM) at the current size.
inline void ResetPeak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, "5", 1);
  ::close(fd);
}

// Writes data into fd on a thread of its own and closes fd at the end (or when the reader has gone).
inline std::thread FeedAndClose(int fd, std::string_view data) {
  return std::thread([fd, data] {
    std::string_view rest = data;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  });
}

}  // namespace penlark::bench
