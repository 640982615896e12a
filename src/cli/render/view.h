// The pieces of the chat screen that are not Markdown: the card announcing a tool call, the
// connector under which its output hangs, the transcript window with the mouse selection and a
// one-column scrollbar, the plain text of a selection, the small line builders of panels and
// views, and cutting text to a number of columns.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace penlark::cli {

// ---- tool cards ----

// "  ● Name(argument)" fitted to width: the dot coloured by the tool's kind, the name bold, the
// argument cut to the room left. Outside text in the argument is shown, not obeyed.
std::string ToolCard(std::string_view name, std::string_view args_json, int width);
// The card without its indent and dot.
std::string ToolHead(std::string_view name, std::string_view arg, int width);
// "●" in the colour of the tool's kind.
std::string ToolDot(std::string_view name);
// The word shown for a tool: an MCP tool's own part, a built-in tool's display name, else the
// name.
std::string ToolDisplayName(std::string_view name);
// The argument a card shows for a call.
std::string ToolArg(std::string_view name, std::string_view args_json);
// The string elements of an array joined with ", "; "" for anything else.
std::string ArgList(const base::json::Value& v);
// Lines hung under a card: "  ⎿  " before the first, five spaces before the others.
std::string ConnectorBlock(const std::vector<std::string>& lines);

// ---- transcript ----

// The text as a block of exactly width columns (words wrapped, long words broken, lines padded);
// width 0 or less returns the text.
std::string WrapTranscript(std::string_view text, int width);

struct SelPos {
  int Line = 0;  // index in the wrapped transcript lines
  int Col = 0;   // display column in that line
  bool operator==(const SelPos&) const = default;
};
struct Selection {
  bool Active = false;
  SelPos Anchor, Head;
  bool Empty() const { return Anchor == Head; }
  // (start, end) in (line, column) order; the end column is exclusive.
  std::pair<SelPos, SelPos> Normalized() const;
};

// The visible window of the wrapped transcript: Height rows from Offset, each Width columns,
// with the selection in reverse video and a scrollbar column at the right.
struct TranscriptWindow {
  const std::vector<std::string>* Lines = nullptr;
  int Width = 0;
  int Height = 0;
  int Offset = 0;
  Selection Sel;
};
std::string RenderTranscript(const TranscriptWindow& w);
// One scrollbar cell for row of a window of height over total lines.
std::string ScrollbarCell(int row, int total, int height, int thumb_start, int thumb_len);
// The selected text without colours and without trailing spaces on each line.
std::string SelectedText(const std::vector<std::string>& lines, const Selection& sel);

// ---- view helpers ----

std::string ViewHeader(std::string_view text);  // accent
std::string ViewSubhead(std::string_view text);  // "  " + text, faint
std::string ViewMeta(std::string_view text);     // faint
std::string ViewStatus(std::string_view text);   // accent
std::string ViewHint(std::string_view text);     // "  " + text, faint
// "  +n more noun" in faint; "" when n <= 0.
std::string ViewMore(int n, std::string_view noun);
std::string ViewCompactPath(std::string_view text, int width);
std::string ViewCompactText(std::string_view text, int width);
// The first n lines of body (trailing line feeds removed) and how many lines were left out.
std::pair<std::string, int> ViewBodyPreview(std::string_view body, int n);
// Every line cut at the end to width columns with "…" (80 when width <= 0), escape sequences
// kept and not counted; a list cuts its rows with it so that none runs past the screen's edge.
std::string ViewProtectLines(std::string_view text, int width);
// The larger of the text's display width and min.
int ViewPadWidth(std::string_view text, int min);

}  // namespace penlark::cli
