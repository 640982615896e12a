#include "cli/render/textfit.h"

#include <algorithm>

#include "textwidth/textwidth.h"
#include "tui/text.h"

namespace penlark::cli {

int VisibleWidth(std::string_view text) { return textwidth::StringWidth(text); }

std::string PadRight(std::string_view text, int width) {
  std::string out(text);
  const int w = VisibleWidth(text);
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

std::string WrapAnsi(std::string_view text, int width) { return tui::WordWrap(text, std::max(width, 4)); }

}  // namespace penlark::cli
