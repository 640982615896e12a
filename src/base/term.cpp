#include "base/term.h"

#include "base/utf8.h"

namespace penlark::base {

namespace {

constexpr std::string_view kUpperHex = "0123456789ABCDEF";

bool isControlByte(unsigned char b) { return (b < 0x20 && b != '\t' && b != '\n') || b == 0x7F; }

// Index of the first byte that needs changing, or text.size().
size_t firstUnsafe(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (isControlByte(b)) return i;
      ++i;
      continue;
    }
    const auto d = utf8::Decode(text.substr(i));
    if (!d.Ok || (d.Rune >= 0x80 && d.Rune <= 0x9F)) return i;
    i += d.Width;
  }
  return i;
}

}  // namespace

bool NeedsTerminalSanitizing(std::string_view text) { return firstUnsafe(text) != text.size(); }

std::string SanitizeTerminal(std::string_view text) {
  size_t i = firstUnsafe(text);
  if (i == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text.substr(0, i));
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b == 0x7F) {
        out += "^?";
      } else if (isControlByte(b)) {
        // Caret notation: ESC is ^[, carriage return ^M, NUL ^@.
        out += '^';
        out += static_cast<char>(b + 0x40);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const auto d = utf8::Decode(text.substr(i));
    if (!d.Ok) {
      utf8::AppendRune(out, utf8::kRuneError);
    } else if (d.Rune <= 0x9F) {
      // C1 controls (CSI is U+009B) can drive some terminals as ESC sequences do.
      out += "<U+00";
      out += kUpperHex[d.Rune >> 4];
      out += kUpperHex[d.Rune & 0xF];
      out += '>';
    } else {
      out.append(text.substr(i, d.Width));
    }
    i += d.Width;
  }
  return out;
}

}  // namespace penlark::base
