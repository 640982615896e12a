/*
 * Decodes padded Base64 four characters at a time, packing their 6-bit values into 24 bits and
 * emitting up to three bytes.
 */
#include "base/base64.h"

#include <cstdint>

namespace penlark::base {

Result<std::string> DecodeBase64(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return Fail("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int pad = 0;
    // Padding counts only in the final group; an '=' anywhere else reaches value() and fails as an
    // invalid character.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      // Padded positions count as zero so the shifts stay aligned; "YQ==" gives n = 24<<18 |
      // 16<<12, and pad 2 keeps only n>>16, which is 'a'.
      int d = j >= 4 - static_cast<size_t>(pad) ? 0 : value(s[i + j]);
      if (d < 0) return Fail("illegal base64 data: invalid character");
      n = (n << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace penlark::base
