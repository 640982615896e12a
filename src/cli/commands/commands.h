// The chat's slash commands: the dispatcher (the command word, the echo, the MCP prompt words and
// the fallbacks to custom commands and skills) and the words this library registers in the
// chat's table: /new, /compact, /remember, /todo, /exit, /quit, /mcp, /effort, /language,
// /auto-plan, /tree, /branch, /switch, /help, /rag, /output-styles, /verbose; and the git status
// fetch behind the status line's tag.
//
// The MCP manager and the status report of "/mcp", "/mcp list", "/mcp show NAME" and
// "/mcp tools NAME" belong to the panels library, which registers them in the chat's table under
// the phrases "/mcp open", "/mcp list", "/mcp show" and "/mcp tools" (a typed word never holds a
// space, so no line reaches them directly); each handler gets the server name (or nothing).
// Until a phrase is registered its form shows the "unavailable" notice.
#pragma once

#include <string>
#include <string_view>

#include "cli/chat/chat.h"
#include "cli/commands/effort.h"
#include "tui/cmd.h"

namespace penlark::cli {

// Registers this library's words and installs RunSlashCommand as the chat's dispatcher. Safe to
// call more than once.
void RegisterCommands();

// Handles one submitted "/" line: the word up to the first space picks the handler; words that
// begin with "/mcp__" are MCP prompts; other words fall back to a custom command, then a skill,
// then the unknown-command notice. Returns the command to schedule (often none).
tui::Cmd RunSlashCommand(ChatTUI& chat, std::string_view line);

// The command word of a slash line: the text before the first space, trimmed.
std::string SlashCommandWord(std::string_view line);

// Whether the dispatcher echoes a line with this command word before acting.
bool SlashEchoes(std::string_view word);

// Commits "  › " and the trimmed line (faint when colour is on); an empty line commits nothing.
void EchoLocalCommand(ChatTUI& chat, std::string_view line);

// The in-chat /mcp command on the whole line.
// The phrases under which the panels library registers the /mcp forms it shows.
inline constexpr std::string_view kMCPOpenPhrase = "/mcp open";
inline constexpr std::string_view kMCPListPhrase = "/mcp list";
inline constexpr std::string_view kMCPShowPhrase = "/mcp show";
inline constexpr std::string_view kMCPToolsPhrase = "/mcp tools";

// /verbose: keeps (or stops keeping) the whole thinking text, with its notice.
void ToggleVerboseReasoning(ChatTUI& chat);

tui::Cmd RunMCPSubcommand(ChatTUI& chat, std::string_view line);

// The branch commands on the whole line, and the tree.
void ShowBranchTree(ChatTUI& chat);
void RunBranchCommand(ChatTUI& chat, std::string_view line);
void RunSwitchCommand(ChatTUI& chat, std::string_view line);
// The branch tree text with its header, connectors, ids and counts coloured (when colour is on).
std::string RenderBranchTree(std::string_view text);
std::string RenderBranchTreeLine(std::string_view line);

}  // namespace penlark::cli
