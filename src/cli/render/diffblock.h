// The diff block a file-writing tool's result shows in the transcript: a card head with the
// change counts, then one row per diff line with a line-number gutter, added and removed lines on
// coloured bars, and the code highlighted by the file's language.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"

namespace penlark::cli {

// The block's lines; none for an empty diff. max_rows > 0 folds bodies of more diff lines.
std::vector<std::string> DiffBlock(std::string_view tool, std::string_view args_json, const event::FileDiff& d,
                                   int width, int max_rows);
// "+a -r" coloured; "" when both are zero.
std::string DiffStat(const event::FileDiff& d);
// The body rows of a unified diff. A line wider than the rows wraps under the gutter (the
// further rows of an added or removed line keep its bar, without number or sign); it is never cut.
// max_rows > 0 folds a body of more diff lines than that.
std::vector<std::string> DiffBody(std::string_view diff, std::string_view path, int width, int max_rows);
// Digits of the largest start+count of the hunk headers, at least 2.
int GutterWidth(const std::vector<std::string>& lines);

}  // namespace penlark::cli
