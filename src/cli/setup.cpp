#include "cli/setup.h"

#include <cstdio>

namespace penlark::cli {

namespace {
int notYet(const char* what) {
  std::fprintf(stderr, "penlark: %s is not available in this build\n", what);
  return 1;
}
}  // namespace

int welcome(std::string_view) { return notYet("the welcome screen"); }
int setupConfig(std::span<const std::string>) { return notYet("setup"); }
int interactiveSetup(const std::string&, const std::string&) { return notYet("setup"); }
int doctorCommand(std::span<const std::string>, std::string_view) { return notYet("doctor"); }

}  // namespace penlark::cli
