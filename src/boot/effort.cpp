#include <string>
#include <string_view>

#include "base/format.h"
#include "boot/boot.h"
#include "config/config.h"

namespace penlark::boot {

base::Result<EffortCheck> CheckEffort(std::string_view root, std::string_view provider_name,
                                      std::string_view effort) {
  PL_ASSIGN_OR_RETURN(Trusted loaded, LoadTrusted(root));
  auto entry = loaded.Config.ResolveModel(provider_name);
  if (!entry) return base::Fail(base::Sprintf("cannot resolve provider %q", provider_name));
  EffortCheck out;
  out.Effective = entry->Effort;
  out.Applied = entry->Effort == effort;
  if (!out.Applied) {
    // The user file was written; only a project file can stand in front of it.
    const std::string source = config::SourcePathForRoot(root);
    if (!source.empty() && source != config::UserConfigPath()) out.OverridingFile = source;
  }
  return out;
}

}  // namespace penlark::boot
