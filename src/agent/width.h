// Terminal widths of streamed text, used by the text sink to know how many rows an answer took
// on the screen before it is replaced by its rendered form.
#pragma once

#include <string>
#include <string_view>

namespace penlark::agent {

// The text without colour sequences (ESC "[" digits and semicolons "m").
std::string StripColor(std::string_view text);

// Display columns of one line of text: wide East Asian characters count 2, combining marks 0,
// colour sequences nothing.
int DisplayWidth(std::string_view line);

// Rows that text occupies when printed from the start of a row on a terminal `width` columns
// wide (80 when width is 0 or less), beyond the first: its line feeds plus the extra rows of
// every line that wraps.
int StreamedRows(std::string_view text, int width);

}  // namespace penlark::agent
