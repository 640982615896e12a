/*
 * Builds the non-Markdown parts of the chat screen. A static table maps each built-in tool name to
 * its display word, the argument key a card shows and a kind; ToolDot colours by the kind,
 * ToolDisplayName and ToolArg read the same table, and ToolCard chains them into one line fitted
 * to the width. RenderTranscript cuts a window from already wrapped lines, paints the normalised
 * selection in reverse video and joins a scrollbar column beside it, while SelectedText walks the
 * same selection to recover plain text. Colours come from the current palette and the shared
 * styles, so output follows the theme and the colour switch.
 */
#include "cli/render/view.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "base/term.h"
#include "base/utf8.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "textwidth/textwidth.h"
#include "tool/tool.h"
#include "tui/style.h"
#include "tui/text.h"

namespace penlark::cli {
namespace {

// Per tool: the word on its card, the argument key whose value the card shows (empty for none),
// and the kind that picks the dot's colour (empty picks the accent).
struct ToolInfo {
  std::string_view Display;
  std::string_view Primary;
  std::string_view Category;
};

// Built once on first use; std::less<> lets lookups take a string_view without building a string.
const std::map<std::string_view, ToolInfo, std::less<>>& toolTable() {
  static const std::map<std::string_view, ToolInfo, std::less<>> kTools = {
      {"bash", {"Bash", "command", "exec"}},
      {"bash_output", {"Output", "job_id", "read"}},
      {"kill_shell", {"Kill", "job_id", "proc"}},
      {"wait", {"Wait", "", "proc"}},
      {"read_file", {"Read", "path", "read"}},
      {"write_file", {"Write", "path", "write"}},
      {"edit_file", {"Update", "path", "write"}},
      {"multi_edit", {"Update", "path", "write"}},
      {"delete_range", {"Update", "path", "write"}},
      {"delete_symbol", {"Update", "name", "write"}},
      {"notebook_edit", {"Update", "path", "write"}},
      {"glob", {"Glob", "pattern", "read"}},
      {"grep", {"Search", "pattern", "read"}},
      {"ls", {"List", "path", "read"}},
      {"web_fetch", {"Fetch", "url", "read"}},
      {"web_search", {"Search", "query", "read"}},
      {"complete_step", {"Step", "summary", ""}},
      {"task", {"Task", "description", ""}},
  };
  return kTools;
}

// nullptr for MCP tools and any name not in the table.
const ToolInfo* toolInfo(std::string_view name) {
  auto it = toolTable().find(name);
  return it == toolTable().end() ? nullptr : &it->second;
}

}  // namespace

std::string ToolDot(std::string_view name) {
  const Palette& p = CurrentTheme();
  const ToolInfo* info = toolInfo(name);
  // Unknown tools and kinds outside the four fall through to the accent, so "task" and an MCP tool
  // both get it.
  const std::string_view cat = info == nullptr ? std::string_view() : info->Category;
  const CliColor& c = cat == "read"    ? p.ToolRead
                      : cat == "write" ? p.Success
                      : cat == "exec"  ? p.Warn
                      : cat == "proc"  ? p.ToolProc
                                       : p.Accent;
  return ThemeFg(c, "●");
}

std::string ToolDisplayName(std::string_view name) {
  // The MCP split is tried first, so "mcp__srv__lookup" shows "lookup"; names not from the table
  // are sanitised because they may carry terminal escapes.
  if (auto mcp = tool::SplitMCPName(name)) return base::SanitizeTerminal(mcp->Tool);
  if (const ToolInfo* info = toolInfo(name)) return std::string(info->Display);
  return base::SanitizeTerminal(name);
}

std::string ArgList(const base::json::Value& v) {
  if (!v.is_array()) return "";
  std::string out;
  // Non-string elements are skipped, so ["a",3,"b"] yields "a, b".
  for (const auto& e : v) {
    if (!e.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += e.get<std::string>();
  }
  return out;
}

std::string ToolArg(std::string_view name, std::string_view args_json) {
  auto parsed = base::json::Parse(args_json);
  // Unparsable input, or JSON that is not an object, shows no argument.
  if (!parsed || !parsed->is_object()) return "";
  const base::json::Value& obj = *parsed;
  // wait has no single key; its card lists the job ids instead.
  if (name == "wait") return obj.contains("job_ids") ? ArgList(obj["job_ids"]) : "";
  const ToolInfo* info = toolInfo(name);
  // An unknown tool looks up the empty key, so {"":"x"} still shows x.
  const std::string key = info == nullptr ? std::string() : std::string(info->Primary);
  if (!obj.contains(key)) return "";
  const base::json::Value& v = obj[key];
  if (v.is_number_integer()) return v.dump();
  // Floats are truncated toward zero, 12.7 giving "12"; the 1e18 bound keeps the cast within long
  // long, and NaN, infinities and larger values show nothing.
  if (v.is_number_float()) {
    const double t = std::trunc(v.get<double>());
    if (std::isfinite(t) && std::fabs(t) < 1e18) return std::to_string(static_cast<long long>(t));
    return "";
  }
  if (v.is_array()) return ArgList(v);
  // Strings are trimmed; booleans, null and objects show nothing.
  if (v.is_string()) return std::string(base::strings::TrimSpace(v.get<std::string>()));
  return "";
}

std::string ToolHead(std::string_view name, std::string_view arg, int width) {
  const std::string d = ToolDisplayName(name);
  const std::string bold = Bold(d);
  // With no argument the card has no parentheses.
  if (arg.empty()) return bold;
  // Counted in code points, not display columns.
  const int chars = static_cast<int>(base::utf8::RuneCount(d));
  // The argument is outside text: made safe before it is measured and cut.
  const std::string cut = ClampPlain(base::SanitizeTerminal(arg), std::max(width - chars - 6, 1));
  return bold + Dim("(") + cut + Dim(")");
}

std::string ToolCard(std::string_view name, std::string_view args_json, int width) {
  return "  " + ToolDot(name) + " " + ToolHead(name, ToolArg(name, args_json), width);
}

std::string ConnectorBlock(const std::vector<std::string>& lines) {
  if (lines.empty()) return "";
  // The five-space indent matches the width of "  ⎿  ", so later lines align under the first
  // line's text.
  std::string out = Dim("  ⎿  ") + lines[0];
  for (size_t i = 1; i < lines.size(); ++i) out += "\n     " + lines[i];
  return out;
}

std::string WrapTranscript(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  return tui::Style().Width(width).Render(text);
}

std::pair<SelPos, SelPos> Selection::Normalized() const {
  // The anchor comes first when it is on an earlier line, or on the same line at the same or an
  // earlier column; otherwise the pair is swapped, so dragging up or left gives the same range.
  const bool anchor_first = Anchor.Line < Head.Line || (Anchor.Line == Head.Line && Anchor.Col <= Head.Col);
  return anchor_first ? std::pair{Anchor, Head} : std::pair{Head, Anchor};
}

std::string ScrollbarCell(int row, int total, int height, int thumb_start, int thumb_len) {
  // When every line fits there is nothing to scroll and the column stays blank.
  if (height >= total) return " ";
  if (row >= thumb_start && row < thumb_start + thumb_len) return Styles().ScrollThumb.Render("█");
  return Styles().ScrollTrack.Render("│");
}

std::string RenderTranscript(const TranscriptWindow& w) {
  const int h = w.Height;
  if (h <= 0) return "";
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& lines = w.Lines == nullptr ? kNone : *w.Lines;
  const int total = static_cast<int>(lines.size());
  const int y = w.Offset;
  int thumb_len = 0, thumb_start = 0;
  // The thumb's length is the window's share of the lines, at least one row; its start is the
  // offset's share of the scrollable range, clamped to end inside the window. Height 10 over 100
  // lines at offset 45 gives length 1 and start 9 * 45 / 90 = 4.
  if (h < total) {
    thumb_len = std::max(h * h / total, 1);
    thumb_start = std::min((h - thumb_len) * y / (total - h), h - thumb_len);
  }
  // An active but empty selection paints nothing.
  const bool selecting = w.Sel.Active && !w.Sel.Empty();
  const auto [start, end] = w.Sel.Normalized();
  std::string rows, cells;
  for (int i = 0; i < h; ++i) {
    const int idx = y + i;
    // Rows before the first line or past the last are Width spaces, so the block keeps its height
    // and the scrollbar stays aligned.
    std::string row = idx >= 0 && idx < total ? lines[static_cast<size_t>(idx)]
                                              : std::string(static_cast<size_t>(std::max(w.Width, 0)), ' ');
    if (selecting && idx >= start.Line && idx <= end.Line) {
      // Only the first and last selected lines are cut at their columns; lines between run from
      // column 0 to Width, and the end column is exclusive.
      const int from = idx == start.Line ? start.Col : 0;
      const int to = std::min(idx == end.Line ? end.Col : w.Width, w.Width);
      if (from < to) row = tui::StyleRanges(row, {tui::Range{from, to, Styles().Selection}});
    }
    if (i > 0) {
      rows += "\n";
      cells += "\n";
    }
    rows += row;
    cells += ScrollbarCell(i, total, h, thumb_start, thumb_len);
  }
  // The text block and the one-column scrollbar are joined side by side, top-aligned.
  return tui::JoinHorizontal(tui::kTop, {rows, cells});
}

std::string SelectedText(const std::vector<std::string>& lines, const Selection& sel) {
  if (!sel.Active || sel.Empty()) return "";
  const auto [start, end] = sel.Normalized();
  std::string out;
  bool first = true;
  // Indices below 0 and past the last line are skipped.
  for (int idx = std::max(start.Line, 0); idx <= end.Line && idx < static_cast<int>(lines.size()); ++idx) {
    const std::string& line = lines[static_cast<size_t>(idx)];
    const int from = idx == start.Line ? start.Col : 0;
    // Lines other than the last run to their own display width.
    const int to = idx == end.Line ? end.Col : VisibleWidth(line);
    // Cut by display columns, then stripped of colours and trailing padding: "alpha one " from
    // column 6 yields "one".
    std::string piece = textwidth::StripAnsi(tui::Cut(line, from, to));
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    if (!first) out += "\n";
    first = false;
    out += piece;
  }
  return out;
}

std::string ViewHeader(std::string_view text) { return Accent(text); }
std::string ViewSubhead(std::string_view text) { return Dim("  " + std::string(text)); }
std::string ViewMeta(std::string_view text) { return Dim(text); }
std::string ViewStatus(std::string_view text) { return Accent(text); }
std::string ViewHint(std::string_view text) { return Dim("  " + std::string(text)); }

std::string ViewMore(int n, std::string_view noun) {
  if (n <= 0) return "";
  return Dim(base::Sprintf("  +%d more %s", n, noun));
}

// Width is raised to at least 1, so width 0 leaves only "…"; the middle cut keeps both ends of a
// path, while ViewCompactText cuts at the end.
std::string ViewCompactPath(std::string_view text, int width) {
  return CompactMiddle(OneLineText(text), std::max(width, 1));
}

std::string ViewCompactText(std::string_view text, int width) {
  return CompactEnd(OneLineText(text), std::max(width, 1));
}

std::pair<std::string, int> ViewBodyPreview(std::string_view body, int n) {
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (body.empty()) return {"", 0};
  const std::vector<std::string> lines = tui::SplitLines(body);
  // n of 0 or less, or a body that fits, returns the whole body with nothing left out.
  if (n <= 0 || static_cast<int>(lines.size()) <= n) return {std::string(body), 0};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += "\n";
    out += lines[static_cast<size_t>(i)];
  }
  return {out, static_cast<int>(lines.size()) - n};
}

std::string ViewProtectLines(std::string_view text, int width) {
  // By display width (wide characters count two), keeping the styles of the part that stays.
  return tui::Truncate(text, width <= 0 ? 80 : width, "…");
}

int ViewPadWidth(std::string_view text, int min) { return std::max(VisibleWidth(text), min); }

}  // namespace penlark::cli
