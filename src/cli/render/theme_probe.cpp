// The terminal side of the background probe. Kept apart from theme.cpp, which cannot include the
// terminal header: it and the styling library's colour header each name their own colour triple.
#include <unistd.h>

#include <array>
#include <optional>
#include <string_view>

#include "tui/terminal.h"

namespace penlark::cli {

std::optional<std::array<int, 3>> queryBackgroundOnStdio();
std::optional<std::array<int, 3>> parseOsc11(std::string_view reply);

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
