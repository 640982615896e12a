#include "cli/cli.h"

#include <cstdio>

#include "base/process.h"

namespace penlark::cli {

int Run(std::span<const std::string> args, std::string_view version) {
  base::IgnoreSigpipe();
  if (args.size() == 1 && (args[0] == "-v" || args[0] == "version" || args[0] == "--version")) {
    std::printf("penlark %.*s\n", static_cast<int>(version.size()), version.data());
    return 0;
  }
  std::fputs("usage: penlark version\n", stderr);
  return 2;
}

}  // namespace penlark::cli
