// Markdown and TeX as the terminal shows them: whatever a model answers, at any width, with colour
// or without, no control character of its own reaches the terminal (the output's only escapes are
// the renderer's colour sequences, its only control character the line feed), and an answer in
// valid UTF-8 is rendered in valid UTF-8. TeX converted on its own keeps to the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/render/markdown.h"
#include "cli/render/tex.h"
#include "cli/render/theme.h"
#include "fuzz/fuzz_support.h"
#include "tui/color.h"

namespace {

// Whether text holds no control character (C0, DEL, C1) but line feeds and "ESC [ digits ; m".
bool onlyOurControls(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') continue;
    if (c == 0x1b) {
      if (i + 1 >= text.size() || text[i + 1] != '[') return false;
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j >= text.size() || text[j] != 'm') return false;
      i = j;
      continue;
    }
    if (c < 0x20 || c == 0x7f) return false;
    // C1 controls as UTF-8 (U+0080..U+009F), or as the raw bytes of invalid input.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  namespace cli = penlark::cli;
  auto in = penlark::fuzz::TakeSeed(data, size);
  const bool colour = in.Seed % 2 == 1;
  cli::SetUseColor(colour);
  if (colour) penlark::tui::SetColorProfile(penlark::tui::Profile::ANSI256);
  const int width = static_cast<int>(in.Seed % 120) - 10;  // from -10 (the default) up
  const bool valid = penlark::fuzz::ValidUTF8(in.Text);

  const std::string out = cli::MdRenderer(width).Render(in.Text);
  Check(onlyOurControls(out), "no control character of the answer reaches the terminal");
  if (valid) Check(penlark::fuzz::ValidUTF8(out), "valid UTF-8 stays valid");

  const std::string tex = cli::LatexToUnicode(in.Text);
  if (valid) Check(penlark::fuzz::ValidUTF8(tex), "TeX converts to valid UTF-8");
  return 0;
}
