/*
 * Builds the MCP manager panel of the chat: a snapshot of every MCP server the session has
 * connected, has seen fail or finds in configuration, a keyboard state machine over that snapshot,
 * and the actions that connect, disable, remove, re-tier or de-authenticate a server.
 * BuildMCPSnapshot merges host state with the loaded configuration into MCPServerView rows,
 * mcpActionsFor derives each row's action list, and HandleMCPManagerKey turns a key into an
 * MCPKeyRequest that MCPManagerPanel carries out. Every action that changes a server ends by
 * refreshing chat.Host, rebuilding the snapshot and re-selecting the server by name, so the cursor
 * survives the rows being replaced.
 */
#include "cli/panels/mcp_manager.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/term.h"
#include "boot/boot.h"
#include "mcpdiag/mcpdiag.h"

namespace penlark::cli {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::strings::TrimSpace(s)); }

// A notice of the manager: it carries names, addresses and errors from configuration files,
// servers and the programs it runs, made unable to drive the terminal like every other notice.
void notice(ChatTUI& chat, std::string_view text) { chat.Notice(base::SanitizeTerminal(text)); }

// ASCII-only lowering; the cast to unsigned char keeps bytes above 0x7F out of the negative range
// that std::tolower does not accept.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An empty or blank transport from the host counts as stdio, the same default withMCPPluginConfig
// applies to configured entries.
std::string transportOr(std::string_view t) {
  std::string out = trimmed(t);
  return out.empty() ? "stdio" : out;
}

// Only the built-in row counts; a row merely named codegraph without BuiltIn gets the ordinary
// "Disable for this session" label and session-only disabling.
bool isCodegraphRow(const MCPServerView& row) { return row.BuiltIn && row.Name == "codegraph"; }

// The file a save of the whole configuration would write: the project's penlark.toml when it
// exists, else the user's config.toml when it exists, else penlark.toml here.
std::string saveTarget() {
  // SourcePathForRoot gives an empty string when neither file exists, which is what makes the
  // local penlark.toml the fallback.
  std::string path = config::SourcePathForRoot(".");
  return path.empty() ? std::string("penlark.toml") : path;
}

// The configuration of "." as the session may use it: loaded, then filtered for the session's trust
// decision. raw keeps the unfiltered tree, loaded under the same decision, so that the servers held
// back can be shown.
struct LoadedConfig {
  config::Config Raw;
  config::Config Trusted;
};
base::Result<LoadedConfig> loadConfig(bool project_trusted) {
  // The trust decision is made once here and reused for the unfiltered load, so both trees agree
  // on which layers apply.
  PL_ASSIGN_OR_RETURN(config::Trusted t, config::LoadTrusted(".", project_trusted));
  // When the project is trusted, the filtered tree is the whole tree, so it is copied into Raw and
  // then moved into Trusted; brace initialisation evaluates in order, so the copy is taken before
  // the move empties it.
  if (t.ProjectTrusted) return LoadedConfig{t.Tree, std::move(t.Tree)};
  // Only an untrusted project pays for a second load, needed to list the servers it defines but
  // may not start.
  PL_ASSIGN_OR_RETURN(config::UnfilteredLoad raw, config::LoadUnfilteredWithTrust(".", t.ProjectTrusted));
  return LoadedConfig{std::move(raw.Tree), std::move(t.Tree)};
}

// Scans every entry rather than stopping at the first, so that duplicate names resolve to the last
// one, the same entry BuildMCPSnapshot keeps.
const config::PluginEntry* findEntry(const config::Config& cfg, std::string_view name) {
  const config::PluginEntry* found = nullptr;
  for (const auto& p : cfg.Plugins) {
    if (p.Name == name) found = &p;  // a later entry of the same name wins
  }
  return found;
}

}  // namespace

// The order here is the Mode cursor's index: Clamp and the Mode stage hard-code three options (0
// to 2), and digits 1 to 3 pick lazy, background and eager in that order.
const std::vector<MCPModeOption>& MCPModeOptions() {
  static const std::vector<MCPModeOption> kOptions = {
      {"lazy", "Connect when this MCP is used", "Do not pre-connect; connect automatically on first tool use."},
      {"background", "Connect in background after session starts",
       "New sessions connect automatically without blocking chat."},
      {"eager", "Connect before chat starts", "New sessions wait for this MCP before chat begins."},
  };
  return kOptions;
}

// ---- cursors ---------------------------------------------------------------------------------

void MCPManager::SelectName(std::string_view name) {
  // Looks the name up in the current snapshot; when no row has it, both Sel and Name are left as
  // they were.
  const auto& rows = Snapshot.Servers;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].Name == name) {
      Sel = static_cast<int>(i);
      Name = std::string(name);
      return;
    }
  }
}

// A chosen name wins over the numeric cursor, so a rebuilt snapshot that reorders rows still
// yields the same server; the cursor is the fallback when the name is empty or has vanished, as
// after a removal.
const MCPServerView* MCPManager::SelectedServer() const {
  const auto& rows = Snapshot.Servers;
  if (!Name.empty()) {
    for (const auto& r : rows) {
      if (r.Name == Name) return &r;
    }
  }
  if (Sel >= 0 && Sel < static_cast<int>(rows.size())) return &rows[static_cast<size_t>(Sel)];
  return nullptr;
}

