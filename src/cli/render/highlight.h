// Syntax highlighting of one line of code, the language chosen by the file's name: 256-colour
// foregrounds only (each token resets only its foreground), so a background drawn around the
// line survives. The highlighter's language files are loaded once per language.
#pragma once

#include <string>
#include <string_view>

namespace penlark::cli {

// The highlighted line; the code unchanged when its language is unknown, or the highlighter
// fails. Safe to call from any thread (one process-wide lock).
std::string HighlightCode(std::string_view path, std::string_view code);
// Whether a language is known for the path.
bool HighlightKnows(std::string_view path);

}  // namespace penlark::cli
