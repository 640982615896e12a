// The command line: dispatch of sub-commands and flags.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace penlark::cli {

// Runs penlark with the arguments after the program name; returns the process exit code.
int Run(std::span<const std::string> args, std::string_view version);

}  // namespace penlark::cli