void MCPManager::Clamp() {
  // Keeps every cursor in range after keys or a snapshot rebuild. With an empty list Sel stays 0
  // and SelectedServer returns null.
  const int n = static_cast<int>(Snapshot.Servers.size());
  if (Sel < 0) Sel = 0;
  if (n > 0 && Sel >= n) Sel = n - 1;
  // Re-anchors Sel on the named row after the list has changed, e.g. a server that moved from
  // index 3 to index 1 keeps its selection.
  if (!Name.empty()) SelectName(Name);
  Action = std::max(Action, 0);
  // The detail's action list bounds the cursor; a refresh may have shortened it.
  if (Stage == MCPStage::Detail) {
    if (const MCPServerView* row = SelectedServer()) {
      const int count = static_cast<int>(mcpActionsFor(Snapshot.ConfigPath, *row).size());
      // With four actions a cursor at 5 becomes 3; with no actions it becomes 0.
      Action = std::min(Action, std::max(count - 1, 0));
    }
  }
  // Confirm is a two-way toggle; any other value falls back to 0.
  Mode = std::clamp(Mode, 0, 2);
  if (Confirm != 0 && Confirm != 1) Confirm = 0;
}

// ---- snapshot --------------------------------------------------------------------------------

std::string titleText(std::string_view text) {
  // Empty text gives the fallback title; an ASCII first letter is upper-cased, so "mcp servers"
  // becomes "Mcp servers".
  if (text.empty()) return "MCP";
  const auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) {
    std::string out(text);
    out[0] = static_cast<char>(std::toupper(c));
    return out;
  }
  // A first byte that starts no valid UTF-8 sequence shows as the replacement character.
  const size_t len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  bool valid = len > 0 && text.size() >= len;
  for (size_t i = 1; valid && i < len; ++i) valid = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  if (!valid) return "\uFFFD" + std::string(text.substr(1));
  return std::string(text);
}

// Unlike saveTarget, a project .mcp.json and then the user config are tried before falling back to
// penlark.toml, so the path shown and edited can differ from the file saveTarget writes.
std::string mcpConfigLocation() {
  if (std::string p = config::SourcePathForRoot("."); !p.empty()) return p;
  std::error_code ec;
  if (std::filesystem::exists(".mcp.json", ec)) return ".mcp.json";
  if (std::string user = config::UserConfigPath(); !user.empty()) return user;
  return "penlark.toml";
}

// Overlays a configuration entry on a row. The auth diagnosis reads the row's Status and Error, so
// callers must set those before calling, as every call here does.
MCPServerView withMCPPluginConfig(MCPServerView row, const config::PluginEntry& entry) {
  row.Transport = lower(trimmed(entry.Type));
  if (row.Transport.empty()) row.Transport = "stdio";
  row.Configured = true;
  row.AutoStart = entry.ShouldAutoStart();
  row.Tier = config::ResolvedMCPTier(entry.Tier);
  row.Command = entry.Command;
  row.Args = entry.Args;
  row.URL = entry.Url;
  // AuthConfigured reflects headers, environment and URL of the entry; DiagnoseAuth then turns it
  // together with status and error into the cached AuthStatus and AuthURL used by mcpAuthStatus
  // and mcpAuthURL.
  row.AuthConfigured = mcpdiag::HasAuthConfig(entry.Headers, entry.Env, entry.Url);
  row.EnvKeys.clear();
  for (const auto& [k, v] : entry.Env) row.EnvKeys.push_back(k);  // a map: sorted already
  const auto d = mcpdiag::DiagnoseAuth(row.Transport, row.Status, row.Error, row.URL, row.AuthConfigured);
  row.AuthStatus = d.Level;
  row.AuthURL = d.Address;
  return row;
}

// The built-in server has no entry to read, so transport and auth are fixed; only enablement and
// tier come from the codegraph section.
MCPServerView withMCPCodegraphConfig(MCPServerView row, const config::CodegraphConfig& cg) {
  row.Name = "codegraph";
  row.Transport = "stdio";
  row.BuiltIn = true;
  row.Configured = true;
  row.AutoStart = cg.Enabled;
  row.Tier = config::ResolvedMCPTier(cg.Tier);
  row.AuthStatus = "none";
  return row;
}

