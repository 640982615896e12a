#include "tui/renderer.h"

#include <fmt/format.h>

#include <algorithm>

#include "tui/text.h"

namespace penlark::tui {

namespace {

constexpr std::string_view kSyncBegin = "\x1b[?2026h";
constexpr std::string_view kSyncEnd = "\x1b[?2026l";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";

// The view's lines; lines past height are dropped from the top and counted in dropped.
std::vector<std::string> SplitLines(std::string_view s, int height, int& dropped) {
  dropped = 0;
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    std::string_view line =
        s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (height >= 0 && lines.size() > static_cast<size_t>(height)) {
    dropped = static_cast<int>(lines.size()) - height;
    lines.erase(lines.begin(), lines.end() - height);
  }
  return lines;
}

void MoveTo(std::string& out, int row, int col) {
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", row + 1, col + 1);
}

}  // namespace

std::string Renderer::Render(const Frame& f) {
  int dropped = 0;
  std::vector<std::string> lines = SplitLines(f.Content, height_, dropped);
  std::optional<Cursor> cursor = f.Cursor;
  if (cursor) cursor->Y -= dropped;
  lines.resize(static_cast<size_t>(std::max(height_, 0)));  // rows past the view are blank

  std::string body;
  if (repaint_) {
    body += "\x1b[H\x1b[2J";
    lines_.assign(lines.size(), std::string());
  }
  for (size_t row = 0; row < lines.size(); ++row) {
    if (!repaint_ && row < lines_.size() && lines_[row] == lines[row]) continue;
    if (repaint_ && lines[row].empty()) continue;  // already cleared
    MoveTo(body, static_cast<int>(row), 0);
    const std::string& line = lines[row];
    const int w = StringWidth(line);
    if (w > width_) {
      body += Truncate(line, width_);
    } else {
      body += line;
    }
    // Reset styling before erasing, so a background colour left open does not fill the rest.
    if (line.find('\x1b') != std::string::npos) body += "\x1b[0m";
    // A full row needs no erase (and erasing there would take its last cell: the cursor stays
    // on the last column).
    if (w < width_) body += "\x1b[K";
  }
  const bool cursor_changed = repaint_ || cursor != cursor_;
  const bool was_repaint = repaint_;
  repaint_ = false;
  lines_ = std::move(lines);
  if (body.empty() && !cursor_changed) return {};

  std::string out;
  out.reserve(body.size() + 48);
  out += kSyncBegin;
  out += kHideCursor;
  out += body;
  if (cursor) {
    // After a repaint the terminal may have been reset (an external program ran), so the
    // shape and colour are sent again.
    if (cursor->Shape != shape_ || (was_repaint && cursor->Shape != CursorShape::Default)) {
      fmt::format_to(std::back_inserter(out), "\x1b[{} q", static_cast<int>(cursor->Shape));
      shape_ = cursor->Shape;
    }
    if (cursor->Color != color_ || (was_repaint && !cursor->Color.empty())) {
      out += cursor->Color.empty() ? std::string("\x1b]112\x07") : "\x1b]12;" + cursor->Color + "\x07";
      color_ = cursor->Color;
    }
    MoveTo(out, std::clamp(cursor->Y, 0, std::max(height_ - 1, 0)),
           std::clamp(cursor->X, 0, std::max(width_ - 1, 0)));
    out += kShowCursor;
  }
  out += kSyncEnd;
  cursor_ = cursor;
  return out;
}

void Renderer::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  repaint_ = true;
}

std::chrono::steady_clock::time_point NextFrameAt(std::chrono::steady_clock::time_point last, int fps) {
  if (fps < 1) fps = 1;
  return last +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) / fps;
}

bool FrameDue(std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now,
              int fps) {
  return now >= NextFrameAt(last, fps);
}

}  // namespace penlark::tui
