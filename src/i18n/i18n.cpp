#include "i18n/i18n.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "base/env.h"
#include "base/strings.h"
#include "i18n/detect.h"

namespace penlark::i18n {
namespace {

// The active catalogue. Switching stores a pointer to one of the two immutable instances, so a
// reader on another task sees either the old or the new catalogue whole, never a mixture.
constinit std::atomic<const Messages*> active{&kEnglish};

// The language code a setting names: "zh", "en", or empty when it names neither.
std::string_view normalize(std::string_view raw) {
  const std::string v = base::strings::ToLower(base::strings::TrimSpace(raw));
  if (v.starts_with("zh") || v.contains("chinese") || v.contains("中文")) return "zh";
  if (v.starts_with("en") || v.contains("english")) return "en";
  return {};
}

}  // namespace

const Messages& Active() { return *active.load(std::memory_order_acquire); }

std::string DetectLanguage(std::string_view preferred) { return DetectLanguageOr(preferred, "en"); }

std::string DetectLanguageOr(std::string_view preferred, std::string_view fallback) {
  std::string_view code = normalize(preferred);
  for (const char* name : {"PENLARK_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!code.empty()) break;
    code = normalize(base::env::Getenv(name));
  }
  if (code.empty()) code = normalize(fallback);
  if (code.empty()) code = "en";
  active.store(code == "zh" ? &kChinese : &kEnglish, std::memory_order_release);
  return std::string(code);
}

std::string_view Messages::ProviderStatusMessage(int status) const {
  switch (status) {
    case 400:
      return ProviderErrBadRequest;
    case 401:
    case 403:
      return ProviderErrAuth;
    case 402:
      return ProviderErrInsufficientBalance;
    case 422:
      return ProviderErrUnprocessable;
    case 429:
      return ProviderErrRateLimited;
    case 500:
      return ProviderErrServer;
    case 503:
      return ProviderErrServerBusy;
    default:
      return {};
  }
}

}  // namespace penlark::i18n
