// Helpers shared by the files of the hook module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace penlark::hook {

// home when given, else the user's home directory when it can be determined (and is absolute).
std::optional<std::string> resolveHome(std::string_view home);

}  // namespace penlark::hook
