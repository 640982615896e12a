// Lexical handling of slash-separated paths; nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace penlark::base::path {

// The shortest path naming the same place as p, by text alone: repeated slashes become one,
// "." elements go, and each ".." removes the element before it. A rooted path cannot climb
// above "/" ("/.." is "/"); a relative one keeps the ".." it cannot resolve ("../a"). The
// empty path is ".". Symbolic links are not followed, so "a/.." is "." even when a is a link.
std::string Clean(std::string_view p);

}  // namespace penlark::base::path
