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
