// ANSI-aware text: truncating, cutting and wrapping
// text that carries escape sequences without splitting a cluster or losing its styling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "textwidth/textwidth.h"

namespace penlark::tui {

// The measures come from textwidth and are used here under their tui names.
using textwidth::ClusterWidth;
using textwidth::Graphemes;
using textwidth::Scanner;
using textwidth::Segment;
using textwidth::StringWidth;
using textwidth::StripAnsi;

// Tracks which SGR attributes are in effect along a styled text, so that they can be closed
// before a line break and opened again after it. The attributes are kept as a set (the latest
// foreground replaces the previous one, "\e[22m" clears bold), so the sequence that re-opens
// them stays short however many sequences the text holds.
class SgrState {
 public:
  // Feeds one escape sequence; sequences other than SGR are ignored.
  void Apply(std::string_view escape);
  bool Active() const { return !open_.empty(); }
  // One SGR sequence that re-creates the current attributes ("" when none).
  const std::string& Open() const { return open_; }
  void Reset();

 private:
  void rebuild();

  uint16_t flags_ = 0;              // bold, faint, italic, blink, reverse, conceal, strike, overline
  std::string underline_;           // "4", "21" or "4:n"
  std::string fg_, bg_, ul_color_;  // colour parameters as given ("31", "38;5;173", "38;2;1;2;3")
  std::vector<std::string> other_;  // parameters not understood, kept once each
  std::string open_;
};

// Whether an escape sequence is an SGR one ("\e[...m"), and whether it resets all attributes
// ("\e[m", "\e[0m", "\e[0;...m").
bool IsSgr(std::string_view escape);
bool IsSgrReset(std::string_view escape);

inline constexpr std::string_view kResetSgr = "\x1b[0m";

// Truncates each line of a styled text to at most width columns; a line that is cut ends with
// tail (counted in the width). Escape sequences before the cut are kept and the styles still
// open at the cut are closed after the tail.
std::string Truncate(std::string_view text, int width, std::string_view tail = "");

// The display columns [left, right) of one line of styled text. The styles in effect at left
// are opened first and closed at the end; a wide cluster that straddles either edge is replaced
// by spaces for its columns inside the range, so the result keeps its alignment.
std::string Cut(std::string_view line, int left, int right);

// Word-wraps styled text at width columns: lines break between words, a word longer than
// the width is broken, the spaces at a break are dropped, and existing line feeds stay. Every
// line closes the styles open at its end and the next line opens them again. No cluster is
// split (a cluster wider than width gets a line of its own). width <= 0 returns the text.
std::string WordWrap(std::string_view text, int width);

// Like WordWrap but breaks at exactly width columns with no regard for words.
std::string HardWrap(std::string_view text, int width);

// Splits at "\n".
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace penlark::tui
