// Making outside text safe to draw on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace penlark::base {

// Returns text that cannot drive a terminal: ESC becomes "^[", other C0 controls except tab and
// line feed become "^X" (caret notation), DEL becomes "^?", C1 controls (U+0080..U+009F) become
// "<U+009B>"-style visible forms, and invalid UTF-8 bytes become U+FFFD. Valid UTF-8 text
// without those characters is returned unchanged.
std::string SanitizeTerminal(std::string_view text);

// Whether SanitizeTerminal would change text.
bool NeedsTerminalSanitizing(std::string_view text);

}  // namespace penlark::base
