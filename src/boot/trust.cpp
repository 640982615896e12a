#include "base/format.h"
#include "boot/boot.h"
#include "hook/hook.h"

namespace penlark::boot {
namespace {

base::Result<Trusted> filter(config::Config cfg, bool trusted) {
  Trusted out;
  if (trusted) {
    out.Config = std::move(cfg);
    return out;
  }
  PL_ASSIGN_OR_RETURN(config::Config lower, config::LoadBelowProject());
  auto filtered = config::FilterForTrust(cfg, lower, false);
  out.Config = std::move(filtered.Tree);
  out.Ignored = std::move(filtered.Ignored);
  return out;
}

}  // namespace

base::Result<Trusted> ApplyProjectTrust(config::Config cfg, std::string_view root) {
  return filter(std::move(cfg), hook::IsTrusted(root, ""));
}

base::Result<Trusted> LoadTrusted(std::string_view root) {
  // Trust is read before anything of the project is: the project's .env is narrowed by it.
  const bool trusted = hook::IsTrusted(root, "");
  PL_ASSIGN_OR_RETURN(auto loaded, config::LoadForRootWithTrust(root, trusted));
  PL_ASSIGN_OR_RETURN(Trusted out, filter(std::move(loaded.Tree), trusted));
  if (loaded.EnvRestricted) out.Ignored.emplace_back(".env");
  return out;
}

std::string UntrustedNotice(const std::vector<std::string>& ignored) {
  if (ignored.empty()) return "";
  std::string names;
  for (const auto& name : ignored) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return base::Sprintf(
      "this project's configuration sets %s, ignored because the project is not trusted — run /hooks trust "
      "to enable them",
      names);
}

}  // namespace penlark::boot
