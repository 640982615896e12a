// Reasoning-effort levels: which entries accept them and how a command argument is stored.

#include "base/format.h"
#include "config/config.h"
#include "config/internal.h"
#include "netclient/netclient.h"

namespace penlark::config {

using internal::ToLower;
using internal::TrimSpace;

// An entry counts as this provider only when its kind is "openai" and its base URL's host,
// lower-cased, is api.deepseek.com or ends in ".deepseek.com"; a base URL that does not parse
// gives false.
bool IsDeepSeekEntry(const ProviderEntry& entry) {
  if (entry.Kind != "openai") return false;
  auto u = netclient::ParseURL(entry.BaseUrl);
  if (!u) return false;
  std::string host = ToLower(u->Host);
  return host == "api.deepseek.com" || host.ends_with(".deepseek.com");
}

// A null entry and any kind without levels get a default-constructed capability; the level lists
// here are the ones NormalizeEffort accepts for the same entries.
EffortCapability EffortCapabilityForEntry(const ProviderEntry* entry) {
  if (entry == nullptr) return {};
  if (IsDeepSeekEntry(*entry)) return {true, {"auto", "high", "max"}, "high"};
  if (entry->Kind == "anthropic") return {true, {"auto", "low", "medium", "high", "xhigh", "max"}, "auto"};
  return {};
}

// Returns the value to store: "" for auto, so an auto setting and an unset one look alike. For the
// DeepSeek case, " Medium" trims and lowers to "medium", which is stored as "high", and "xhigh" is
// stored as "max".
base::Result<std::string> NormalizeEffort(const ProviderEntry* entry, std::string_view arg) {
  std::string a = ToLower(TrimSpace(arg));
  if (a.empty()) return base::Fail("usage: /effort auto|<level>");
  if (a == "auto") return std::string();
  if (entry != nullptr && IsDeepSeekEntry(*entry)) {
    if (a == "low" || a == "medium" || a == "high") return std::string("high");
    if (a == "xhigh" || a == "max") return std::string("max");
    return base::Fail("usage: /effort auto|high|max");
  }
  if (entry != nullptr && entry->Kind == "anthropic") {
    if (a == "low" || a == "medium" || a == "high" || a == "xhigh" || a == "max") return a;
    return base::Fail("usage: /effort auto|low|medium|high|xhigh|max");
  }
  // A null entry or one with an empty name is called "this model" in the message.
  std::string name = entry == nullptr || entry->Name.empty() ? "this model" : entry->Name;
  return base::Fail(base::Sprintf("effort is not configurable for %s", name));
}

std::string EffortDisplay(const ProviderEntry* entry) {
  // A blank Effort shows as "auto", matching the empty string that NormalizeEffort stores for
  // auto.
  if (entry == nullptr || TrimSpace(entry->Effort).empty()) return "auto";
  return ToLower(TrimSpace(entry->Effort));
}

}  // namespace penlark::config
