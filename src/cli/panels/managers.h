// The managers' slash words: /skills and /skill open the skill manager or run a sub-command.
//
// /mcp belongs to the commands' dispatcher, which reaches the MCP manager through
// OpenMCPManager (cli/panels/mcp_manager.h).
#pragma once

namespace penlark::cli {

// Registers /skills and /skill in the chat's table; runs once.
void RegisterManagers();

}  // namespace penlark::cli