MCPSnapshot BuildMCPSnapshot(const plugin::Host* host, const std::map<std::string, bool>& disabled,
                             bool project_trusted) {
  // Rows are appended in a fixed order: connected servers, recorded failures, configured servers
  // not yet seen, servers held back by trust, then codegraph if still absent. listed prevents any
  // later stage from repeating a name already shown.
  MCPSnapshot snap;
  snap.ConfigPath = mcpConfigLocation();
  auto loaded = loadConfig(project_trusted);
  // A load error is kept for display and the snapshot still shows the host's servers, without
  // configuration details or configured-only rows.
  if (!loaded) snap.Err = loaded.error().Message();
  const config::Config* cfg = loaded ? &loaded->Trusted : nullptr;
  std::set<std::string> listed;
  auto merge = [&](MCPServerView row) {
    if (cfg != nullptr) {
      // A plugin entry named codegraph takes precedence over the codegraph section.
      if (const auto* e = findEntry(*cfg, row.Name)) {
        row = withMCPPluginConfig(std::move(row), *e);
      } else if (row.Name == "codegraph") {
        row = withMCPCodegraphConfig(std::move(row), cfg->Codegraph);
      }
    }
    listed.insert(row.Name);
    snap.Servers.push_back(std::move(row));
  };
  if (host != nullptr) {
    for (const auto& s : host->Servers()) {
      MCPServerView row;
      row.Name = s.Name;
      row.Transport = transportOr(s.Transport);
      row.Status = "connected";
      row.BuiltIn = s.Name == "codegraph";
      row.Tools = s.Tools;
      row.Prompts = s.Prompts;
      row.Resources = s.Resources;
      row.ToolList = s.ToolList;
      merge(std::move(row));
    }
    // A server both connected and recorded as failed gives two rows.
    for (const auto& f : host->Failures()) {
      MCPServerView row;
      row.Name = f.Name;
      row.Transport = transportOr(f.Transport);
      row.Status = "failed";
      row.BuiltIn = f.Name == "codegraph";
      row.Error = f.Error;
      merge(std::move(row));
    }
  }
  // Without a configuration only host rows can be listed; returning here also keeps the later use
  // of loaded->Raw to a successful load.
  if (cfg == nullptr) return snap;
  auto off = [&](const std::string& name) {
    auto it = disabled.find(name);
    return it != disabled.end() && it->second;
  };
  for (const auto& e : cfg->Plugins) {
    // The second test skips every entry but the last of a duplicated name, matching findEntry.
    if (listed.contains(e.Name) || findEntry(*cfg, e.Name) != &e) continue;
    MCPServerView row;
    row.Name = e.Name;
    // An explicit autostart = false disables a server just like the session's disabled map; an
    // unset value does not.
    if (off(e.Name) || (e.AutoStart.has_value() && !*e.AutoStart)) {
      row.Status = "disabled";
    } else {
      const std::string tier = config::ResolvedMCPTier(e.Tier);
      // A server that starts on its own is shown as initializing; a lazy one, or any unknown tier,
      // as deferred until first use.
      row.Status = (tier == "background" || tier == "eager") ? "initializing" : "deferred";
    }
    row = withMCPPluginConfig(std::move(row), e);
    listed.insert(row.Name);
    snap.Servers.push_back(std::move(row));
  }
  // The servers an untrusted project defines are shown, held back: nothing here starts them.
  for (const auto& e : loaded->Raw.Plugins) {
    if (listed.contains(e.Name)) continue;
    MCPServerView row;
    row.Name = e.Name;
    row.Status = "ignored";
    row = withMCPPluginConfig(std::move(row), e);
    listed.insert(row.Name);
    snap.Servers.push_back(std::move(row));
  }
  if (!listed.contains("codegraph")) {
    MCPServerView row;
    // codegraph gets a row even when nothing configures or runs it, so it can always be enabled
    // from the manager.
    if (off("codegraph") || !cfg->Codegraph.Enabled) {
      row.Status = "disabled";
    } else {
      // Tiers here are resolved, so only an exact "lazy" shows as deferred; background and eager
      // both show as initializing.
      row.Status = config::ResolvedMCPTier(cfg->Codegraph.Tier) == "lazy" ? "deferred" : "initializing";
    }
    snap.Servers.push_back(withMCPCodegraphConfig(std::move(row), cfg->Codegraph));
  }
  return snap;
}

// ---- actions ---------------------------------------------------------------------------------

std::string normalizeMCPTierForCLI(std::string_view tier) {
  // Trimmed and lowered before the check, so " Eager " becomes "eager", while an unknown value
  // such as "manual" or an empty one becomes "lazy".
  std::string t = lower(trimmed(tier));
  return (t == "eager" || t == "background") ? t : "lazy";
}

std::string mcpAuthStatus(const MCPServerView& row) {
  // The value cached by withMCPPluginConfig is reused; rows that never went through it are
  // diagnosed on the spot.
  if (!row.AuthStatus.empty()) return row.AuthStatus;
  return mcpdiag::DiagnoseAuth(row.Transport, row.Status, row.Error, row.URL, row.AuthConfigured).Level;
}

std::string mcpAuthURL(const MCPServerView& row) {
  std::string url = row.AuthStatus.empty()
                        ? mcpdiag::DiagnoseAuth(row.Transport, row.Status, row.Error, row.URL, row.AuthConfigured).Address
                        : row.AuthURL;
  // The address is returned only when authentication is required, so authenticate treats any other
  // status as having no URL.
  return mcpAuthStatus(row) == "required" ? trimmed(url) : std::string();
}

bool mcpCanClearAuth(const MCPServerView& row) {
  if (!row.Configured || row.BuiltIn) return false;
  // Only configured, non-built-in servers qualify, and then only when auth is configured, a
  // diagnosis other than "none" exists, or the transport is remote.
  return row.AuthConfigured || mcpAuthStatus(row) != "none" || mcpdiag::IsRemoteTransport(row.Transport);
}

