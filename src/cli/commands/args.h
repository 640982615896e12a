// Argument splitting for slash commands and the grammar of "mcp add", shared by the chat's /mcp
// command and the command line's mcp sub-command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace penlark::cli {

// Splits text into words at spaces and tabs. Double or single quotes group text (an empty pair
// gives an empty word; an unclosed quote runs to the end); there is no escape character, and
// quoted and unquoted pieces next to each other form one word. An invalid UTF-8 byte becomes
// U+FFFD.
std::vector<std::string> TokenizeArgs(std::string_view text);

// Parses the words after "add": NAME [--http URL|--streamable-http URL|--sse URL] [--env K=V]...
// [--header K=V]... [COMMAND ARGS...]. Fills Name, Type, Command, Args, Env, Url and Headers.
base::Result<config::PluginEntry> ParseMCPAdd(const std::vector<std::string>& words);

}  // namespace penlark::cli
