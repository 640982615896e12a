#include "cli/cli.h"

#include <cstdio>

#include "base/fs.h"
#include "cli/acp/acp.h"
#include "base/process.h"
#include "cli/chat_launcher.h"
#include "codegraph/codegraph.h"
#include "netclient/netclient.h"

namespace penlark::cli {

int Run(std::span<const std::string> args, std::string_view version) {
  base::IgnoreSigpipe();
  // Before any configuration or environment file is read: the user's directories are fixed from
  // the process's own environment, and libcurl takes its settings from that environment as it
  // starts, so nothing a project's files set later can move the one or reach the other.
  base::fs::PinUserDirs();
  netclient::GlobalInit();
  if (args.size() == 1 && (args[0] == "-v" || args[0] == "version" || args[0] == "--version")) {
    std::printf("penlark %.*s\n", static_cast<int>(version.size()), version.data());
    return 0;
  }
  int status = 2;
  if (!args.empty() && args[0] == "acp") {
    status = acpCommand(args.subspan(1), version);
  } else if (!args.empty() && (args[0] == "chat" || args[0] == "code")) {
    // Until the full dispatcher lands, "chat" and "code" start the chat and "serve" the web server.
    status = chatREPL(args.subspan(1));
  } else if (!args.empty() && args[0] == "serve") {
    status = runServe(args.subspan(1));
  } else {
    std::fputs("usage: penlark version\n", stderr);
  }
  // A code-intelligence install a session started finishes (within its own time limits) before
  // the process goes, so no half-unpacked release is left behind.
  codegraph::JoinInstallTask();
  return status;
}

}  // namespace penlark::cli
