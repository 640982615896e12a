// Standard Base64 with padding (the RFC 4648 alphabet).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace penlark::base {

// Decodes s; a length that is not a multiple of four or a character outside the alphabet fails
// with "illegal base64 data" and what was wrong.
Result<std::string> DecodeBase64(std::string_view s);

}  // namespace penlark::base
