// The MCP manager's stages as text.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/panels/mcp_manager.h"
#include "cli/panels/mcp_report.h"
#include "cli/panels/panels.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "cli/render/view.h"

namespace penlark::cli {
namespace {

// Every piece of server-supplied or config text passes through this before it is written to the
// terminal.
std::string safe(std::string_view text) { return base::SanitizeTerminal(text); }

// Columns left after k columns of label or indent, never below 1; for example, w 40 and k 18 give
// 22.
int room(int w, int k) { return std::max(w - k, 1); }

// One gives the bare unit, and any other count adds s, so 0 gives 0 tools.
std::string countText(int n, std::string_view unit) {
  return n == 1 ? "1 " + std::string(unit) : base::Sprintf("%d %ss", n, unit);
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Drops trailing newlines so the finished view does not end in blank lines.
std::string trimNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A connected row reads as authenticated whatever its auth status. Otherwise required and possible
// get labels, and anything else gives an empty string, which writeField then skips.
std::string mcpAuthLabel(const MCPServerView& row) {
  if (row.Status == "connected") return Green("✓ authenticated");
  const std::string status = mcpAuthStatus(row);
  if (status == "required") return Red("✕ not authenticated");
  if (status == "possible") return Yellow("may need authorization");
  return "";
}

// Names only capabilities with a positive count, and none when all are zero.
std::string mcpCapabilitiesText(const MCPServerView& row) {
  std::vector<std::string> words;
  if (row.Tools > 0) words.emplace_back("tools");
  if (row.Prompts > 0) words.emplace_back("prompts");
  if (row.Resources > 0) words.emplace_back("resources");
  return words.empty() ? "none" : joined(words, ", ");
}

bool isRemote(const MCPServerView& row) { return row.Transport == "http" || row.Transport == "sse"; }

// URLs lose their user information and query here: either can hold a credential.
std::string mcpCommandLine(const MCPServerView& row) {
  // Remote rows show the trimmed URL through displayURL. Local rows show the command and its args,
  // trimmed so a command without args has no trailing space.
  if (isRemote(row)) return displayURL(base::strings::TrimSpace(row.URL));
  if (row.Command.empty()) return "";
  std::string line = row.Command;
  line += " ";
  line += joined(row.Args, " ");
  return std::string(base::strings::TrimSpace(line));
}

// A blank value skips the whole line, so optional fields disappear. The label and colon are padded
// to 16 columns, and with the space values start at column 18, which is why values are fitted with
// room(w, 18).
void writeField(std::string& out, std::string_view label, std::string_view value) {
  if (base::strings::TrimSpace(value).empty()) return;
  out += base::Sprintf("%-16s %s\n", std::string(label) + ":", value);
}

std::string notFound() { return "MCP server not found\n\n" + ViewMeta("Esc to back"); }

// The name column is a third of the width clamped to 12..28, so w 80 gives 26. The meta text gets
// what remains after the name, the prefix and the three-column separator.
std::string renderListRow(const MCPManager& m, int i, int w) {
  const MCPServerView& row = m.Snapshot.Servers[static_cast<size_t>(i)];
  const bool sel = i == m.Sel;
  const std::string prefix = sel ? Accent("  › ") : "    ";
  const int name_w = std::clamp(w / 3, 12, 28);
  std::string name = PadRight(CompactMiddle(safe(row.Name), name_w), name_w);
  if (sel) name = Bold(name);
  std::string meta = mcpStatusLabel(row) + " · " + countText(row.Tools, "tool");
  if (row.Prompts > 0) meta += " · " + countText(row.Prompts, "prompt");
  if (row.Resources > 0) meta += " · " + countText(row.Resources, "resource");
  if (!row.Transport.empty()) meta = safe(row.Transport) + " · " + meta;
  meta = ViewMeta(ViewCompactText(meta, std::max(w - (name_w + VisibleWidth(prefix)) - 3, 1)));
  return base::Sprintf("%s%s · %s", prefix, name, meta);
}

// Shows at most 10 rows, scrolled to keep the selection about five rows from the top when there
// are more.
std::string renderList(const MCPManager& m, int w) {
  const auto& rows = m.Snapshot.Servers;
  const int n = static_cast<int>(rows.size());
  std::string out = ViewHeader("Manage MCP servers") + "\n";
  out += ViewMeta(base::Sprintf("%d servers", n)) + "\n\n";
  if (!m.Snapshot.Err.empty()) out += "config: " + Yellow(safe(m.Snapshot.Err)) + "\n\n";
  if (n == 0) return out + ViewMeta("No MCP servers configured. Use /mcp add <name> ... to add one.") + "\n\n";
  int first = 0;
  if (n > 10) {
    // For example, with n 15 and Sel 12, first is 7, capped at n minus 10 = 5, so rows 5..14 are
    // shown and no below marker appears.
    first = std::max(std::clamp(m.Sel, 0, n - 1) - 5, 0);
    first = std::min(first, n - 10);
  }
  const int last = std::min(first + 10, n);
  if (first > 0) out += ViewMeta(base::Sprintf("↑ %d more above", first)) + "\n";
  std::string prev;
  bool headed = false;
  for (int i = first; i < last; ++i) {
    // A heading is printed whenever the built-in flag changes between consecutive visible rows, so
    // the order of Snapshot.Servers decides how many headings appear.
    const std::string group = rows[static_cast<size_t>(i)].BuiltIn ? "Built-in MCPs" : "User MCPs";
    if (group != prev) {
      if (headed) out += "\n";
      std::string heading = group;
      if (group == "User MCPs" && !m.Snapshot.ConfigPath.empty()) heading += " (" + safe(m.Snapshot.ConfigPath) + ")";
      out += "  " + Bold(heading) + "\n";
      headed = true;
      prev = group;
    }
    out += renderListRow(m, i, w) + "\n";
  }
  if (last < n) out += ViewMeta(base::Sprintf("↓ %d more below", n - last)) + "\n";
  return out;
}

std::string renderDetail(const MCPManager& m, int w) {
  const MCPServerView* row = m.SelectedServer();
  if (row == nullptr) return notFound();
  const auto actions = mcpActionsFor(m.Snapshot.ConfigPath, *row);
  // The action cursor is clamped here for drawing only, and m.Action is left as it is; an empty
  // list clamps to 0 and draws no action rows.
  const int action = std::clamp(m.Action, 0, std::max(static_cast<int>(actions.size()) - 1, 0));
  std::string out = Bold(titleText(safe(row->Name))) + " MCP Server\n\n";
  writeField(out, "Status", mcpStatusLabel(*row));
  writeField(out, "Auth", mcpAuthLabel(*row));
  writeField(out, "Transport", row->Transport.empty() ? "unknown" : safe(row->Transport));
  std::string location = "built-in";
  if (!row->BuiltIn) {
    location = m.Snapshot.ConfigPath.empty() ? "not saved" : ViewCompactPath(safe(m.Snapshot.ConfigPath), room(w, 18));
  }
  writeField(out, "Config location", location);
  if (row->Configured) {
    const std::string tier = normalizeMCPTierForCLI(row->Tier);
    // The first mode option's label is the fallback when the normalised tier matches no option.
    std::string_view label = MCPModeOptions()[0].Label;
    for (const auto& o : MCPModeOptions()) {
      if (o.Value == tier) label = o.Label;
    }
    writeField(out, "Connection mode", label);
  }
  writeField(out, "Capabilities", mcpCapabilitiesText(*row));
  writeField(out, "Tools", std::to_string(row->Tools));
  const std::string line = mcpCommandLine(*row);
  if (!line.empty()) writeField(out, isRemote(*row) ? "URL" : "Command", ViewCompactText(safe(line), room(w, 18)));
  std::vector<std::string> env;
  for (const auto& k : row->EnvKeys) env.push_back(safe(k));
  writeField(out, "Env", joined(env, ", "));
  if (!base::strings::TrimSpace(row->Error).empty()) writeField(out, "Error", ViewCompactText(safe(row->Error), room(w, 18)));
  out += "\n";
  if (actions.empty()) return out + ViewMeta("No actions available.") + "\n";
  for (size_t i = 0; i < actions.size(); ++i) {
    // Rows are numbered from 1, matching the digit keys that select and run an action.
    out += RowLine(static_cast<int>(i) == action, static_cast<int>(i) + 1, "", actions[i].Label, false) + "\n";
  }
  return out;
}

std::string renderTools(const MCPManager& m, int w) {
  const MCPServerView* row = m.SelectedServer();
  if (row == nullptr) return notFound();
  std::string out = base::Sprintf("%s tools\n\n", Bold(safe(row->Name)));
  if (row->ToolList.empty()) return out + ViewMeta("Current connection did not return tool details.") + "\n";
  // At most 14 tools are listed, and the rest are summed in one more line.
  constexpr size_t kShown = 14;
  for (size_t i = 0; i < row->ToolList.size() && i < kShown; ++i) {
    const auto& t = row->ToolList[i];
    const std::string name = PadRight(CompactEnd(safe(t.Name), 20), 20);
    out += "  " + name + " " + ViewMeta(ViewCompactText(safe(t.Description), room(w, 24))) + "\n";
  }
  if (row->ToolList.size() > kShown) {
    out += ViewMore(static_cast<int>(row->ToolList.size() - kShown), "tools") + "\n";
  }
  return out;
}

std::string renderLogs(const MCPManager& m, int w) {
  const MCPServerView* row = m.SelectedServer();
  if (row == nullptr) return notFound();
  std::string out = base::Sprintf("%s logs\n\n", Bold(safe(row->Name)));
  if (base::strings::TrimSpace(row->Error).empty()) return out + ViewMeta("No failure log recorded for this MCP.") + "\n";
  // The whole error is shown, wrapped into lines fitted to the width minus the two-column indent.
  return out + ViewProtectLines(safe(row->Error), room(w, 2)) + "\n";
}

std::string renderMode(const MCPManager& m, int w) {
  const MCPServerView* row = m.SelectedServer();
  if (row == nullptr) return notFound();
  std::string out = base::Sprintf("Connection mode for %s\n\n", Bold(safe(row->Name)));
  const auto& opts = MCPModeOptions();
  for (size_t i = 0; i < opts.size(); ++i) {
    // The cursor row is m.Mode; the option whose value equals the row's Tier string is marked
    // separately.
    out += RowLine(static_cast<int>(i) == m.Mode, static_cast<int>(i) + 1, "", opts[i].Label,
                   opts[i].Value == row->Tier) +
           "\n";
    out += ViewMeta("       " + ViewCompactText(opts[i].Description, room(w, 7))) + "\n";
  }
  return out;
}

std::string renderConfirm(const MCPManager& m, int w, bool remove) {
  const MCPServerView* row = m.SelectedServer();
  if (row == nullptr) return notFound();
  std::string out;
  if (remove) {
    out = base::Sprintf("Remove MCP server %q?\n", safe(row->Name));
    out += ViewMeta("This removes it from penlark config. It cannot be undone from this panel.") + "\n\n";
  } else {
    out = base::Sprintf("Clear authentication for MCP server %q?\n", safe(row->Name));
    out += ViewMeta(ViewCompactText("This removes local auth-like headers, environment values, and URL tokens; the "
                                    "server stays in config.",
                                    w)) +
           "\n\n";
  }
  // Confirm 0 is the confirm row and 1 is Cancel, the index m.Confirm holds.
  out += RowLine(m.Confirm == 0, 1, "", remove ? "Confirm remove" : "Confirm clear authentication", false) + "\n";
  out += RowLine(m.Confirm == 1, 2, "", "Cancel", false);
  return out;
}

}  // namespace

// A failed row whose auth status is required reads as needing authentication instead of failed;
// any status not listed falls through to a dimmed unknown.
std::string mcpStatusLabel(const MCPServerView& row) {
  if (row.Status == "connected") return Green("✓ connected");
  if (row.Status == "failed") {
    return mcpAuthStatus(row) == "required" ? Yellow("⚠ needs authentication") : Red("✕ failed");
  }
  if (row.Status == "deferred") return "○ connect on use";
  if (row.Status == "initializing") return "◌ connecting...";
  if (row.Status == "disabled") return "○ disabled";
  if (row.Status == "ignored") return Yellow("○ ignored (project not trusted)");
  return ViewMeta("unknown");
}

std::string RenderMCPManager(const MCPManager& m, int width) {
  // A width of 0 or less uses 80, and any other width is raised to at least 40, so 30 renders at
  // 40.
  const int w = width <= 0 ? 80 : std::max(width, 40);
  std::string out;
  switch (m.Stage) {
    case MCPStage::List:
      out = renderList(m, w);
      break;
    case MCPStage::Detail:
      out = renderDetail(m, w);
      break;
    case MCPStage::Tools:
      out = renderTools(m, w);
      break;
    case MCPStage::Logs:
      out = renderLogs(m, w);
      break;
    case MCPStage::Mode:
      out = renderMode(m, w);
      break;
    case MCPStage::ConfirmRemove:
      out = renderConfirm(m, w, true);
      break;
    case MCPStage::ConfirmClearAuth:
      out = renderConfirm(m, w, false);
      break;
  }
  // Every row fits the width, cut with "…" (a long name, heading or path included), so that no
  // row runs past the edge and spills onto the next.
  return ViewProtectLines(trimNewlines(std::move(out)), w);
}

std::string MCPManagerHint(const MCPManager& m) {
  switch (m.Stage) {
    case MCPStage::Detail:
      return "↑/↓ navigate · Enter to select · Esc to back";
    case MCPStage::Tools:
    case MCPStage::Logs:
      return "Esc to back";
    case MCPStage::Mode:
      return "Enter to apply · Esc to back";
    case MCPStage::ConfirmRemove:
    case MCPStage::ConfirmClearAuth:
      return "Enter to select · y confirm · n cancel · Esc to back";
    case MCPStage::List:
      break;
  }
  // On the list stage the hint depends on whether there are any servers to open.
  return m.Snapshot.Servers.empty() ? "↑/↓ navigate · Enter to confirm · Esc to cancel"
                                    : "↑/↓ navigate · Enter for details · Esc to close";
}

}  // namespace penlark::cli
