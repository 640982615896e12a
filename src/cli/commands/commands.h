// The chat's slash commands: the dispatcher (the command word, the echo, the MCP prompt words and
// the fallbacks to custom commands and skills) and the words this library registers in the
// chat's table: /new, /compact, /remember, /todo, /exit, /quit, /mcp, /effort, /language,
// /auto-plan, /tree, /branch, /switch.
#pragma once

#include <string>
#include <string_view>

#include "cli/chat/chat.h"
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
void RunMCPSubcommand(ChatTUI& chat, std::string_view line);

// The branch commands on the whole line, and the tree.
void ShowBranchTree(ChatTUI& chat);
void RunBranchCommand(ChatTUI& chat, std::string_view line);
void RunSwitchCommand(ChatTUI& chat, std::string_view line);
// The branch tree text with its header, connectors, ids and counts coloured (when colour is on).
std::string RenderBranchTree(std::string_view text);
std::string RenderBranchTreeLine(std::string_view line);

}  // namespace penlark::cli