// The order of the list is the meaning of digits 1 to 9 in the Detail stage. For a deferred
// codegraph row without tools it gives "Connect now", "Change connection mode" and "Disable": no
// edit, since built-in rows have no file to edit, and no clear or remove.
std::vector<MCPActionItem> mcpActionsFor(std::string_view config_path, const MCPServerView& row) {
  std::vector<MCPActionItem> out;
  // An empty config path removes the Edit action for every row.
  const bool can_edit = !row.BuiltIn && !config_path.empty();
  if (row.Status == "ignored") {
    // Held back by the project's trust: only the file can be looked at.
    if (can_edit) out.push_back({MCPActionKind::Edit, "Edit config"});
    return out;
  }
  if (row.Tools > 0 || !row.ToolList.empty()) out.push_back({MCPActionKind::ViewTools, "View tools"});
  auto config_actions = [&] {
    if (!row.Configured) return;
    out.push_back({MCPActionKind::Mode, "Change connection mode"});
    if (can_edit) out.push_back({MCPActionKind::Edit, "Edit config"});
  };
  const std::string disable_label = isCodegraphRow(row) ? "Disable" : "Disable for this session";
  // A failed server leads with the fix: Authenticate when the diagnosis says auth is required,
  // otherwise Retry, which is the same Connect action.
  if (row.Status == "failed") {
    if (mcpAuthStatus(row) == "required") {
      out.push_back({MCPActionKind::Auth, "Authenticate"});
    } else {
      out.push_back({MCPActionKind::Connect, "Retry"});
    }
    if (mcpCanClearAuth(row)) out.push_back({MCPActionKind::ClearAuth, "Clear authentication"});
    // Logs are offered only when there is error text for the Logs stage to show.
    if (!trimmed(row.Error).empty()) out.push_back({MCPActionKind::Logs, "View logs"});
    config_actions();
    out.push_back({MCPActionKind::Disable, disable_label});
    if (!row.BuiltIn) out.push_back({MCPActionKind::Remove, "Remove server"});
    return out;
  }
  const std::string connect = row.Status == "disabled"    ? "Enable and connect"
                              : row.Status == "connected" ? "Reconnect"
                                                          : "Connect now";
  out.push_back({MCPActionKind::Connect, connect});
  config_actions();
  if (mcpCanClearAuth(row)) out.push_back({MCPActionKind::ClearAuth, "Clear authentication"});
  // A disabled server is already off, so only the connect label changes for it ("Enable and
  // connect").
  if (row.Status != "disabled") out.push_back({MCPActionKind::Disable, disable_label});
  if (!row.BuiltIn) out.push_back({MCPActionKind::Remove, "Remove server"});
  return out;
}

// ---- keys ------------------------------------------------------------------------------------

namespace {

// Leaving any stage other than Detail returns to the server's detail when a name is chosen, so
// Tools, Logs, Mode and the confirmations all step back one level; the action cursor restarts at
// the top.
void back(MCPManager& m) {
  if (m.Stage == MCPStage::Detail) {
    m.Stage = MCPStage::List;
  } else {
    m.Stage = m.Name.empty() ? MCPStage::List : MCPStage::Detail;
  }
  m.Action = 0;
}

// Maps "1" to "9" to 1 to 9; every other key, including "0", gives 0, which callers read as no
// digit.
int digit(std::string_view key) { return key.size() == 1 && key[0] >= '1' && key[0] <= '9' ? key[0] - '0' : 0; }

MCPKeyRequest stageKey(MCPManager& m, std::string_view key) {
  const bool up = key == "k" || key == "up";
  const bool down = key == "j" || key == "down";
  const int n = static_cast<int>(m.Snapshot.Servers.size());
  switch (m.Stage) {
    case MCPStage::List:
      // The cursor stops at both ends instead of wrapping; with n == 0 neither step applies.
      if (down && m.Sel < n - 1) ++m.Sel;
      if (up && m.Sel > 0) --m.Sel;
      // The chosen name follows the cursor: a server chosen earlier (details, tools, back out)
      // would otherwise pull the cursor back to its row at every key.
      if ((up || down) && m.Sel >= 0 && m.Sel < n) {
        m.Name = m.Snapshot.Servers[static_cast<size_t>(m.Sel)].Name;
      }
      if ((key == "enter" || key == "right" || key == "l") && n > 0) {
        // Guards against a stale cursor before indexing; Clamp has not run yet for this key.
        m.Sel = std::clamp(m.Sel, 0, n - 1);
        m.Name = m.Snapshot.Servers[static_cast<size_t>(m.Sel)].Name;
        m.Stage = MCPStage::Detail;
        m.Action = 0;
      }
      return {};
    case MCPStage::Detail: {
      const MCPServerView* row = m.SelectedServer();
      // The chosen server may have gone with a refresh; the stage falls back to the list rather
      // than acting on nothing.
      if (row == nullptr) {
        m.Stage = MCPStage::List;
        return {};
      }
      // Rebuilt on every key from the same function Render uses, so digit numbers and the cursor
      // match what is on screen.
      const auto actions = mcpActionsFor(m.Snapshot.ConfigPath, *row);
      const int count = static_cast<int>(actions.size());
      m.Action = std::clamp(m.Action, 0, std::max(count - 1, 0));
      if (up && m.Action > 0) --m.Action;
      if (down && m.Action < count - 1) ++m.Action;
      int run = -1;
      if (key == "enter" && count > 0) run = m.Action;
      // A digit both runs the action and moves the cursor onto it; a digit past the list, e.g. 7
      // with five actions, is ignored.
      if (const int d = digit(key); d > 0 && d <= count) run = m.Action = d - 1;
      if (run < 0) return {};
      MCPKeyRequest r;
      r.What = MCPKeyEffect::Action;
      r.Action = actions[static_cast<size_t>(run)].Kind;
      // The row is copied because the panel's handling can rebuild the snapshot, which would
      // invalidate a pointer into it.
      r.Row = *row;
      return r;
    }
    // These stages are read-only views; only the global keys in HandleMCPManagerKey act on them.
    case MCPStage::Tools:
    case MCPStage::Logs:
      return {};
    case MCPStage::Mode: {
      if (up && m.Mode > 0) --m.Mode;
      if (down && m.Mode < 2) ++m.Mode;
      int apply = -1;
      if (key == "enter") apply = m.Mode;
      if (const int d = digit(key); d > 0 && d <= 3) apply = m.Mode = d - 1;
      if (apply < 0) return {};
      MCPKeyRequest r;
      r.What = MCPKeyEffect::ApplyMode;
      r.ModeValue = std::string(MCPModeOptions()[static_cast<size_t>(apply)].Value);
      return r;
    }
    case MCPStage::ConfirmRemove:
    case MCPStage::ConfirmClearAuth: {
      const auto confirmed =
          m.Stage == MCPStage::ConfirmRemove ? MCPKeyEffect::Remove : MCPKeyEffect::ClearAuth;
      // Confirm is 0 for yes and 1 for no; applyAction opens both confirmations at 1, so a bare
      // Enter cancels unless the user moves first.
      if (up || down) m.Confirm = m.Confirm == 0 ? 1 : 0;
      if (key == "y") {
        m.Confirm = 0;
        // The stage is left as it is here; removeSelected and clearAuth set the next stage
        // themselves.
        return {.What = confirmed};
      }
      if (key == "n" || (key == "enter" && m.Confirm == 1)) {
        m.Stage = MCPStage::Detail;
        return {};
      }
      if (key == "enter") return {.What = confirmed};
      return {};
    }
  }
  return {};
}

}  // namespace

