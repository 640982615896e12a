#include "base/format.h"
#include "boot/boot.h"
#include "hook/hook.h"

namespace penlark::boot {
namespace {

Trusted fromConfig(config::TrustedConfig t) { return Trusted{std::move(t.Tree), std::move(t.Ignored)}; }

}  // namespace

base::Result<Trusted> ApplyProjectTrust(config::Config cfg, std::string_view root) {
  PL_ASSIGN_OR_RETURN(auto t, config::ApplyTrust(std::move(cfg), hook::IsTrusted(root, "")));
  return fromConfig(std::move(t));
}

base::Result<Trusted> LoadTrusted(std::string_view root) {
  // Trust is read before anything of the project is: the project's .env is narrowed by it.
  PL_ASSIGN_OR_RETURN(auto t, config::LoadTrusted(root, hook::IsTrusted(root, "")));
  return fromConfig(std::move(t));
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
