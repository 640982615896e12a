// The small sub-commands that edit or report configuration without a session: "config
// auto-plan", "mcp" (list, add, remove) and "codegraph" (status, install). They print plain text.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace penlark::cli {

// Each takes the arguments after its words and returns the exit status: 0 done, 1 a load,
// validation, write or install failure, 2 a usage problem.
int configCommand(std::span<const std::string> args);
int configAutoPlanCommand(std::span<const std::string> args);
int mcpCommand(std::span<const std::string> args);
int mcpList();
int mcpAddCLI(std::span<const std::string> args);
int mcpRemoveCLI(std::span<const std::string> args);
int codegraphCommand(std::span<const std::string> args);
int codegraphStatus();
int codegraphInstall();

// The help texts of "mcp" and "codegraph".
extern const std::string_view kMCPUsage;
extern const std::string_view kCodegraphUsage;

}  // namespace penlark::cli
