// Text views of the chat's commands, each committed as one transcript entry: the command help,
// the active hooks with the project's trust, and the output styles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/chat/chat.h"
#include "command/command.h"
#include "hook/hook.h"
#include "outputstyle/outputstyle.h"
#include "plugin/plugin.h"
#include "skill/skill.h"

namespace penlark::cli {

// The built-in commands the help lists, descriptions in the active language. (CompItem, the
// completion row, comes with the chat header.)
std::vector<CompItem> BuiltinHelpItems();
// Appends one section: its title, at most limit rows (every row when limit <= 0), and the
// overflow line for the rows left out. width <= 0 lays the rows out for 80 columns.
void WriteHelpItems(std::string& out, int width, std::string_view title, const std::vector<CompItem>& items,
                    int limit);
// The help view: built-in commands, then custom commands, skills and MCP prompts (8 rows each).
std::string RenderHelp(int width, const std::vector<command::Command>& commands,
                       const std::vector<skill::Skill>& skills, const std::vector<plugin::Prompt>& prompts);
// /help: the view of the chat's commands, skills and MCP prompts.
void ShowHelp(ChatTUI& chat);

// The hooks view: one row per hook (event, scope, matcher, command) and the trust hint: of the
// session (trusted), or, trusted_since, of a trust given after it began, which the next session
// takes.
std::string RenderHooks(int width, const std::vector<hook::ResolvedHook>& hooks, bool trusted,
                        bool project_has_hooks, bool trusted_since = false);

// The output-style list with the active style (matched without regard to case) tagged.
std::string RenderOutputStyles(int width, const std::vector<outputstyle::OutputStyle>& styles,
                               std::string_view active);
// /output-styles: the list, or the "none" notice.
void ShowOutputStyles(ChatTUI& chat);
// /hooks with its whole line: the hooks view ("", "list", "ls") or trusting the project's hooks
// ("trust"); anything else is a notice naming the two forms.
void RunHooksSubcommand(ChatTUI& chat, std::string_view line);

}  // namespace penlark::cli
