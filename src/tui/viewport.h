// A scrolling viewport over lines of text: the visible window is height lines from the vertical
// offset on.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tui/cmd.h"
#include "tui/message.h"

namespace penlark::tui {

class Viewport {
 public:
  Viewport(int width = 0, int height = 0);

  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetWidth(int w);
  void SetHeight(int h);

  // Content from outside the application (a file, a tool's output, a model's answer): passed
  // through the terminal sanitiser so it can never drive the terminal.
  void SetContent(std::string_view text);
  // Styled content that the application composed itself: kept as it is, escapes included.
  void SetTrustedContent(std::string_view styled);
  // Styled lines the caller owns and keeps unchanged until the next Set call: nothing is copied
  // or split, so a long text that the caller keeps as lines costs only the visible rows.
  void SetLines(std::span<const std::string> lines);
  std::span<const std::string> Lines() const { return external_ ? ext_ : std::span<const std::string>(lines_); }

  int YOffset() const { return y_offset_; }
  // Sets the offset, kept within 0 .. MaxYOffset().
  void SetYOffset(int y);
  // The largest offset: the last line at the bottom of the window (0 when everything fits).
  int MaxYOffset() const;
  bool AtTop() const { return y_offset_ <= 0; }
  bool AtBottom() const { return y_offset_ >= MaxYOffset(); }
  int TotalLineCount() const { return static_cast<int>(Lines().size()); }
  // Percent of the way down, 0 to 1.
  double ScrollPercent() const;

  void GotoTop() { SetYOffset(0); }
  void GotoBottom() { SetYOffset(MaxYOffset()); }
  void ScrollUp(int n) { SetYOffset(y_offset_ - n); }
  void ScrollDown(int n) { SetYOffset(y_offset_ + n); }
  void PageUp() { ScrollUp(height_); }
  void PageDown() { ScrollDown(height_); }

  // Mouse-wheel scrolling, when enabled.
  bool MouseWheelEnabled = true;
  int MouseWheelDelta = 3;

  // Scrolls on wheel messages; other messages are ignored.
  Cmd Update(const Msg& msg);

  // The visible lines, each cut and padded to the width (when the width is set), padded with
  // blank lines to the height.
  std::vector<std::string> VisibleLines() const;
  std::string View() const;

 private:
  void setLines(std::string_view text);

  int width_ = 0, height_ = 0;
  int y_offset_ = 0;
  std::vector<std::string> lines_;    // owned content (SetContent, SetTrustedContent)
  bool external_ = false;             // the window shows the caller's lines (SetLines)
  std::span<const std::string> ext_;  // those lines
};

}  // namespace penlark::tui
