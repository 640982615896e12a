// The terminal Markdown renderer: a model answer (or a complete part of one) becomes terminal
// text wrapped to a width, styled in the current palette, with headings, lists, quotes, code,
// rules and tables drawn with box-drawing characters and TeX maths shown as Unicode.
#pragma once

#include <string>
#include <string_view>

#include "agent/interfaces.h"

namespace penlark::cli {

class MdRenderer : public agent::Renderer {
 public:
  // width in columns; 0 or less means 80. A new width needs a new renderer.
  explicit MdRenderer(int width);

  // Never fails. Empty or white-space-only input gives ""; otherwise the result ends in exactly
  // one line feed. Control sequences in the input are shown, not obeyed.
  std::string Render(std::string_view markdown) override;

  int Width() const { return width_; }

 private:
  int width_;
};

// The pre-pass that lets a strong span closed right after CJK punctuation close: such a closing
// "**" directly followed by more text gets a space after it. Code spans and fences are left alone.
std::string FixCjkEmphasis(std::string_view text);
// Punctuation in the sense of that pre-pass: no ASCII; the CJK symbol and full-width punctuation
// blocks; otherwise Unicode general category P.
bool IsCjkPunct(char32_t c);

}  // namespace penlark::cli
