// The parse worker (internal to the permission module): a line whose parse may run away is read
// in a child process, the program itself started again in worker mode, so that the parse can be
// stopped for good at its time bound or when the caller gives up.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "permission/shell_parse.h"

namespace penlark::permission::internal {

// Reads a line in this process with the parser's own budget only (shell_parse.cpp).
Line ParseHere(std::string_view line, std::string_view home, const ParseLimits& limits);

// Reads a line in a worker. A parse not done within limits.HardMicros is given up (TooComplex),
// one whose context ends first too (Canceled); either way the worker is killed. A worker that
// cannot be started or fails leaves the line not understood.
Line ParseInWorker(const base::Context& ctx, std::string_view line, std::string_view home,
                   const ParseLimits& limits);

// The wire form of a parsed line between the worker and the program.
std::string EncodeLine(const Line& line);
bool DecodeLine(std::string_view bytes, Line& out);

}  // namespace penlark::permission::internal
