// The start without arguments, "setup" and "doctor" as the command line runs them, for the
// end-to-end test of the first run: "setup_demo" alone is the welcome screen (wizard, then chat),
// "setup_demo setup [args]" and "setup_demo doctor [args]" the sub-commands.
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "cli/setup.h"
#include "codegraph/codegraph.h"
#include "netclient/netclient.h"

int main(int argc, char** argv) {
  using namespace penlark;
  base::IgnoreSigpipe();
  base::fs::PinUserDirs();
  netclient::GlobalInit();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::span<const std::string> rest(args);
  int status = 0;
  if (!args.empty() && args[0] == "setup") {
    status = cli::setupConfig(rest.subspan(1));
  } else if (!args.empty() && args[0] == "doctor") {
    status = cli::doctorCommand(rest.subspan(1), "e2e");
  } else {
    status = cli::welcome("e2e");
  }
  codegraph::JoinInstallTask();
  return status;
}