MCPKeyRequest HandleMCPManagerKey(MCPManager& m, std::string_view key) {
  MCPKeyRequest r;
  // Quit keys close from any stage, while back keys close only from the list and otherwise step
  // back one stage.
  if (key == "q" || key == "ctrl+c") {
    r.What = MCPKeyEffect::Close;
  } else if (key == "esc" || key == "left" || key == "h") {
    if (m.Stage == MCPStage::List) {
      r.What = MCPKeyEffect::Close;
    } else {
      back(m);
    }
  } else {
    r = stageKey(m, key);
  }
  // Clamps after every key, including the close and back paths that skip stageKey.
  m.Clamp();
  return r;
}

// ---- configuration writes ----------------------------------------------------------------------

std::string mcpEntryFile(const config::Config& base_cfg, std::string_view name) {
  // Writes go to the layer where the entry was found, so a server defined in the user config is
  // edited there rather than copied into the project file.
  if (const auto* e = findEntry(base_cfg, name)) {
    if (e->Origin.Layer == config::LayerKind::ProjectFile) {
      if (std::string p = config::SourcePathForRoot("."); !p.empty()) return p;
    }
    if (e->Origin.Layer == config::LayerKind::UserFile) {
      if (std::string p = config::UserConfigPath(); !p.empty()) return p;
    }
  }
  // An entry from another layer, or a layer whose file path is empty, falls back to the file a
  // full save would write.
  return saveTarget();
}

base::Status saveCodegraphEnabled(bool enabled) {
  // Always writes to saveTarget, never to the layer that currently sets codegraph.
  return config::EditFile(saveTarget(), [&](config::Config& cfg) {
    cfg.Codegraph.Enabled = enabled;
    return base::Ok();
  });
}

// The name must exist in the trusted configuration, so servers held back by an untrusted project
// cannot be re-tiered through this path.
base::Status saveMCPMode(std::string_view name, std::string_view tier, bool project_trusted) {
  const std::string t = normalizeMCPTierForCLI(tier);
  PL_ASSIGN_OR_RETURN(LoadedConfig loaded, loadConfig(project_trusted));
  const config::PluginEntry* entry = findEntry(loaded.Trusted, name);
  if (entry == nullptr) return base::Fail(base::Sprintf("no configured MCP server named %q", name));
  // A copy of the entry serves as the base when the target file has no entry of that name, e.g.
  // one with only the name set elsewhere.
  const config::PluginEntry found = *entry;
  return config::EditFile(mcpEntryFile(loaded.Trusted, name), [&](config::Config& cfg) -> base::Status {
    config::PluginEntry e = found;
    for (const auto& own : cfg.Plugins) {
      // The file's own entry is preferred so that the upsert keeps what that file says instead of
      // writing values merged in from other layers.
      if (own.Name == name) e = own;  // the file's own entry, as written there
    }
    e.Tier = t;
    // An explicit autostart = false would keep the server disabled whatever its tier, so choosing
    // a mode switches it back on.
    if (e.AutoStart.has_value() && !*e.AutoStart) e.AutoStart = true;
    return cfg.UpsertPlugin(e);
  });
}

// ---- external programs -------------------------------------------------------------------------

base::Result<tui::ExecCommand> mcpOpenCommand(std::string_view target) {
  // Hands the target to xdg-open as a single argument, with no shell involved.
  std::string t = trimmed(target);
  if (t.empty()) return base::Fail("empty target");
  return tui::ExecCommand{{"xdg-open", t}, ""};
}

base::Result<tui::ExecCommand> mcpAuthOpenCommand(std::string_view url) {
  // The scheme check is case-insensitive because it runs on the lowered copy; the original URL is
  // what is opened.
  const std::string t = lower(trimmed(url));
  if (!t.starts_with("http://") && !t.starts_with("https://")) {
    return base::Fail("refusing to open a non-http(s) URL");
  }
  return mcpOpenCommand(url);
}

