// Small text and path helpers shared by the memory documents and the fact store.
#pragma once

#include <string>
#include <string_view>

namespace penlark::memory {

// s on one line: split at runs of white space (Unicode spaces too), joined with single spaces.
std::string CollapseSpace(std::string_view s);

// p made absolute against the process's working directory and cleaned; p cleaned as given when
// the working directory cannot be read.
std::string AbsClean(std::string_view p);

// s without trailing line feeds.
std::string_view TrimTrailingNewlines(std::string_view s);

}  // namespace penlark::memory
