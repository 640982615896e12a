/*
 * Helpers that flatten a fact's text: CollapseSpace decodes UTF-8 rune by rune and turns
 * whitespace runs into single spaces, and TrimTrailingNewlines drops only trailing line feeds.
 */
#include "memory/text.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace penlark::memory {

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  while (!s.empty()) {
    auto d = base::utf8::Decode(s);
    if (d.Ok && base::strings::IsUnicodeSpace(d.Rune)) {
      // A space is only pending once output exists, so leading spaces vanish, and trailing ones
      // are never written.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      // Bytes that fail to decode are not spaces, so they are copied through unchanged, one decode
      // width at a time.
      out.append(s.substr(0, d.Width));
    }
    s.remove_prefix(d.Width);
  }
  return out;
}

std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace penlark::memory
