// A PreToolUse call with one trivial hook: what every tool call pays once the user configured a
// hook. Next to it, the same call when the hook's match excludes the tool (the runner alone) and
// a bare `sh -c true` through base::RunProcess (the floor: starting a shell).
#include <benchmark/benchmark.h>

#include "base/process.h"
#include "hook/runner.h"

namespace {

using namespace penlark;

hook::ResolvedHook trivialHook(std::string match) {
  hook::ResolvedHook h;
  h.Event = std::string(hook::kPreToolUse);
  h.Command = "exit 0";
  h.Match = std::move(match);
  h.Scope = "global";
  return h;
}

constexpr std::string_view kArgs = R"({"path":"chapters/03.md","content":"It was a bright cold day in April."})";

void BM_PreToolUseOneTrivialHook(benchmark::State& state) {
  auto runner = hook::NewRunner({trivialHook("")}, "/tmp", nullptr, nullptr);
  for (auto _ : state) {
    auto d = runner->PreToolUse(base::Context::Background(), "write_file", kArgs);
    if (d.Block) state.SkipWithError("blocked");
  }
}
BENCHMARK(BM_PreToolUseOneTrivialHook)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreToolUseHookNotMatching(benchmark::State& state) {
  auto runner = hook::NewRunner({trivialHook("edit_file|multi_edit")}, "/tmp", nullptr, nullptr);
  for (auto _ : state) {
    auto d = runner->PreToolUse(base::Context::Background(), "write_file", kArgs);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_PreToolUseHookNotMatching)->Unit(benchmark::kMicrosecond);

void BM_BareShellStart(benchmark::State& state) {
  for (auto _ : state) {
    base::ProcessOptions opts;
    opts.Argv = {"sh", "-c", "exit 0"};
    opts.NewSession = true;
    auto r = base::RunProcess(base::Context::Background(), opts, "{}\n");
    if (!r) state.SkipWithError("start failed");
  }
}
BENCHMARK(BM_BareShellStart)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
