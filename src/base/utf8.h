// Strict UTF-8 decoding shared by the text helpers in base (quoting, JSON, terminal sanitising).
// Decoding follows the standard's well-formed table: no overlong forms, no surrogates, nothing
// above U+10FFFF. A bad sequence is reported one byte at a time, so callers can replace or
// escape each offending byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace penlark::base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t Rune;  // kRuneError when !ok
  size_t Width;   // bytes consumed: 1 when !ok
  bool Ok;
};

// Decodes the rune at the start of s (s must not be empty).
inline Decoded Decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const Decoded bad{kRuneError, 1, false};
  size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return bad;
  }
  if (s.size() < need) {
    // A truncated sequence is still judged byte by byte: only the lead byte is bad.
    return bad;
  }
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return bad;
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return bad;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need, true};
}

inline bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Appends r encoded as UTF-8; an invalid rune is written as U+FFFD.
inline void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Whether r is printable as Go defines it: a letter, mark, number, punctuation, symbol or the
// ASCII space (Unicode categories from utf8proc). Other spaces, controls, format characters,
// private-use and unassigned code points are not.
bool IsPrint(char32_t r);

// Number of runes in s, each bad byte counting as one.
inline size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += Decode(s.substr(i)).Width;
  return n;
}

}  // namespace penlark::base::utf8
