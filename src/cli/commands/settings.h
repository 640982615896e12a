// The chat's /language and /auto-plan commands: settings written to a configuration file and
// applied to the running chat at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/chat/chat.h"

namespace penlark::cli {

// /language [auto|en|zh]: lists the languages, or writes the setting and switches the catalogue.
void RunLanguageSubcommand(ChatTUI& chat, std::string_view line);
// "en", "zh", or empty (automatic) for a typed word; an error for any other word.
base::Result<std::string> NormalizeLanguageArg(std::string_view arg);
// The three language rows with the current setting marked.
std::string DescribeLanguages(std::string_view current, std::string_view resolved);
// After the automatic setting was written to `written`: empties the user file's language, unless
// `written` is the user file, so the user file does not override the project's setting.
base::Status ClearUserLanguageOverride(const std::string& written);
// Whether two paths name the same file (absolute, cleaned).
bool SameConfigPath(const std::string& a, const std::string& b);

// /auto-plan [off|on]: reports the setting, or writes it and applies it to the session.
void RunAutoPlanCommand(ChatTUI& chat, std::string_view line);
// "on" for a stored "on" or "ask" (any case, white space ignored), else "off".
std::string CliAutoPlanMode(std::string_view stored);

}  // namespace penlark::cli
