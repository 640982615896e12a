// The MCP manager: a panel of the chat listing every tool server the session knows (connected,
// failed, configured but not started, the built-in code-intelligence server), one server's detail
// with its numbered actions (connect, disable, remove, connection mode, edit the configuration,
// authenticate, clear stored authentication), and the views of each stage.
//
// Servers an untrusted project defines are listed as ignored and never started from here: the
// rows come from the configuration as the session may use it (config::LoadTrusted under the
// session's trust decision, never a second reading of the trust file). Every change
// edits exactly one file: the one that defines the entry (loaded for editing, changed, saved back);
// a file that does not parse is never overwritten.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/chat/chat.h"
#include "config/config.h"
#include "plugin/plugin.h"
#include "tui/cmd.h"

namespace penlark::cli {

// One server row of the manager.
struct MCPServerView {
  std::string Name;
  std::string Transport;
  // "connected", "failed", "disabled", "initializing", "deferred", or "ignored" (an untrusted
  // project's server, held back).
  std::string Status;
  bool BuiltIn = false;
  bool Configured = false;
  bool AutoStart = false;
  std::string Tier;
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
  std::vector<std::string> EnvKeys;  // names only, sorted
  int Tools = 0, Prompts = 0, Resources = 0;
  std::string Error;
  std::vector<plugin::ToolInfo> ToolList;
  std::string AuthStatus, AuthURL;
  bool AuthConfigured = false;
};

struct MCPSnapshot {
  std::vector<MCPServerView> Servers;
  std::string ConfigPath;
  std::string Err;  // the configuration's load error, empty when it loaded
};

enum class MCPStage { List, Detail, Tools, Logs, Mode, ConfirmRemove, ConfirmClearAuth };

struct MCPModeOption {
  std::string_view Value, Label, Description;
};
// lazy, background, eager, in that order.
const std::vector<MCPModeOption>& MCPModeOptions();

// The manager's record: the stage, the rows and the cursors.
struct MCPManager {
  MCPStage Stage = MCPStage::List;
  MCPSnapshot Snapshot;
  int Sel = 0;
  std::string Name;  // the chosen server; wins over Sel while a row has it
  int Action = 0;
  int Mode = 0;
  int Confirm = 0;  // 0 the confirming row, 1 "Cancel"

  void Clamp();
  void SelectName(std::string_view name);
  const MCPServerView* SelectedServer() const;
};

// ---- snapshot ----

// The configuration file the list names and "Edit config" opens.
std::string mcpConfigLocation();
// The rows: the host's connected and failed servers, then configured servers not listed yet, then
// the code-intelligence row; disabled are the servers switched off for this chat session. The
// configuration is read under the session's trust decision.
MCPSnapshot BuildMCPSnapshot(const plugin::Host* host, const std::map<std::string, bool>& disabled,
                             bool project_trusted);
MCPServerView withMCPPluginConfig(MCPServerView row, const config::PluginEntry& entry);
MCPServerView withMCPCodegraphConfig(MCPServerView row, const config::CodegraphConfig& cg);
// The first character upper-cased; "MCP" for an empty text.
std::string titleText(std::string_view text);

// ---- actions ----

enum class MCPActionKind { ViewTools, Auth, Connect, ClearAuth, Logs, Mode, Edit, Disable, Remove };
struct MCPActionItem {
  MCPActionKind Kind;
  std::string Label;
};
std::vector<MCPActionItem> mcpActionsFor(std::string_view config_path, const MCPServerView& row);
// "eager" and "background" stay, anything else is "lazy".
std::string normalizeMCPTierForCLI(std::string_view tier);
std::string mcpAuthStatus(const MCPServerView& row);
std::string mcpAuthURL(const MCPServerView& row);
bool mcpCanClearAuth(const MCPServerView& row);

// What a key asks beyond the manager's own state.
enum class MCPKeyEffect { None, Close, Action, ApplyMode, Remove, ClearAuth };
struct MCPKeyRequest {
  MCPKeyEffect What = MCPKeyEffect::None;
  MCPActionKind Action = MCPActionKind::ViewTools;  // for Action
  MCPServerView Row{};                              // for Action
  std::string ModeValue{};                          // for ApplyMode
};
// The key table of every stage (key: its text, or its name: "esc", "enter", "space", ...).
MCPKeyRequest HandleMCPManagerKey(MCPManager& m, std::string_view key);

// The file a change of the [[plugins]] entry name goes to: the TOML file that defines it (the
// project's penlark.toml, else the user's config.toml), or, for an entry only .mcp.json defines,
// the file a save of the configuration would choose. base_cfg is the tree the entry was read from.
std::string mcpEntryFile(const config::Config& base_cfg, std::string_view name);
// Sets the connection mode of name in its one file (for "codegraph": the [codegraph] section of the
// file a save would choose); the entry keeps every other field, auto_start false becomes true. The
// entry is looked up in the configuration as read under the session's trust decision.
base::Status saveMCPMode(std::string_view name, std::string_view tier, bool project_trusted);
// Sets [codegraph] enabled in the file a save of the configuration would choose.
base::Status saveCodegraphEnabled(bool enabled);

// The editor command for path: $VISUAL or $EDITOR through "sh -lc" with the path single-quoted,
// else vim, vi or nano found on PATH, else the system opener. editor is the editor's name (empty
// for the opener); opener tells the opener was chosen.
struct MCPLaunch {
  tui::ExecCommand Command;
  std::string Editor;
  bool Opener = false;
};
base::Result<MCPLaunch> mcpEditConfigLaunchCommand(std::string_view path);
// The system opener on target (one argument).
base::Result<tui::ExecCommand> mcpOpenCommand(std::string_view target);
// The opener on an authorization URL: only http and https are opened.
base::Result<tui::ExecCommand> mcpAuthOpenCommand(std::string_view url);

// ---- views ----

// The stage's text at width (0 or less: 80; at least 40), without the frame; the detail stage
// draws the action cursor clamped into its list (Clamp and the key step keep it there).
std::string RenderMCPManager(const MCPManager& m, int width);
// The footer hint of the stage.
std::string MCPManagerHint(const MCPManager& m);
std::string mcpStatusLabel(const MCPServerView& row);

// ---- the chat ----

// Opens the manager in the chat: mode "" (the list), "show" (the named server's detail) or
// "tools" (its tools). What the /mcp handler returns.
tui::Cmd OpenMCPManager(ChatTUI& chat, std::string_view mode, std::string_view name);
// Opens the manager over a record whose rows were built already (its cursors clamped).
tui::Cmd OpenMCPManagerOver(ChatTUI& chat, MCPManager m);
// Rebuilds the open manager's rows (after an MCP change in the session); nothing when closed.
void RefreshMCPManager(ChatTUI& chat);

}  // namespace penlark::cli
