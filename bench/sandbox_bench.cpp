// One bash call of a short reading command through the shell runner, the start of the sandbox
// included, in the approved profile and in the strict one that a line allowed without asking gets;
// the two side by side (the strict profile should cost no more than a third over the approved).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "sandbox/sandbox.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/shell_env.h"

namespace {

namespace fs = std::filesystem;

// A workspace folder with one file, below the home folder. Made once per process; removed at exit.
const std::string& workspace() {
  static const std::string kDir = [] {
    const char* home = ::getenv("HOME");
    const std::string base = home != nullptr && *home != '\0' ? home : "/tmp";
    std::string tmpl = base + "/.penlark-sandbox-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return std::string();
    std::ofstream(tmpl + "/README") << "hello\n";
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(workspace(), ec);
    });
    return tmpl;
  }();
  return kDir;
}

// Argument 0: approved; 1: strict.
void BM_BashCall(benchmark::State& state) {
  if (!penlark::sandbox::Available() || workspace().empty()) {
    state.SkipWithError("bubblewrap cannot run here");
    return;
  }
  penlark::tool::builtin::SetShellPATHFunc([](const penlark::base::Context&) { return std::string(); });
  penlark::tool::builtin::ShellCommand cmd;
  cmd.Command = "cat README";
  cmd.Dir = workspace();
  cmd.Sandbox = {
      .Mode = "enforce", .WriteRoots = {workspace()}, .Network = false, .Strict = state.range(0) == 1};
  for (auto _ : state) {
    auto out = penlark::tool::builtin::RunShell(penlark::base::Context::Background(), cmd);
    if (out.Err || out.Output != "hello\n") {
      state.SkipWithError("the command failed");
      return;
    }
  }
}
BENCHMARK(BM_BashCall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);


// The set-up alone: the bubblewrap options worked out (placeholders made and given back), no
// command run.
void BM_SandboxSetup(benchmark::State& state) {
  if (workspace().empty()) {
    state.SkipWithError("no workspace");
    return;
  }
  const penlark::sandbox::Spec spec = {.Mode = "enforce", .WriteRoots = {workspace()}, .Network = false, .Strict = state.range(0) == 1};
  const penlark::sandbox::Shell shell{penlark::sandbox::ShellKind::Bash, "/bin/bash"};
  for (auto _ : state) {
    auto inv = penlark::sandbox::CommandWith(spec, shell, "cat README", true);
    if (!inv) {
      state.SkipWithError("set-up failed");
      return;
    }
  }
}
BENCHMARK(BM_SandboxSetup)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
