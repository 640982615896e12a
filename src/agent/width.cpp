/*
 * Measures streamed terminal text: colour sequences are dropped, grapheme cluster widths are
 * summed per line, and those line widths give the extra rows the text wrapped onto.
 */
#include "agent/width.h"

#include "textwidth/textwidth.h"

namespace penlark::agent {

std::string StripColor(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      // An escape not closed by 'm' is kept as ordinary text, one byte at a time.
      if (j < text.size() && text[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

int DisplayWidth(std::string_view line) {
  const std::string plain = StripColor(line);
  int width = 0;
  for (std::string_view cluster : textwidth::Graphemes(plain)) width += textwidth::ClusterWidth(cluster);
  return width;
}

int StreamedRows(std::string_view text, int width) {
  if (width <= 0) width = 80;
  int rows = 0;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    const std::string_view piece =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    const int w = DisplayWidth(piece);
    // A line exactly `width` columns wide adds no row; with width 80 and w 81, (81-1)/80 gives 1
    // extra row.
    if (w > 0) rows += (w - 1) / width;
    if (nl == std::string_view::npos) break;
    ++rows;  // the line feed itself
    start = nl + 1;
  }
  return rows;
}

}  // namespace penlark::agent
