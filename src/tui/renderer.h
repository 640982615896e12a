// The renderer: turns the model's view into the bytes that bring the screen up to date. It
// remembers the last frame and writes only the lines that changed, each frame wrapped in
// synchronized-output mode (DEC 2026) so the terminal shows it whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace penlark::tui {

// The terminal cursor's shape (the DECSCUSR values); Default is the terminal's own setting.
enum class CursorShape : uint8_t {
  Default = 0,
  BlinkingBlock = 1,
  Block = 2,
  BlinkingUnderline = 3,
  Underline = 4,
  BlinkingBar = 5,
  Bar = 6,
};

// Where the model wants the terminal's cursor (0-based cells); none keeps it hidden. Shape and
// colour ("#rrggbb"; empty: the terminal's default) are sent when they change; the program puts
// the terminal's defaults back on exit.
struct Cursor {
  Cursor() = default;
  Cursor(int x, int y, CursorShape shape = CursorShape::Default, std::string color = {})
      : X(x), Y(y), Shape(shape), Color(std::move(color)) {}
  int X = 0;
  int Y = 0;
  CursorShape Shape = CursorShape::Default;
  std::string Color;
  bool operator==(const Cursor&) const = default;
};

// One view: the screen's text (lines separated by "\n", with ANSI styling) and the cursor.
struct Frame {
  Frame() = default;
  Frame(std::string c) : Content(std::move(c)) {}  // NOLINT(google-explicit-constructor)
  Frame(const char* c) : Content(c) {}             // NOLINT(google-explicit-constructor)
  Frame(std::string c, std::optional<Cursor> cur) : Content(std::move(c)), Cursor(cur) {}
  std::string Content;
  std::optional<tui::Cursor> Cursor;
};

class Renderer {
 public:
  Renderer(int width, int height) : width_(width), height_(height) {}

  // The bytes that turn the screen showing the last frame into one showing f. An unchanged
  // frame gives an empty string. Lines past the screen's height are dropped from the top, so
  // the bottom of the view (an input line, a status bar) stays visible. Lines longer than the
  // width are cut by the terminal (the program turns auto-wrap off).
  std::string Render(const Frame& f);

  // A new size: the next frame is drawn whole on a cleared screen.
  void Resize(int width, int height);
  // Forgets what is on the screen: the next frame clears it and draws everything (after the
  // clear-screen command or the return from an external program).
  void Repaint() { repaint_ = true; }

  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  int width_, height_;
  bool repaint_ = true;
  std::vector<std::string> lines_;  // what the screen shows, one entry per row
  std::optional<Cursor> cursor_;
  CursorShape shape_ = CursorShape::Default;  // as last sent to the terminal
  std::string color_;
};

// The frame limiter: the earliest time the next frame may be drawn, given the last one and a
// cap in frames per second (at least 1).
std::chrono::steady_clock::time_point NextFrameAt(std::chrono::steady_clock::time_point last, int fps);
// Whether a frame may be drawn at now.
bool FrameDue(std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now, int fps);

}  // namespace penlark::tui
