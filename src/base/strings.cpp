/*
 * Implements the white-space, case and hexadecimal helpers. Trimming walks inward from each end of
 * the view and decodes UTF-8 only when it meets a byte of 0x80 or above, so ASCII text needs no
 * decoding. ToLower and EqualFold work byte by byte, while ToLowerUnicode decodes each character
 * and lowers it through utf8proc.
 */
#include "base/strings.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/utf8.h"

namespace penlark::base::strings {

namespace {

// Only A-Z gain the 32 that separates 'A' from 'a', so bytes such as '@' or '[', whose codes
// differ from a letter's by that same bit, stay as they are.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    if (IsAsciiSpace(s.front())) {
      s.remove_prefix(1);
      continue;
    }
    // An ASCII byte that is not a space ends the leading trim without decoding; only a byte of
    // 0x80 or above can start a multi-byte space such as U+00A0.
    if (static_cast<unsigned char>(s.front()) < 0x80) break;
    const auto d = utf8::Decode(s);
    if (!d.Ok || !IsUnicodeSpace(d.Rune)) break;
    s.remove_prefix(d.Width);
  }
  for (;;) {
    if (s.empty()) return s;
    if (IsAsciiSpace(s.back())) {
      s.remove_suffix(1);
      continue;
    }
    if (static_cast<unsigned char>(s.back()) < 0x80) break;
    // Walk back to the start of the last character (at most four bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const auto d = utf8::Decode(s.substr(start));
    // The decoded character must end exactly at the end of s; a stray or truncated trailing
    // sequence is kept rather than trimmed.
    if (!d.Ok || start + d.Width != s.size() || !IsUnicodeSpace(d.Rune)) break;
    s.remove_suffix(d.Width);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto d = utf8::Decode(s.substr(i));
    if (d.Ok) {
      utf8::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.Rune))));
    } else {
      out += s[i];
    }
    i += d.Width;
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 through U+200A are the spaces of various widths; U+200B, the zero-width space, lies
      // just past the range and is not white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace penlark::base::strings
