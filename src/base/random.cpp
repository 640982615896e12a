#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace penlark::base {

Status RandomBytes(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    // Requests of up to 256 bytes are never cut short; longer ones may be, and a signal may
    // interrupt the wait for the source.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("getrandom", errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace penlark::base
