// File-name patterns: "*" (any run of characters but "/"), "?" (one character but "/"),
// "[...]" classes with "^" and ranges, and "\" quoting the next character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace penlark::searchcore {

// The error of a malformed pattern ("syntax error in pattern"): an unclosed or empty class, a
// class member or range end that is "-" or "]" unquoted, a trailing "\".
extern const base::Error ErrBadPattern;

// Whether name matches the whole pattern, matched character by character (UTF-8). A malformed
// pattern is ErrBadPattern whatever the name.
base::Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

// Whether the relative path rel matches suffix: the whole path, any tail of it after a "/", or
// (for a suffix without "/") its last component. A malformed suffix matches nothing.
bool MatchGlobSuffix(std::string_view rel, std::string_view suffix);

// The existing paths the pattern names, each directory level matched against the entries of the
// directories the level above produced, in lexical order; files and directories alike. A pattern
// without wildcards gives itself when it exists. Unreadable directories give nothing; a
// malformed pattern is ErrBadPattern. The folder GlobBase names is opened as written (a link
// followed); a folder below it that a level matched is not entered when it is a link.
base::Result<std::vector<std::string>> GlobExpand(std::string_view pattern);

// The folder a glob of pattern reads first, everything it reads lying below: for a pattern holding
// "**", the part before the first "**", cleaned ("." when empty), from which the recursive walk
// starts; otherwise the part before the "/" that precedes the first wildcard ("*", "?", "[" or
// "\"), "." when there is none and "/" when it is the first character; a pattern without
// wildcards is itself.
std::string GlobBase(std::string_view pattern);

}  // namespace penlark::searchcore
