// Helpers of tool-call execution that callers and tests use directly. The executor itself is a
// private part of Agent (tool_exec.cpp).
#pragma once

#include <string>
#include <string_view>

#include "tool/output.h"

namespace penlark::agent {

// The shortening of tool output lives with the tool contract, so tools can bound what they keep
// in the same form.
using tool::Shortened;
using tool::ShortenOutput;

}  // namespace penlark::agent