base::Result<MCPLaunch> mcpEditConfigLaunchCommand(std::string_view path_in) {
  const std::string path = trimmed(path_in);
  if (path.empty()) return base::Fail("no config path available");
  // VISUAL is tried before EDITOR. The editor value runs through sh -lc so it may carry its own
  // arguments, such as "code --wait".
  for (const char* var : {"VISUAL", "EDITOR"}) {
    const std::string editor = trimmed(base::env::Getenv(var));
    if (editor.empty()) continue;
    std::string quoted = "'";
    // Single-quotes the path for the shell, closing and reopening around each quote, e.g. a'b
    // becomes 'a'\''b'.
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    MCPLaunch l;
    l.Command.Argv = {"sh", "-lc", editor + " " + quoted};
    // Only the first word of the editor command is kept for the notice.
    l.Editor = editor.substr(0, editor.find_first_of(" \t"));
    return l;
  }
  // Without either variable, the first of vim, vi and nano found on PATH runs the file directly,
  // without a shell.
  for (const char* name : {"vim", "vi", "nano"}) {
    if (auto found = base::LookPath(name); found && !trimmed(*found).empty()) {
      MCPLaunch l;
      l.Command.Argv = {*found, path};
      l.Editor = name;
      return l;
    }
  }
  // The last resort is the system opener; Opener tells openConfig to explain that no terminal
  // editor was found.
  PL_ASSIGN_OR_RETURN(tui::ExecCommand open, mcpOpenCommand(path));
  MCPLaunch l;
  l.Command = std::move(open);
  l.Opener = true;
  return l;
}

// ---- the chat ------------------------------------------------------------------------------------

namespace {

// The notice when an external program ends.
tui::Cmd runExternal(tui::ExecCommand cmd, std::string label, std::string target) {
  // A failure always produces a notice with the error; a success produces one only when a target
  // was given.
  return tui::ExecProcess(std::move(cmd), [label = std::move(label), target = std::move(target)](base::Status st) {
    std::string text;
    if (!st) {
      text = label + ": " + st.error().Message();
    } else if (!target.empty()) {
      text = label + ": " + target;
    }
    // The notice is posted as an ApplyMsg so it is applied to the chat when the message is handled
    // rather than from the process callback.
    return tui::Msg(ApplyMsg{[text](ChatTUI& c) {
      if (!text.empty()) notice(c, text);
      return tui::Cmd();
    }});
  });
}

void takeHost(ChatTUI& chat) {
  // The snapshot reads chat.Host, so every action that changes servers must pull the controller's
  // current host before refreshing.
  if (chat.Ctrl) chat.Host = chat.Ctrl->Host();
}

// Asks the controller's live host rather than chat.Host, which may not have been refreshed yet.
bool connectedNow(const ChatTUI& chat, std::string_view name) {
  if (!chat.Ctrl) return false;
  auto host = chat.Ctrl->Host();
  if (!host) return false;
  for (const auto& s : host->Servers()) {
    if (s.Name == name) return true;
  }
  return false;
}

class MCPManagerPanel : public KeyPanel {
 public:
  // Holds the whole manager state; the panel adds the side effects that the pure key handling only
  // requests.
  MCPManager M;

  tui::Cmd Key(ChatTUI& chat, const std::string& key) override {
    const MCPKeyRequest r = HandleMCPManagerKey(M, key);
    switch (r.What) {
      case MCPKeyEffect::None:
        return {};
      case MCPKeyEffect::Close:
        // Closing drops the chat's reference to this panel, so nothing after this may use the
        // panel's members.
        chat.Picker.reset();
        return {};
      case MCPKeyEffect::Action:
        return applyAction(chat, r.Action, r.Row);
      case MCPKeyEffect::ApplyMode:
        applyMode(chat, r.ModeValue);
        return {};
      case MCPKeyEffect::Remove:
        removeSelected(chat);
        return {};
      case MCPKeyEffect::ClearAuth:
        clearAuth(chat);
        return {};
    }
    return {};
  }

  // Drawn inline in the transcript rather than as an overlay.
  bool InTranscript() const override { return true; }
  std::string Render(const ChatTUI& chat) const override {
    const int w = ManagerWidth(chat.Width);
    return ManagerContentPanelStyle(w).Render(RenderMCPManager(M, w));
  }
  std::string RenderFooter(const ChatTUI& chat) const override { return RenderMainManagerFooter(MCPManagerHint(M), chat.Width); }
  std::string StatusHint() const override { return "MCP"; }

  // Called when MCP state changes outside the panel, so the rows track background connects and
  // failures.
  void MCPChanged(ChatTUI& chat) override { Refresh(chat); }

  void Refresh(ChatTUI& chat) {
    // The session's disabled map and trust decision go in so rows match what the session will
    // actually start.
    M.Snapshot = BuildMCPSnapshot(chat.Host.get(), chat.MCPDisabled, chat.ProjectTrusted());
    M.Clamp();
  }

 private:
  // Used after every action that keeps the user on one server: the new snapshot may order rows
  // differently, so selection is re-found by name.
  void backToDetail(const std::string& name) {
    M.Stage = MCPStage::Detail;
    M.SelectName(name);
    M.Clamp();
  }

