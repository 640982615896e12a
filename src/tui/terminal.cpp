/*
 * Works with a terminal through POSIX calls. It checks descriptors, reads the window size,
 * switches raw mode on and off, asks for the background colour and parses the reply, writes whole
 * buffers, and builds OSC sequences for the cursor colour and the clipboard. RawMode keeps the
 * saved settings and the descriptor: Enter saves and switches, and Restore puts the settings back
 * once, then marks itself empty. QueryBackgroundColor puts these together: raw mode, non-blocking
 * input, a written query, then polled reads until the reply parses or the time runs out.
 */
#include "tui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"

namespace penlark::tui {

bool IsTerminal(int fd) { return fd >= 0 && isatty(fd) == 1; }

base::Result<WindowSizeMsg> TerminalSize(int fd) {
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return base::Fail(base::ErrnoError("terminal size", errno));
  // A terminal that reports zero columns or rows counts as unknown.
  if (ws.ws_col == 0 || ws.ws_row == 0) return base::Fail("terminal size: unknown");
  return WindowSizeMsg{ws.ws_col, ws.ws_row};
}

RawMode& RawMode::operator=(RawMode&& o) noexcept {
  if (this != &o) {
    // The terminal this object already holds is restored before it takes over o's, and o is left
    // with fd -1 so its Restore does nothing.
    Restore();
    fd_ = o.fd_;
    saved_ = o.saved_;
    o.fd_ = -1;
  }
  return *this;
}

base::Result<RawMode> RawMode::Enter(int fd) {
  RawMode m;
  if (tcgetattr(fd, &m.saved_) != 0) return base::Fail(base::ErrnoError("terminal settings", errno));
  struct termios raw = m.saved_;
  // Turns off input translation, flow control, output processing, echo, line buffering and signal
  // keys, and sets 8-bit characters. Every byte then arrives unchanged and at once; Ctrl-C, for
  // example, is read as a byte.
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // read waits for at least one byte, with no timer between bytes.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSANOW: keys typed just before (or right after an external program ended) are kept.
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return base::Fail(base::ErrnoError("raw mode", errno));
  m.fd_ = fd;
  return m;
}

void RawMode::Restore() {
  if (fd_ < 0) return;
  // TCSAFLUSH: input still unread (say, mouse reports sent before the modes were switched off)
  // is dropped instead of reaching whatever reads the terminal next.
  tcsetattr(fd_, TCSAFLUSH, &saved_);
  fd_ = -1;
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<int> Component(std::string_view s) {
  s = Trim(s);
  // Accepts one to four hex digits per channel.
  if (s.empty() || s.size() > 4) return std::nullopt;
  long v = 0;
  for (char c : s) {
    int d = base::strings::HexDigitValue(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + d;
  }
  // Scales to 0..255 as value * 255 / (16^n - 1). Example: "ffff" gives 255, "80" gives 128, "8"
  // gives 8 * 255 / 15 = 136.
  const long max = (1L << (4 * s.size())) - 1;
  return static_cast<int>(v * 255 / max);
}

}  // namespace

std::optional<Rgb> ParseBackgroundReply(std::string_view reply) {
  // The marker is searched for anywhere, so bytes before the reply are skipped.
  size_t at = reply.find("]11;");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view v = reply.substr(at + 4);
  // The value ends at the first BEL, or else at ESC \; with neither, it runs to the end.
  if (size_t bel = v.find('\a'); bel != std::string_view::npos) {
    v = v.substr(0, bel);
  } else if (size_t st = v.find("\x1b\\"); st != std::string_view::npos) {
    v = v.substr(0, st);
  }
  v = Trim(v);
  if (v.starts_with("#")) {
    return ParseHex(v);
  }
  if (v.starts_with("rgba:")) {
    v.remove_prefix(5);
  } else if (v.starts_with("rgb:")) {
    v.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  std::optional<int> parts[3];
  // The first two parts must end in a slash. The third runs to the next slash or to the end, so an
  // rgba alpha part is ignored.
  for (int i = 0; i < 3; ++i) {
    size_t slash = v.find('/');
    if (slash == std::string_view::npos && i < 2) return std::nullopt;
    parts[i] = Component(v.substr(0, slash));
    if (!parts[i]) return std::nullopt;
    v = slash == std::string_view::npos ? std::string_view() : v.substr(slash + 1);
  }
  return Rgb{static_cast<uint8_t>(*parts[0]), static_cast<uint8_t>(*parts[1]), static_cast<uint8_t>(*parts[2])};
}

std::optional<Rgb> QueryBackgroundColor(int in_fd, int out_fd, std::chrono::milliseconds timeout) {
  if (!IsTerminal(in_fd) || !IsTerminal(out_fd)) return std::nullopt;
  // Raw mode keeps the reply from being echoed and lets it be read without a newline; it is
  // restored when raw leaves scope.
  auto raw = RawMode::Enter(in_fd);
  if (!raw) return std::nullopt;
  const int flags = fcntl(in_fd, F_GETFL);
  if (flags < 0 || fcntl(in_fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::nullopt;
  struct RestoreFlags {
    int Fd, Flags;
    ~RestoreFlags() { fcntl(Fd, F_SETFL, Flags); }
  } restore_flags{in_fd, flags};  // restored before the raw mode (declared after it)

  if (!WriteAll(out_fd, "\x1b]11;?\x07")) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  // At most 256 bytes are gathered.
  while (got.size() < 256) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Waiting in poll rather than sleeping between reads: the reply is taken as soon as it is there.
    struct pollfd p {
      in_fd, POLLIN, 0
    };
    // duration_cast truncates, so one extra millisecond keeps poll from waking just before the
    // deadline. On a timeout the loop finds no time left and stops.
    int r = poll(&p, 1, static_cast<int>(left.count()) + 1);
    // An interrupted poll is retried; any other poll error ends the wait and falls through to the
    // final parse.
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    char buf[64];
    ssize_t n = read(in_fd, buf, sizeof buf);
    if (n < 0) {
      // Retries on an interrupt or when no data is ready; any other read error gives nullopt.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    if (n == 0) continue;
    got.append(buf, static_cast<size_t>(n));
    // Parsing after every chunk returns as soon as the whole reply is in.
    if (auto rgb = ParseBackgroundReply(got)) return rgb;
  }
  // A last try on whatever arrived before the time or the byte limit ran out.
  return ParseBackgroundReply(got);
}

base::Status WriteAll(int fd, std::string_view s) {
  // Loops because write may accept only part of the buffer.
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd p {
          fd, POLLOUT, 0
        };
        // On a full non-blocking descriptor, waits up to 100 ms for room and then retries whatever
        // poll reports.
        poll(&p, 1, 100);
        continue;
      }
      return base::Fail(base::ErrnoError("write terminal", errno));
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// The colour string is put into the OSC 12 sequence as given and ended with BEL.
std::string CursorColorSeq(std::string_view color) { return "\x1b]12;" + std::string(color) + "\x07"; }

std::string ClipboardSeq(std::string_view text) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Base64-encodes the text into an OSC 52 sequence for selection "c", ended with BEL.
  std::string out = "\x1b]52;c;";
  size_t i = 0;
  // Each full group of 3 bytes becomes 4 characters of 6 bits each.
  for (; i + 2 < text.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(text[i]) << 16) |
                 (static_cast<unsigned char>(text[i + 1]) << 8) | static_cast<unsigned char>(text[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // A last 1 or 2 bytes still give 4 characters: two '=' when one byte is left, one '=' when two
  // are. Example: 5 bytes give 8 characters ending in one '='.
  if (i < text.size()) {
    uint32_t v = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < text.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += "\x07";
  return out;
}

}  // namespace penlark::tui
