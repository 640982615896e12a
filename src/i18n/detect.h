// Choosing the interface language when the caller has a default of its own.
#pragma once

#include <string>
#include <string_view>

namespace penlark::i18n {

// As DetectLanguage, except that when neither `preferred` nor PENLARK_LANG, LC_ALL, LC_MESSAGES
// and LANG name a language, `fallback` decides (English when it names neither either).
std::string DetectLanguageOr(std::string_view preferred, std::string_view fallback);

}  // namespace penlark::i18n
