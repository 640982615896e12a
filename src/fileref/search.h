// The file-name search behind @-mentions: files under a root whose names contain the query.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace penlark::fileref {

// Entries the walk visits at most.
inline constexpr int kMaxVisited = 10000;

// Whether the walk skips a directory of that name (version control, dependencies, build output).
bool SkippedDir(std::string_view name);

// Regular files under root whose lower-cased names contain the trimmed, lower-cased query, as
// paths relative to root in byte order: the first `limit` found in a lexical walk of at most
// kMaxVisited entries. Nothing for a query under 2 bytes, one holding a path separator, or a
// limit below 1. Dot files and dot directories count only when the query begins with ".";
// skipped folders are never entered, and neither are symbolic links to directories.
std::vector<std::string> Search(const std::string& root, std::string_view query, int limit);

}  // namespace penlark::fileref
