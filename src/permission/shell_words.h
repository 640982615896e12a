// Shell-line helpers shared by the policy and the read-only classifier (internal).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace penlark::permission::internal {

// Surrounding white space removed (ASCII and the Unicode spaces).
std::string_view TrimSpace(std::string_view s);

// Splits at runs of white space (ASCII and Unicode spaces); quotes are not interpreted.
std::vector<std::string_view> Fields(std::string_view s);

// The simple commands of a command line, split at ";", "&&", "||", "|", "&" and line breaks
// (quotes are not interpreted, so a separator inside quotes splits too: the result may hold
// more pieces than the shell sees, never fewer). Pieces are trimmed; empty ones are dropped.
std::vector<std::string> SplitSimpleCommands(std::string_view line);

// The command with its program reduced to the bare name: leading backslashes and any
// directory part removed ("/bin/rm -rf x" and "\rm -rf x" give "rm -rf x").
std::string BareProgram(std::string_view command);

// Words as the shell would pass them: blanks separate words, single and double quotes and
// backslashes are removed. Nullopt when the line cannot be read safely this way (unbalanced
// quotes, ANSI-C or locale quoting, brace expansion).
std::optional<std::vector<std::string>> ShellWords(std::string_view line);

}  // namespace penlark::permission::internal
