// Styles: text attributes, colours, borders, padding, margins, width and alignment, rendered to
// text with ANSI escape sequences; horizontal and vertical joins of rendered blocks; and style
// ranges over text that already carries escape sequences.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tui/color.h"

namespace penlark::tui {

// Where a block or a line sits in the room it has: 0 is left (or top), 1 right (or bottom).
using Position = double;
inline constexpr Position kLeft = 0.0;
inline constexpr Position kCenter = 0.5;
inline constexpr Position kRight = 1.0;
inline constexpr Position kTop = 0.0;
inline constexpr Position kBottom = 1.0;

// The characters of a border. Each is one column wide; the middle ones are for callers that
// draw tables and dividers with the same set.
struct Border {
  std::string Top, Bottom, Left, Right;
  std::string TopLeft, TopRight, BottomLeft, BottomRight;
  std::string MiddleLeft, MiddleRight, Middle, MiddleTop, MiddleBottom;
};

Border NormalBorder();   // ─ │ ┌ ┐ └ ┘ ├ ┤ ┼ ┬ ┴
Border RoundedBorder();  // ─ │ ╭ ╮ ╰ ╯
Border ThickBorder();    // ━ ┃ ┏ ┓ ┗ ┛
Border DoubleBorder();   // ═ ║ ╔ ╗ ╚ ╝

// A style is a value: every setter returns a changed copy, so a shared style can be the start of
// a more specific one.
class Style {
 public:
  Style Foreground(Color c) const;
  Style Background(Color c) const;
  Style Bold(bool v = true) const;
  Style Faint(bool v = true) const;
  Style Italic(bool v = true) const;
  Style Underline(bool v = true) const;
  Style Reverse(bool v = true) const;

  // The border's characters and which sides are drawn.
  Style SetBorder(const tui::Border& b, bool top = true, bool right = true, bool bottom = true,
                  bool left = true) const;
  Style BorderTop(bool v) const;
  Style BorderRight(bool v) const;
  Style BorderBottom(bool v) const;
  Style BorderLeft(bool v) const;
  // The colours of all four sides, or of one.
  Style BorderForeground(Color c) const;
  Style BorderBackground(Color c) const;
  Style BorderTopForeground(Color c) const;
  Style BorderRightForeground(Color c) const;
  Style BorderBottomForeground(Color c) const;
  Style BorderLeftForeground(Color c) const;

  // CSS order: all; vertical, horizontal; top, right, bottom, left.
  Style Padding(int all) const { return Padding(all, all, all, all); }
  Style Padding(int vertical, int horizontal) const {
    return Padding(vertical, horizontal, vertical, horizontal);
  }
  Style Padding(int top, int right, int bottom, int left) const;
  Style PaddingTop(int v) const;
  Style PaddingRight(int v) const;
  Style PaddingBottom(int v) const;
  Style PaddingLeft(int v) const;
  Style Margin(int all) const { return Margin(all, all, all, all); }
  Style Margin(int vertical, int horizontal) const {
    return Margin(vertical, horizontal, vertical, horizontal);
  }
  Style Margin(int top, int right, int bottom, int left) const;
  Style MarginTop(int v) const;
  Style MarginRight(int v) const;
  Style MarginBottom(int v) const;
  Style MarginLeft(int v) const;

  // The width of the block inside its border (text and padding); 0 = as wide as the text.
  // Text is word-wrapped to fit and every line is padded to the width.
  Style Width(int w) const;
  // Lines of the finished block (borders and margins included) are cut to this; 0 = no limit.
  Style MaxWidth(int w) const;
  // Horizontal alignment of the lines inside the block.
  Style Align(Position p) const;
  // Inline rendering: the text attributes only, line breaks removed, no layout.
  Style Inline(bool v = true) const;

  const Color& GetForeground() const { return fg_; }
  const Color& GetBackground() const { return bg_; }
  bool GetBold() const { return bold_; }
  bool GetReverse() const { return reverse_; }
  int GetWidth() const { return width_; }
  const tui::Border& GetBorder() const { return border_; }
  bool GetBorderTop() const { return sides_[0]; }
  bool GetBorderRight() const { return sides_[1]; }
  bool GetBorderBottom() const { return sides_[2]; }
  bool GetBorderLeft() const { return sides_[3]; }
  const Color& GetBorderTopForeground() const { return border_fg_[0]; }
  int GetPaddingLeft() const { return padding_[3]; }
  int GetPaddingRight() const { return padding_[1]; }
  // Columns and rows taken by padding, borders and margins together.
  int GetHorizontalFrameSize() const;
  int GetVerticalFrameSize() const;

  // The SGR sequence that turns on this style's text attributes and colours under the current
  // colour profile ("" when the style sets none).
  std::string OpenSequence() const;

  // Renders text as a block of this style. Tabs become four spaces.
  std::string Render(std::string_view text) const;

 private:
  std::string styleText(std::string_view line, const std::string& open) const;
  std::string whitespace(int n, const std::string& bg_open) const;

  Color fg_, bg_;
  bool bold_ = false, faint_ = false, italic_ = false, underline_ = false, reverse_ = false;
  tui::Border border_;
  std::array<bool, 4> sides_{};  // top, right, bottom, left
  std::array<Color, 4> border_fg_, border_bg_;
  std::array<int, 4> padding_{}, margin_{};
  int width_ = 0, max_width_ = 0;
  Position align_ = kLeft;
  bool inline_ = false;
};

// Joins rendered blocks side by side; shorter blocks are placed by pos (Top, Center, Bottom)
// and every block's lines are padded to its own width.
std::string JoinHorizontal(Position pos, const std::vector<std::string>& blocks);
// Stacks rendered blocks; narrower lines are placed by pos (Left, Center, Right).
std::string JoinVertical(Position pos, const std::vector<std::string>& blocks);

// A style over the display columns [start, end) of a line.
struct Range {
  int Start = 0;
  int End = 0;
  tui::Style Style;
};

// Applies styles to ranges of display columns of one line that already carries escape
// sequences. Inside a range the style is opened again after every SGR sequence of the text (so
// a reset in the text does not end it); after the range the text's own styles are restored.
// Ranges are taken in order and should not overlap.
std::string StyleRanges(std::string_view line, const std::vector<Range>& ranges);

}  // namespace penlark::tui
