// The chat's pickers and views: their slash words, the numbered menu row they share, and the
// replay of the active history after the open session changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/chat/chat.h"

namespace penlark::cli {

// Registers the pickers' and views' slash words (/resume, /rewind, /model,
// /theme, /memory, /forget) in the chat's table;
// runs once.
void RegisterPanels();

// The words of a command line, split at blanks (spaces, tabs, line breaks).
std::vector<std::string> CommandWords(std::string_view line);

}  // namespace penlark::cli
