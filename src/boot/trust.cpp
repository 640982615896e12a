#include "base/format.h"
#include "boot/boot.h"

namespace penlark::boot {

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
