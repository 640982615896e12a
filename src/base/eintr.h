// Internal to base: the retry loop around system calls that a signal may interrupt.
#pragma once

#include <cerrno>

namespace penlark::base::internal {

// Calls f until it returns something other than -1 with errno EINTR, and returns that.
template <class F>
auto RetryEintr(F f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

}  // namespace penlark::base::internal
