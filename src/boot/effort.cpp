/*
 * Persists a provider's effort into a config file and checks whether the resolved configuration
 * actually uses that effort. SaveEffort edits the file in place and adds the provider entry when
 * it is absent. CheckEffort reloads the configuration for a workspace root. On a mismatch, it
 * names the non-user source file that stands in front of the user file.
 */
#include <string>
#include <string_view>

#include "base/format.h"
#include "boot/boot.h"
#include "config/config.h"

namespace penlark::boot {

base::Status SaveEffort(const std::string& path, const config::ProviderEntry& entry, const std::string& effort) {
  return config::EditFile(path, [&](config::Config& cfg) -> base::Status {
    // Adding the entry first keeps the Provider lookup on the next line from returning null.
    if (cfg.Provider(entry.Name) == nullptr) PL_RETURN_IF_ERROR(cfg.UpsertProvider(entry));
    if (entry.Kind == "anthropic" && !effort.empty() && cfg.Provider(entry.Name)->Thinking.empty()) {
      PL_RETURN_IF_ERROR(cfg.SetProviderThinking(entry.Name, "adaptive"));
    }
    return cfg.SetProviderEffort(entry.Name, effort);
  });
}

base::Result<EffortCheck> CheckEffort(std::string_view root, bool project_trusted,
                                      std::string_view provider_name, std::string_view effort) {
  PL_ASSIGN_OR_RETURN(config::Trusted loaded, config::LoadTrusted(root, project_trusted));
  auto entry = loaded.Tree.ResolveModel(provider_name);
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
