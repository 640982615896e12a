// Reading one shell word the way bash reads it before it runs: quotes and escapes removed, the
// home folder put for "~" and "$HOME", "$'...'" decoded, brace expansions spelled out, and every
// part known only when the line runs marked in the word's shape.
#pragma once

#include <string_view>

#include "permission/shell_parse.h"

namespace penlark::permission::internal {

// Whether c may begin a shell variable name (a letter or "_").
bool IsNameStart(char c);

// Reads text as one word into w (w.Raw is text). `positionals_empty`: "$1"... "$@" and "$*" are
// certainly empty where the word runs (the top level of "bash -c LINE", given no arguments).
// False when the text is not one well-formed word.
bool ReadWord(std::string_view text, std::string_view home, bool positionals_empty, Word& w);

}  // namespace penlark::permission::internal
