// The terminal itself: raw mode, its size, the escape sequences that switch its modes, and
// queries answered by the terminal (the background colour).
#pragma once

#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tui/color.h"
#include "tui/message.h"

namespace penlark::tui {

bool IsTerminal(int fd);

// The size of the terminal behind fd.
base::Result<WindowSizeMsg> TerminalSize(int fd);

// Raw mode on a terminal, restored by Restore or the destructor.
class RawMode {
 public:
  RawMode() = default;
  ~RawMode() { Restore(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  RawMode(RawMode&& o) noexcept : fd_(o.fd_), saved_(o.saved_) { o.fd_ = -1; }
  RawMode& operator=(RawMode&& o) noexcept;

  // Saves fd's settings and switches it to raw mode: no echo, no line editing, no signals from
  // keys, no output processing, reads return as soon as a byte is there.
  static base::Result<RawMode> Enter(int fd);
  // Puts the saved settings back (once).
  void Restore();
  bool Active() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const struct termios& Saved() const { return saved_; }

 private:
  int fd_ = -1;
  struct termios saved_ {};
};

// Parses a reply to the OSC 11 background query: the value after the first "]11;" up to BEL, or
// else up to ST, or else to the end, trimmed; "#rrggbb", or "rgb:"/"rgba:" with three
// hexadecimal components of 1 to 4 digits each scaled to 0..255 (v*255/(16^n-1), truncated).
std::optional<Rgb> ParseBackgroundReply(std::string_view reply);

// Asks the terminal for its background colour (OSC 11) and waits up to timeout for the reply.
// Meant for start-up, before a Program takes the terminal: in_fd is put into raw, non-blocking
// mode for the query and restored after. Anything read meanwhile is consumed. No answer when
// either descriptor is not a terminal, the terminal does not reply in time, or the reply does
// not parse.
std::optional<Rgb> QueryBackgroundColor(int in_fd, int out_fd,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(80));

// Writes all of s to fd, retrying after interruptions.
base::Status WriteAll(int fd, std::string_view s);

// Escape sequences the program uses.
namespace seq {
inline constexpr std::string_view kAltScreenOn = "\x1b[?1049h";
inline constexpr std::string_view kAltScreenOff = "\x1b[?1049l";
inline constexpr std::string_view kCursorShow = "\x1b[?25h";
inline constexpr std::string_view kCursorHide = "\x1b[?25l";
inline constexpr std::string_view kAutoWrapOn = "\x1b[?7h";
inline constexpr std::string_view kAutoWrapOff = "\x1b[?7l";
inline constexpr std::string_view kMouseCellMotionOn = "\x1b[?1002h\x1b[?1006h";
inline constexpr std::string_view kMouseAllMotionOn = "\x1b[?1003h\x1b[?1006h";
inline constexpr std::string_view kMouseOff = "\x1b[?1002l\x1b[?1003l\x1b[?1006l";
inline constexpr std::string_view kPasteOn = "\x1b[?2004h";
inline constexpr std::string_view kPasteOff = "\x1b[?2004l";
inline constexpr std::string_view kFocusOn = "\x1b[?1004h";
inline constexpr std::string_view kFocusOff = "\x1b[?1004l";
// The kitty keyboard protocol, "disambiguate" level: modified enter, tab and backspace and
// ctrl/super combinations arrive as CSI u. Pushed on start, popped on exit.
inline constexpr std::string_view kKittyPush = "\x1b[>1u";
inline constexpr std::string_view kKittyPop = "\x1b[<u";
inline constexpr std::string_view kResetStyle = "\x1b[0m";
inline constexpr std::string_view kCursorColorReset = "\x1b]112\x07";
inline constexpr std::string_view kCursorShapeReset = "\x1b[0 q";
}  // namespace seq

// The OSC 12 sequence that sets the cursor colour ("#rrggbb" or a colour name).
std::string CursorColorSeq(std::string_view color);
// The OSC 52 sequence that puts text on the system clipboard.
std::string ClipboardSeq(std::string_view text);

}  // namespace penlark::tui