  tui::Cmd applyAction(ChatTUI& chat, MCPActionKind kind, const MCPServerView& row) {
    switch (kind) {
      case MCPActionKind::ViewTools:
        M.Stage = MCPStage::Tools;
        break;
      case MCPActionKind::Logs:
        M.Stage = MCPStage::Logs;
        break;
      case MCPActionKind::Mode: {
        M.Stage = MCPStage::Mode;
        const std::string tier = normalizeMCPTierForCLI(row.Tier);
        // Starts at the first option and moves to the row's current tier, so the Mode stage opens
        // on what is in effect.
        M.Mode = 0;
        const auto& opts = MCPModeOptions();
        for (size_t i = 0; i < opts.size(); ++i) {
          if (opts[i].Value == tier) M.Mode = static_cast<int>(i);
        }
        break;
      }
      case MCPActionKind::Remove:
        M.Stage = MCPStage::ConfirmRemove;
        M.Confirm = 1;
        break;
      case MCPActionKind::ClearAuth:
        M.Stage = MCPStage::ConfirmClearAuth;
        M.Confirm = 1;
        break;
      case MCPActionKind::Connect:
        connect(chat, row);
        break;
      case MCPActionKind::Disable:
        disable(chat, row);
        break;
      case MCPActionKind::Auth:
        // Auth and Edit run an external program and return its command; every other action
        // completes synchronously.
        return authenticate(chat, row);
      case MCPActionKind::Edit:
        return openConfig(chat);
    }
    return {};
  }

  void connect(ChatTUI& chat, const MCPServerView& row) {
    if (!chat.Ctrl) return notice(chat, "mcp: no active session");
    if (row.Status == "ignored")
      return notice(chat, "mcp connect: this project is not trusted; its servers stay off");
    if (isCodegraphRow(row)) {
      // Enabling codegraph in the configuration before connecting keeps a later session from
      // seeing it disabled again.
      auto loaded = loadConfig(chat.ProjectTrusted());
      if (!loaded) return notice(chat, "mcp connect: " + loaded.error().Message());
      if (!loaded->Trusted.Codegraph.Enabled) {
        if (auto st = saveCodegraphEnabled(true); !st)
          return notice(chat, "mcp connect: " + st.error().Message());
      }
    }
    // Connecting an already connected server is a reconnect, so it is dropped first.
    if (row.Status == "connected") chat.Ctrl->DisconnectMCPServer(row.Name);
    auto n = chat.Ctrl->ConnectConfiguredMCPServer(row.Name);
    if (!n) return notice(chat, "mcp connect: " + n.error().Message());
    // A successful connect also lifts a session-only disable.
    chat.MCPDisabled.erase(row.Name);
    takeHost(chat);
    Refresh(chat);
    backToDetail(row.Name);
    notice(chat, base::Sprintf("connected %s — %d tools (available next message)", row.Name, *n));
  }

  void disable(ChatTUI& chat, const MCPServerView& row) {
    if (!chat.Ctrl) return notice(chat, "mcp: no active session");
    const bool persistent = isCodegraphRow(row);
    // codegraph is turned off in the configuration and its recorded failure is cleared so the row
    // does not come back as failed; other servers are only marked off for this session.
    if (persistent) {
      if (auto st = saveCodegraphEnabled(false); !st)
        return notice(chat, "mcp disable: " + st.error().Message());
      if (auto host = chat.Ctrl->Host()) host->ClearFailure(row.Name);
    }
    chat.MCPDisabled[row.Name] = true;
    chat.Ctrl->DisconnectMCPServer(row.Name);
    takeHost(chat);
    Refresh(chat);
    backToDetail(row.Name);
    notice(chat, persistent ? "disabled " + row.Name : "disabled " + row.Name + " for this session");
  }

  void removeSelected(ChatTUI& chat) {
    // Acts on the current selection rather than the row passed with the earlier Remove request,
    // since a refresh may have come between the confirmation and this key.
    const MCPServerView* sel = M.SelectedServer();
    if (sel == nullptr) {
      M.Stage = MCPStage::List;
      return;
    }
    if (!chat.Ctrl) return notice(chat, "mcp: no active session");
    const std::string name = sel->Name;
    const control::MCPRemoved res = chat.Ctrl->RemoveMCPServer(name);
    if (res.Err) {
      // On failure the confirmation is left for the detail view, so the server stays in view with
      // the error notice.
      M.Stage = MCPStage::Detail;
      return notice(chat, "mcp remove: " + res.Err->Message());
    }
    chat.MCPDisabled.erase(name);
    takeHost(chat);
    Refresh(chat);
    M.Stage = MCPStage::List;
    // The removed name is cleared so Clamp does not try to re-anchor on a server that no longer
    // exists.
    M.Name.clear();
    M.Clamp();
    notice(chat, res.WasConnected ? "disconnected " + name + " and removed it from config"
                                  : "removed " + name + " from config");
  }

  void applyMode(ChatTUI& chat, const std::string& value) {
    const MCPServerView* sel = M.SelectedServer();
    if (sel == nullptr) return;
    // Copied because Refresh below replaces the snapshot that sel points into.
    const MCPServerView row = *sel;
    if (row.Status == "ignored")
      return notice(chat, "mcp mode: this project is not trusted; its servers stay off");
    const std::string tier = normalizeMCPTierForCLI(value);
    base::Status st = base::Ok();
    if (isCodegraphRow(row)) {
      // codegraph has no plugin entry, so its section is written directly and enabled at the same
      // time.
      st = config::EditFile(saveTarget(), [&](config::Config& cfg) {
        cfg.Codegraph.Enabled = true;
        cfg.Codegraph.Tier = tier;
        return base::Ok();
      });
    } else {
      st = saveMCPMode(row.Name, tier, chat.ProjectTrusted());
    }
    if (!st) return notice(chat, "mcp mode: " + st.error().Message());
    chat.MCPDisabled.erase(row.Name);
    // A non-lazy tier implies the server should be running now, so one that is not connected is
    // connected immediately; lazy servers wait for first use.
    if (tier != "lazy" && chat.Ctrl && !connectedNow(chat, row.Name)) {
      auto n = chat.Ctrl->ConnectConfiguredMCPServer(row.Name);
      if (!n) {
        // Recording the failure makes the rebuilt snapshot show the server as failed with its
        // error, from which Retry and logs are offered.
        recordFailure(chat, row, n.error());
        notice(chat, "saved connection mode, but connect failed: " + n.error().Message());
      }
      takeHost(chat);
    }
    Refresh(chat);
    backToDetail(row.Name);
    // This notice follows even a failed connect, since the mode itself was saved.
    notice(chat, "updated connection mode for " + row.Name);
  }

