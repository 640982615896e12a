// The terminal sanitiser: its output is valid UTF-8 without any control that can drive a
// terminal, sanitising it again changes nothing, and NeedsTerminalSanitizing agrees with it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/term.h"
#include "base/utf8.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  namespace utf8 = penlark::base::utf8;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out = penlark::base::SanitizeTerminal(text);
  Check(penlark::base::NeedsTerminalSanitizing(text) == (out != text), "NeedsTerminalSanitizing agrees");
  std::string_view rest = out;
  while (!rest.empty()) {
    auto d = utf8::Decode(rest);
    Check(d.Ok, "output is valid UTF-8");
    char32_t r = d.Rune;
    Check(!(r < 0x20 && r != '\t' && r != '\n'), "no C0 control but tab and line feed");
    Check(r != 0x7F && !(r >= 0x80 && r <= 0x9F), "no DEL or C1 control");
    rest.remove_prefix(d.Width);
  }
  Check(penlark::base::SanitizeTerminal(out) == out, "sanitising twice changes nothing");
  Check(!penlark::base::NeedsTerminalSanitizing(out), "the output needs no sanitising");
  return 0;
}
