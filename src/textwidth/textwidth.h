// Display measures of terminal text: grapheme clusters and their widths, escape sequences
// told apart from the printable text, and the text without them. The terminal UI and the agent's
// row counting both measure with these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace penlark::textwidth {

// One piece of a styled text, as the Scanner hands them out.
struct Segment {
  enum class Kind { Escape, Cluster, Newline };
  Kind Kind = Kind::Cluster;
  std::string_view Text;  // the bytes of the escape sequence, the cluster or the "\n"
  int Width = 0;          // display columns (clusters only)
};

// Splits a text into escape sequences (CSI, OSC, DCS/SOS/PM/APC strings and two-byte ESC
// sequences), grapheme clusters with their display width, and line feeds. A byte that is not
// valid UTF-8 becomes a one-column cluster of its own (terminals draw it as a replacement).
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  bool Next(Segment& seg);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Display width of one grapheme cluster: the width of its first character of non-zero width,
// two when it holds the emoji presentation selector U+FE0F, two for a regional-indicator pair
// (a flag); control characters are zero. Never more than two.
int ClusterWidth(std::string_view cluster);

// Display width of a text, ignoring escape sequences; for a text of several lines, the width
// of its widest line.
int StringWidth(std::string_view text);

// The grapheme clusters of a text (escape sequences are not recognised: use it on plain text).
std::vector<std::string_view> Graphemes(std::string_view text);

// The text without its escape sequences.
std::string StripAnsi(std::string_view text);

// A terminal's own tab stops: every 8 columns. Text a model writes (an answer, its reasoning) is
// laid out with these wherever it is drawn.
inline constexpr int kTerminalTabStop = 8;

// Tabs become blanks up to the next multiple of `stop` display columns (at least 1), so that what
// measures and wraps the text counts them and no tab reaches the terminal; escape sequences take
// no column, and the count starts again after each line feed. `col` is the column the text starts
// at, and on return the column where it ends: a text written in pieces (a stream) keeps its stops.
std::string ExpandTabs(std::string_view text, int stop, int& col);
// The same for a text that starts a line.
std::string ExpandTabs(std::string_view text, int stop);

}  // namespace penlark::textwidth