  // A failed connect after a mode change shows as a failed server with its text.
  static void recordFailure(ChatTUI& chat, const MCPServerView& row, const base::Error& err) {
    // Nothing is recorded without a live host or a loadable configuration.
    auto host = chat.Ctrl ? chat.Ctrl->Host() : nullptr;
    if (!host) return;
    auto loaded = loadConfig(chat.ProjectTrusted());
    if (!loaded) return;
    if (isCodegraphRow(row)) {
      plugin::Spec spec;
      spec.Name = "codegraph";
      spec.Type = "stdio";
      // The spec mirrors how codegraph is launched: the configured path, or the plain command name
      // when it is blank, with serve --mcp.
      spec.Command = trimmed(loaded->Trusted.Codegraph.Path);
      if (spec.Command.empty()) spec.Command = "codegraph";
      spec.Args = {"serve", "--mcp"};
      host->RecordFailure(spec, err);
      return;
    }
    // Servers missing from the trusted configuration get no failure record.
    if (const auto* e = findEntry(loaded->Trusted, row.Name)) host->RecordFailure(plugin::SpecFromEntry(e->ExpandedPlugin()), err);
  }

  tui::Cmd openConfig(ChatTUI& chat) {
    std::string path = M.Snapshot.ConfigPath;
    // A blank snapshot path is looked up again, so Edit still has a file to open.
    if (trimmed(path).empty()) path = mcpConfigLocation();
    auto launch = mcpEditConfigLaunchCommand(path);
    if (!launch) {
      notice(chat, "edit config: " + launch.error().Message());
      return {};
    }
    if (launch->Opener) {
      notice(chat,
             "no terminal editor found; opened config with the system default app. Set EDITOR=vim to edit in "
             "terminal.");
    } else if (!launch->Editor.empty()) {
      notice(chat, "opening config with " + launch->Editor);
    }
    return runExternal(std::move(launch->Command), "edit config", trimmed(path));
  }

  static tui::Cmd authenticate(ChatTUI& chat, const MCPServerView& row) {
    const std::string url = mcpAuthURL(row);
    // An empty URL also covers a status other than "required", since mcpAuthURL only returns an
    // address then.
    if (url.empty()) {
      notice(chat, "mcp auth: no authorization URL was returned; view logs for details");
      return {};
    }
    auto cmd = mcpAuthOpenCommand(url);
    if (!cmd) {
      notice(chat, "mcp auth: " + cmd.error().Message());
      return {};
    }
    return runExternal(std::move(*cmd), "authorization page", url);
  }

  void clearAuth(ChatTUI& chat) {
    const MCPServerView* sel = M.SelectedServer();
    if (sel == nullptr) {
      M.Stage = MCPStage::List;
      return;
    }
    const MCPServerView row = *sel;
    // Built-in servers also never get a Clear authentication action, so this guards the confirm
    // path.
    if (row.BuiltIn) return notice(chat, "codegraph is built in; it has no stored MCP authentication");
    auto res = config::ClearPluginAuthenticationInSource(row.Name);
    if (!res) return notice(chat, "clear authentication: " + res.error().Message());
    if (chat.Ctrl) {
      chat.Ctrl->DisconnectMCPServer(row.Name);
      if (auto host = chat.Ctrl->Host()) host->ClearFailure(row.Name);
      takeHost(chat);
    }
    Refresh(chat);
    backToDetail(row.Name);
    // Changed tells whether the source file itself was edited; otherwise only local authentication
    // state was cleared.
    notice(chat, res->Changed ? "cleared authentication for " + row.Name + "; reconnect to authorize again"
                              : "cleared local authentication state for " + row.Name);
  }
};

}  // namespace

// An empty name opens the list whatever the mode; with a name, "tools" opens the tool view and any
// other mode the detail. When no row has the name, the cursor keeps its prior position.
tui::Cmd OpenMCPManager(ChatTUI& chat, std::string_view mode, std::string_view name) {
  MCPManager m;
  m.Snapshot = BuildMCPSnapshot(chat.Host.get(), chat.MCPDisabled, chat.ProjectTrusted());
  if (!name.empty()) {
    m.SelectName(name);
    m.Stage = MCPStage::Detail;
    if (mode == "tools") m.Stage = MCPStage::Tools;
  }
  return OpenMCPManagerOver(chat, std::move(m));
}

// Clamps before installing the panel, so a manager built elsewhere with stale cursors still opens
// in range; the new panel replaces any picker already open.
tui::Cmd OpenMCPManagerOver(ChatTUI& chat, MCPManager m) {
  auto panel = std::make_shared<MCPManagerPanel>();
  panel->M = std::move(m);
  panel->M.Clamp();
  chat.Picker = panel;
  return {};
}

void RefreshMCPManager(ChatTUI& chat) {
  // Does nothing unless the open picker is the MCP manager.
  if (auto panel = std::dynamic_pointer_cast<MCPManagerPanel>(chat.Picker)) panel->Refresh(chat);
}

}  // namespace penlark::cli
