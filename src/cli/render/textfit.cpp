/*
 * Measures and cuts text for terminal columns using textwidth's grapheme clusters and their
 * widths, so a cluster's column width, not its byte count, decides what fits. TakeLeftWidth and
 * TakeRightWidth keep whole clusters from one end; CompactEnd and CompactMiddle first ask
 * VisibleWidth whether a cut is needed, then join those pieces with "…".
 */
#include "cli/render/textfit.h"

#include <algorithm>

#include "base/utf8.h"
#include "textwidth/textwidth.h"
#include "tui/text.h"

namespace penlark::cli {

int VisibleWidth(std::string_view text) { return textwidth::StringWidth(text); }

std::string PadRight(std::string_view text, int width) {
  std::string out(text);
  const int w = VisibleWidth(text);
  // Only a shortfall is filled: text of width 2 padded to 5 gets 3 spaces, and text already at or
  // over width comes back unchanged.
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

// Widths below 4, including zero or negative, are raised to 4 before wrapping.
std::string WrapAnsi(std::string_view text, int width) { return tui::WordWrap(text, std::max(width, 4)); }

}  // namespace penlark::cli

namespace penlark::cli {

std::string OneLineText(std::string_view text) {
  std::string out;
  // pending marks blanks seen since the last kept character; it is only set once out has content
  // and a space is only written before a later character, so "  a \n b " becomes "a b" with no
  // leading or trailing space.
  bool pending = false;
  for (char ch : text) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += ch;
  }
  return out;
}

std::string TakeLeftWidth(std::string_view text, int width) {
  // Plain text: the width of a prefix is the sum of its clusters' widths.
  std::string out;
  int used = 0;
  for (std::string_view g : textwidth::Graphemes(text)) {
    const int w = textwidth::ClusterWidth(g);
    // Stops at the first cluster that would overflow even if a later, narrower one would fit, so
    // the result is a true prefix; width 0 or less gives an empty string.
    if (used + w > width) break;
    used += w;
    out.append(g);
  }
  return out;
}

std::string TakeRightWidth(std::string_view text, int width) {
  const auto clusters = textwidth::Graphemes(text);
  int used = 0;
  size_t first = clusters.size();
  // Walks back from the last cluster; afterwards first is the index of the earliest cluster kept,
  // and clusters are then appended in their original order.
  while (first > 0) {
    const int w = textwidth::ClusterWidth(clusters[first - 1]);
    if (used + w > width) break;
    used += w;
    --first;
  }
  std::string out;
  for (size_t i = first; i < clusters.size(); ++i) out.append(clusters[i]);
  return out;
}

std::string CompactEnd(std::string_view text, int width) {
  if (width <= 0 || VisibleWidth(text) <= width) return std::string(text);
  if (width == 1) return "…";
  // The "…" takes one column, so width − 1 is left for text: "abcdef" at width 4 becomes "abc…".
  return TakeLeftWidth(text, width - 1) + "…";
}

std::string CompactMiddle(std::string_view text, int width) {
  if (width <= 0 || VisibleWidth(text) <= width) return std::string(text);
  if (width <= 3) return CompactEnd(text, width);
  // a is the width − 1 columns left after the ellipsis; the left side gets a/2 and the right the
  // remainder, so "abcdefghij" at width 8 gives a = 7, left 3, right 4: "abc…ghij".
  const int a = width - 1;
  return TakeLeftWidth(text, a / 2) + "…" + TakeRightWidth(text, width - a / 2 - 1);
}

std::string ClampPlain(std::string_view text, int limit) {
  // Tabs are expanded before cutting so each tab is counted at its expanded column width.
  return TakeLeftWidth(textwidth::ExpandTabs(text, kToolTabStop), std::max(limit, 1));
}

}  // namespace penlark::cli
