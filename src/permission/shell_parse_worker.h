// The parse worker (internal to the permission module): a line whose parse may run away is read
// in a child process, the program itself started again in worker mode, so that the parse can be
// stopped for good at its time bound or when the caller gives up.
//
// The worker knows the parsed form of a line (shell_line.h), not the parser: the parser hands it
// the function that reads a line when the program starts (ServeIfWorker), and asks it to read a
// line elsewhere (ParseInWorker).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "permission/shell_line.h"

namespace penlark::permission::internal {

// Reads one line in the process it is called in.
using LineParser = Line (*)(std::string_view line, std::string_view home, const ParseLimits& limits);

// In a process started as a parse worker: names the process "penlark-parse", serves parses with
// `parse` on standard input and output until the input ends, and exits without returning. In any
// other process it returns at once. Called before the program's own start, so that a worker runs
// nothing else of the program.
void ServeIfWorker(LineParser parse);

// Reads a line in a worker. A parse not done within limits.HardMicros is given up (TooComplex),
// one whose context ends first too (Canceled); either way the worker is killed. A worker that
// cannot be started or fails leaves the line not understood.
Line ParseInWorker(const base::Context& ctx, std::string_view line, std::string_view home,
                   const ParseLimits& limits);

// How many parses this process has given up, for tests that must tell a decision made on the
// time bound from one made on the line.
uint64_t AbandonedParses();

// The wire form of a parsed line between the worker and the program.
std::string EncodeLine(const Line& line);
bool DecodeLine(std::string_view bytes, Line& out);

}  // namespace penlark::permission::internal
