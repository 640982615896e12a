// Fitting styled text into terminal columns: widths that ignore escape sequences and count wide
// characters as two, padding, and word wrapping that keeps escape sequences.
#pragma once

#include <string>
#include <string_view>

namespace penlark::cli {

// The display width of text (the widest line of a text of several lines).
int VisibleWidth(std::string_view text);
// text followed by spaces up to width columns; never cuts.
std::string PadRight(std::string_view text, int width);
// Word-wraps at max(width, 4) columns, breaking at word boundaries, cutting words longer than a
// line and keeping escape sequences.
std::string WrapAnsi(std::string_view text, int width);

}  // namespace penlark::cli

namespace penlark::cli {

// The words of text joined by single spaces (line breaks, tabs and runs of blanks become one).
std::string OneLineText(std::string_view text);
// Cut at the end with "…" so the result fits width; width 1 gives "…"; 0 or less, or a text that
// fits, returns the text.
std::string CompactEnd(std::string_view text, int width);
// Cut in the middle with "…" (width − 1 split as left a/2, right the rest); width 3 or less cuts
// at the end.
std::string CompactMiddle(std::string_view text, int width);
// The longest prefix of at most width columns.
std::string TakeLeftWidth(std::string_view text, int width);
// Characters from the end while their widths add up to at most width.
std::string TakeRightWidth(std::string_view text, int width);
// Tab stops of the text of tools (cards, diff blocks, output): every 4 columns. A model's own
// text keeps a terminal's stops (textwidth::kTerminalTabStop).
inline constexpr int kToolTabStop = 4;
// Tabs expanded to kToolTabStop (textwidth::ExpandTabs), then cut to at most limit columns
// (limit <= 0 counts as 1), with no mark.
std::string ClampPlain(std::string_view text, int limit);

}  // namespace penlark::cli
