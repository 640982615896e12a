// Runs one command line as penlark runs a line it allows without asking: through the bash tool's
// own runner (tool::builtin::RunShell) in the sandbox the bash tool gives such a line
// (tool::builtin::LineSandbox: the strict profile with the default caps, the project and its
// repository shown read-only), with the environment a child of penlark gets (no secret variables).
// Used by gatecheck.py to show that a line wrongly taken for read-only can still change, reach or
// hand over nothing.
//
//   gatecheck_strict [--probe-record FILE] --root PROJECT [--shell BASH] -- LINE
//   gatecheck_strict --probe-record FILE --probe
//
// The line runs in the current directory, with the bash found on PATH unless --shell names one; its
// output, both streams, is passed on to standard output as it comes. The exit status is the line's
// (126 when the sandbox cannot run here, or could not be set up or started). With --probe-record,
// the sandbox's probe keeps its record of success in FILE, as penlark keeps its own in its cache
// folder, and takes a matching record for the probe; --probe runs the probe alone (exit status 0
// when the sandbox runs here).

#include <cstdio>
#include <cstring>
#include <string>

#include "base/context.h"
#include "sandbox/sandbox.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/shell_env.h"

namespace sandbox = penlark::sandbox;
namespace builtin = penlark::tool::builtin;

int main(int argc, char** argv) {
  std::string root;
  sandbox::Shell shell = sandbox::ResolveShell();
  int i = 1;
  bool probe = false;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--probe-record") == 0 && i + 1 < argc) {
      sandbox::SetProbeRecordPath(argv[++i]);
    } else if (std::strcmp(argv[i], "--probe") == 0) {
      probe = true;
    } else if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else if (std::strcmp(argv[i], "--shell") == 0 && i + 1 < argc) {
      shell.Path = argv[++i];
    } else if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (probe) return sandbox::Available() ? 0 : 126;
  if (root.empty() || i + 1 != argc) {
    std::fprintf(stderr,
                 "usage: gatecheck_strict [--probe-record FILE] --root PROJECT [--shell BASH] -- LINE\n"
                 "       gatecheck_strict --probe-record FILE --probe\n");
    return 2;
  }
  // Without bubblewrap the runner would run the line unconfined.
  if (!sandbox::Available()) {
    std::fprintf(stderr, "gatecheck_strict: the sandbox cannot run here\n");
    return 126;
  }
  // The environment is penlark's own, without the login shell's PATH (which would start the
  // user's login shell under the check's trace).
  builtin::SetShellPATHFunc([](const penlark::base::Context&) { return std::string(); });
  const builtin::BashConfig cfg{
      .Sandbox = {.Mode = "enforce", .WriteRoots = {root}, .Network = true}, .Shell = shell, .WorkDir = root};
  builtin::ShellCommand cmd{.Command = argv[i],
                            .Shell = shell,
                            .Sandbox = builtin::LineSandbox(cfg, /*read_only=*/true),
                            .Dir = "",
                            .Env = std::nullopt,
                            .OnOutput = [](std::string_view chunk) {
                              std::fwrite(chunk.data(), 1, chunk.size(), stdout);
                              std::fflush(stdout);
                            }};
  const builtin::ShellOutcome out = builtin::RunShell(penlark::base::Context::Background(), cmd);
  std::fflush(stdout);
  if (!out.Err) return 0;
  const std::string err = out.Err->Message();
  int code = 0;
  if (std::sscanf(err.c_str(), "exit status %d", &code) == 1) return code;
  std::fprintf(stderr, "gatecheck_strict: %s\n", err.c_str());
  return err.starts_with("signal: ") ? 128 : 126;
}
