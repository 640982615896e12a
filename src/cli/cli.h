// The command line: dispatch of sub-commands and flags.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace penlark::cli {

// Runs penlark with the arguments after the program name; returns the process exit code.
int Run(std::span<const std::string> args, std::string_view version);

// The web server on loopback over one assembled session, until an interrupt (SIGINT, SIGTERM);
// args are those after "serve". 0 after an interrupt, 1 on an assembly, load or listen failure,
// 2 on a flag problem.
int runServe(std::span<const std::string> args);

}  // namespace penlark::cli
