// TeX maths in model answers, turned into one line of Unicode text that imitates the notation:
// Greek letters and operators as their characters, exponents and indices as superscript and
// subscript characters where Unicode has them, accents as combining marks, fractions as a/b,
// roots with √ ∛ ∜, double-struck capitals. No two-dimensional layout.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace penlark::cli {

// Brings every maths delimiter to dollar form before Markdown parsing: \( \) become "$", \[ \]
// become "$$", and the line feeds inside a display block become spaces so that the block is one
// line. Code spans and fences are left alone. A display opener without a later closer outside
// code is kept as written and changes nothing after it.
std::string NormalizeMath(std::string_view markdown);

// Converts TeX source (without delimiters) to Unicode text.
std::string LatexToUnicode(std::string_view tex);

// A maths span at the start of rest (the remainder of a line, beginning with "$"): "$...$"
// inline or "$$...$$" display, on one line, not empty; an inline span must not start or end with
// a space inside, nor be followed by a digit.
struct MathSpan {
  size_t Length = 0;  // bytes taken, delimiters included
  std::string Value;  // the converted text
  bool Display = false;
};
std::optional<MathSpan> FindMathSpan(std::string_view rest);

}  // namespace penlark::cli
