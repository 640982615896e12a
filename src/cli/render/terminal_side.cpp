// What this library asks of the terminal itself: the background probe, raw mode and whole
// writes. Kept apart from the drawing code, which cannot include the terminal header: it and the
// styling library's colour header each name their own colour triple.
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

#include "tui/terminal.h"

namespace penlark::cli {

std::optional<std::array<int, 3>> queryBackgroundOnStdio();
std::optional<std::array<int, 3>> parseOsc11(std::string_view reply);
base::Result<std::shared_ptr<void>> enterRawMode(int fd);
base::Status writeAllTo(int fd, std::string_view s);

// Raw mode on fd, restored when the returned handle is dropped.
base::Result<std::shared_ptr<void>> enterRawMode(int fd) {
  auto raw = tui::RawMode::Enter(fd);
  if (!raw) return base::Fail(raw.error());
  return std::shared_ptr<void>(new tui::RawMode(std::move(*raw)),
                               [](void* p) { delete static_cast<tui::RawMode*>(p); });
}

base::Status writeAllTo(int fd, std::string_view s) { return tui::WriteAll(fd, s); }

std::optional<std::array<int, 3>> queryBackgroundOnStdio() {
  auto rgb = tui::QueryBackgroundColor(STDIN_FILENO, STDOUT_FILENO);
  if (!rgb) return std::nullopt;
  return std::array<int, 3>{rgb->R, rgb->G, rgb->B};
}

std::optional<std::array<int, 3>> parseOsc11(std::string_view reply) {
  auto rgb = tui::ParseBackgroundReply(reply);
  if (!rgb) return std::nullopt;
  return std::array<int, 3>{rgb->R, rgb->G, rgb->B};
}

}  // namespace penlark::cli
