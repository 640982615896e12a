// The interface language the user's own configuration files choose.
#pragma once

#include <string>
#include <string_view>

namespace penlark::config {

// The built-in language (the `language` of the default configuration). It applies only when
// neither the files, PENLARK_LANG nor the locale choose one.
inline constexpr std::string_view kDefaultLanguage = "zh";

// The `language` the configuration files of root set: the project's penlark.toml over the user's
// config.toml. "" when neither sets one, or the one that does says "auto" or "". A file that does
// not read as TOML sets none (loading it reports the fault).
std::string FileLanguage(std::string_view root);

}  // namespace penlark::config
