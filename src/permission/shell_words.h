// Shell-line helpers shared by the policy and the read-only classifier (internal).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace penlark::permission::internal {

// Surrounding white space removed (ASCII and the Unicode spaces).
std::string_view TrimSpace(std::string_view s);

// Splits at runs of white space (ASCII and Unicode spaces); quotes are not interpreted.
std::vector<std::string_view> Fields(std::string_view s);

// The simple commands of a command line, split at ";", "&&", "||", "|", "&" and line breaks, for
// a line the parser could not read (quotes are not interpreted, so a separator inside quotes
// splits too: the result may hold more pieces than the shell sees, never fewer). Pieces are
// trimmed; empty ones are dropped.
std::vector<std::string> SplitSimpleCommands(std::string_view line);

// The command with its program reduced to the bare name: leading backslashes and any
// directory part removed ("/bin/rm -rf x" and "\rm -rf x" give "rm -rf x").
std::string BareProgram(std::string_view command);

}  // namespace penlark::permission::internal
