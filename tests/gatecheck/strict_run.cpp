// Runs one command line as penlark runs a line it allows without asking: bash in the strict
// sandbox (no writable place but a private /tmp, no network, the home folder emptied but for the
// project) with the environment a child of penlark gets (no secret variables). Used by
// gatecheck.py to show that a line wrongly taken for read-only can still change, reach or hand
// over nothing.
//
//   gatecheck_strict --root PROJECT [--shell BASH] -- LINE
//
// The line runs in the current directory, with the bash found on PATH unless --shell names one; the exit
// status is the line's (126 when the sandbox could not be set up or started).

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/env.h"
#include "sandbox/sandbox.h"

namespace sandbox = penlark::sandbox;

int main(int argc, char** argv) {
  std::string root;
  sandbox::Shell shell = sandbox::ResolveShell();
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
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
  if (root.empty() || i + 1 != argc) {
    std::fprintf(stderr, "usage: gatecheck_strict --root PROJECT [--shell BASH] -- LINE\n");
    return 2;
  }
  sandbox::Spec spec;
  spec.Mode = "enforce";
  spec.WriteRoots = {root};
  spec.Strict = true;
  auto inv = sandbox::CommandWith(spec, shell, argv[i], /*available=*/true);
  if (!inv) {
    std::fprintf(stderr, "gatecheck_strict: %s\n", inv.error().Message().c_str());
    return 126;
  }
  // The line runs as penlark runs it (Invocation::Run); its output is passed on as it comes.
  sandbox::RunSettings how{.Dir = "", .Env = penlark::base::env::Environ(), .MergeStderr = false};
  how.Output.MaxOutputBytes = 1;
  how.Output.OnChunk = [](penlark::base::OutputStream stream, std::string_view chunk) {
    std::fwrite(chunk.data(), 1, chunk.size(), stream == penlark::base::OutputStream::Stdout ? stdout : stderr);
  };
  auto res = std::move(*inv).Run(penlark::base::Context::Background(), std::move(how));
  std::fflush(stdout);
  std::fflush(stderr);
  if (!res) {
    std::fprintf(stderr, "gatecheck_strict: %s\n", res.error().Message().c_str());
    return 126;
  }
  return res->ExitCode;
}
