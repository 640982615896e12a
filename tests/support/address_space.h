// Bounding a test child's memory, so that code which could allocate without end fails fast
// instead of exhausting a shared machine.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace penlark::testsupport {

// Caps the calling process's address space at what it maps now plus `extra` bytes. Meant for
// the child of a death test (EXPECT_EXIT): an allocation past the cap fails and the child dies
// instead of growing. Works under AddressSanitizer, whose shadow memory is mapped already.
inline bool LimitAddressSpace(size_t extra) {
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kib;
      break;
    }
    status.ignore(1 << 16, '\n');
  }
  if (kib == 0) return false;
  struct rlimit lim {};
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(kib) * 1024 + extra;
  return ::setrlimit(RLIMIT_AS, &lim) == 0;
}

}  // namespace penlark::testsupport
