// Making outside text safe to draw on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace penlark::base {

// Returns text that cannot drive a terminal: ESC becomes "^[", other C0 controls except tab and
// line feed become "^X" (caret notation: NUL "^@", carriage return "^M"), DEL becomes "^?",
// C1 controls (U+0080..U+009F encoded as UTF-8) become "<U+0080>".."<U+009F>", and each
// invalid UTF-8 byte (a raw 0x9B among them) becomes U+FFFD. Valid UTF-8 text without those
// characters is returned unchanged, after one scan and no per-character rewriting.
std::string SanitizeTerminal(std::string_view text);

// Whether SanitizeTerminal would change text.
bool NeedsTerminalSanitizing(std::string_view text);

}  // namespace penlark::base
