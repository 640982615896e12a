// Views and run-time settings of the chat: /model (list, or switch the session to another model
// in the background), /theme (colour mode and accent style, saved to the user file), /memory (the loaded
// documents and saved memories) and /forget.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/chat/chat.h"
#include "memory/memory.h"

namespace penlark::cli {

// "provider/model" for every model of every provider entry whose key variable is set, in the
// configuration's order, the configuration of "." read under the session's trust decision;
// nothing when it does not load.
std::vector<std::string> ModelRefs(bool project_trusted);
// The model list with the current reference tagged active, at width (80 when <= 0).
std::string RenderModels(int width, const std::vector<std::string>& refs, std::string_view current);
// /model with its whole line: no argument lists; a reference switches through the chat's
// rebuild function on a command, the chat stays usable until its ModelSwitchMsg arrives.
tui::Cmd RunModelSubcommand(ChatTUI& chat, std::string_view line);
// The /model argument rows of the completion popup for the input text v: the references of
// ModelRefs matching the word being typed, current tagged; declined (Handled false) unless v's
// first word is "/model" followed by a blank. The configuration is read only for such a line.
CompletionResult ModelArgItems(std::string_view v, std::string_view current, bool project_trusted);

// /theme with its whole line: lists the themes, or switches the mode (auto, dark, light) or the
// accent style, restyles the running chat and saves the choice to the user configuration file.
void RunThemeSubcommand(ChatTUI& chat, std::string_view line);
// Saves the theme word to the user configuration's [ui] table; a failure is a warn record.
void PersistTheme(std::string_view word);

// The memory view at width (80 when <= 0): documents, saved memories, where they are stored, the
// hint.
std::string RenderMemory(int width, const memory::Set& set);
// /memory: the view as one transcript entry, or the "none" notice.
void ShowMemory(ChatTUI& chat);
// /forget with the text after the word: deletes that saved memory.
void ForgetMemory(ChatTUI& chat, std::string_view name);

}  // namespace penlark::cli
