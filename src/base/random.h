// Unpredictable bytes from the kernel's random source, for secrets and identifiers.
#pragma once

#include <span>

#include "base/error.h"

namespace penlark::base {

// Fills out from getrandom(2), waiting for the source to be ready; fails only when the kernel
// has no such source.
Status RandomBytes(std::span<unsigned char> out);

}  // namespace penlark::base
