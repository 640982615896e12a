// Small text helpers that many modules need: white space, case and hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace penlark::base::strings {

// The ASCII white-space bytes: space, tab, line feed, vertical tab, form feed, carriage return.
inline bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// s without leading and trailing white space: the ASCII white-space bytes and the Unicode
// spaces of IsUnicodeSpace (a no-break or full-width space typed around a value goes too).
// Invalid UTF-8 is never white space.
std::string_view TrimSpace(std::string_view s);

// s with the ASCII letters A-Z lowered; every other byte is kept.
std::string ToLower(std::string_view s);

// Whether a and b are equal when ASCII letters are compared without case.
bool EqualFold(std::string_view a, std::string_view b);

// s with every valid UTF-8 character lowered by Unicode's simple case mapping ("ÉTÉ" gives
// "été"); bytes that are not valid UTF-8 are kept as they are.
std::string ToLowerUnicode(std::string_view s);

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
int HexDigitValue(char c);

// Whether r is a Unicode white-space character: the ASCII ones, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (the ideographic space).
bool IsUnicodeSpace(char32_t r);

}  // namespace penlark::base::strings
