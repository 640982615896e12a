// /resume: the list of the session directory's recent sessions, the picker over it, and the
// switch to a chosen session (save the open one, hand the loaded one to the Controller, replay).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/save.h"
#include "cli/chat/chat.h"

namespace penlark::cli {

// Sessions listed by /resume, its picker and its completion rows.
inline constexpr size_t kRecentSessions = 10;
// Display columns of a preview in a picker row.
inline constexpr int kPickerPreviewColumns = 60;

// What a picker key asks for.
enum class PickerKeyResult { None, Close, Apply };

struct ResumePicker {
  std::vector<agent::SessionInfo> Sessions;
  int Sel = 0;
  int Active = -1;  // the open session's entry, -1 when it is not listed
};

// The first kRecentSessions of the directory's sessions; empty when dir is empty or the listing
// fails. Reads files: run it off the update step.
std::vector<agent::SessionInfo> RecentSessions(const std::string& dir);

// "%d turns · %s", or the preview replaced by "(no user message yet)" when empty; the preview is
// made safe for the terminal. The picker label cuts the preview to 60 columns with "…".
std::string SessionSummary(const agent::SessionInfo& info);
std::string SessionPickerLabel(const agent::SessionInfo& info);

// The printed list (one notice's text, no trailing newline); current is the open session's path.
std::string SessionsListText(const std::vector<agent::SessionInfo>& sessions, const std::string& current);

// A picker on sessions, selecting the entry after the open one (the first when it is not listed).
ResumePicker NewResumePicker(std::vector<agent::SessionInfo> sessions, const std::string& current);
// Moves the selection for up/k and down/j; Esc closes, Enter applies, anything else is ignored.
PickerKeyResult ResumePickerKey(ResumePicker& p, std::string_view key);
// The picker's panel text at the terminal width.
std::string RenderResumePicker(const ResumePicker& p, int width);

// The /resume command with its whole line. The listing runs as a command; its result is applied
// on the update step.
tui::Cmd RunResumeCommand(ChatTUI& chat, std::string_view line);
// Switches the chat to info's session: refused while a turn runs or when it is already open; a
// load failure, or a failure to save the open session first, is a notice and nothing switches.
void SwitchToSession(ChatTUI& chat, const agent::SessionInfo& info);

// The /resume argument rows of the completion popup for the input text v. Declined (Handled
// false) unless v's first blank follows "/resume"; Start is one past v's last blank. Rows, one
// per recent session numbered from 1, exist only while no argument word is typed and a Controller
// exists, so typing the number reads no session file.
CompletionResult ResumeArgItems(const ChatTUI& chat, std::string_view v);

}  // namespace penlark::cli
