// Small text helpers shared by the memory documents and the fact store.
#pragma once

#include <string>
#include <string_view>

namespace penlark::memory {

// s on one line: split at runs of white space (Unicode spaces too), joined with single spaces.
std::string CollapseSpace(std::string_view s);

// s without trailing line feeds.
std::string_view TrimTrailingNewlines(std::string_view s);

}  // namespace penlark::memory
