// git's layout lives here, and may spell it.
#pragma once

#include <string>

namespace penlark::gitrepo {

inline std::string CommonDirNamedBy(const std::string& git) { return git + "/commondir"; }
inline constexpr const char* kLink = "commondir";

}  // namespace penlark::gitrepo
