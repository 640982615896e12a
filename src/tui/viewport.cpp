/*
 * Keeps the viewport's content either as its own split lines or as a span the caller owns. Every
 * change to content or height re-clamps the offset through SetYOffset, so the window never runs
 * past the last line. VisibleLines slices height lines from the offset, cutting and padding each
 * to the width, and View joins them with newlines.
 */
#include "tui/viewport.h"

#include <algorithm>

#include "base/term.h"
#include "tui/text.h"

namespace penlark::tui {

// Negative sizes are stored as 0.
Viewport::Viewport(int width, int height) : width_(std::max(width, 0)), height_(std::max(height, 0)) {}

void Viewport::SetWidth(int w) { width_ = std::max(w, 0); }

void Viewport::SetHeight(int h) {
  height_ = std::max(h, 0);
  // With 10 lines, height 3 and offset 7, growing the height to 5 lowers the largest offset to 5,
  // so the offset is clamped to 5.
  SetYOffset(y_offset_);
}

void Viewport::setLines(std::string_view text) {
  lines_ = SplitLines(text);
  external_ = false;
  // Clearing the span drops any borrowed lines from an earlier SetLines.
  ext_ = {};
  // Content that shrank below the window keeps the last line at the bottom.
  SetYOffset(y_offset_);
}

void Viewport::SetContent(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly followed by LF is dropped; a lone CR goes on to the sanitiser.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized.push_back(text[i]);
  }
  setLines(base::SanitizeTerminal(normalized));
}

void Viewport::SetTrustedContent(std::string_view styled) { setLines(styled); }

void Viewport::SetLines(std::span<const std::string> lines) {
  lines_.clear();
  external_ = true;
  ext_ = lines;
  SetYOffset(y_offset_);
}

int Viewport::MaxYOffset() const { return std::max(0, TotalLineCount() - height_); }

void Viewport::SetYOffset(int y) { y_offset_ = std::clamp(y, 0, MaxYOffset()); }

double Viewport::ScrollPercent() const {
  int max = MaxYOffset();
  // When everything fits, the view counts as fully scrolled, and this also avoids dividing by
  // zero.
  if (max == 0) return 1.0;
  return static_cast<double>(y_offset_) / max;
}

Cmd Viewport::Update(const Msg& msg) {
  const auto* m = msg.As<MouseMsg>();
  // Only wheel presses scroll; every other message returns an empty Cmd.
  if (m == nullptr || !MouseWheelEnabled || m->Action != MouseAction::Press) return {};
  if (m->Button == MouseButton::WheelUp) {
    ScrollUp(MouseWheelDelta);
  } else if (m->Button == MouseButton::WheelDown) {
    ScrollDown(MouseWheelDelta);
  }
  return {};
}

std::vector<std::string> Viewport::VisibleLines() const {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(height_));
  const auto shown = Lines();
  for (int i = 0; i < height_; ++i) {
    size_t idx = static_cast<size_t>(y_offset_ + i);
    // Rows past the end of the content are shown as blank lines.
    std::string line = idx < shown.size() ? shown[idx] : std::string();
    if (width_ > 0) {
      // Lines are cut by display width and padded with spaces; a width of 0 leaves them as they
      // are.
      line = Truncate(line, width_);
      int w = StringWidth(line);
      if (w < width_) line.append(static_cast<size_t>(width_ - w), ' ');
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::string Viewport::View() const {
  std::string out;
  auto lines = VisibleLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace penlark::tui
