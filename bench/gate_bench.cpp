// The shell gate on the path of every bash call: the read-only classifier and the whole gate
// check (classifier, deny/ask/allow rules in canonical form) for a typical command line and for
// a line of 100 commands. The parse must not make the gate noticeable: a typical line well
// under 50 µs.
#include <benchmark/benchmark.h>

#include <string>

#include "base/context.h"
#include "base/json.h"
#include "permission/permission.h"
#include "permission/shell_parse.h"
#include "permission/shell_parse_worker.h"

namespace {

const char* const kTypical = "git log --oneline -20 -- src/ | grep -v WIP | head -5";

std::string hundredCommands() {
  std::string line;
  for (int i = 0; i < 100; ++i) {
    if (i) line += " && ";
    line += "grep -n 'TODO' src/part" + std::to_string(i) + "/*.cpp";
  }
  return line;
}

// A 2 KB line of the shape a model writes when it inspects a project in one call: reading
// commands with quoted patterns, paths, options and pipes, joined by "&&".
std::string twoKilobyteLine() {
  std::string line;
  for (int i = 0; line.size() < 2048; ++i) {
    if (i) line += " && ";
    line += "grep -rn --include='*.md' \"scene " + std::to_string(i) + "\" chapters/part" +
            std::to_string(i) + "/ | sed -n '1,20p' | sort -u";
  }
  return line.substr(0, line.rfind(" && "));
}

std::string commandArgs(std::string_view command) {
  std::string out = "{\"command\":";
  penlark::base::json::AppendQuoted(out, command);
  return out + "}";
}

penlark::permission::Gate gate() {
  auto policy = penlark::permission::New(
      "ask", {"bash(npm run *)", "bash(git status*)", "bash(rm -rf build/*)"}, {"bash(git push*)"},
      {"bash(rm -rf /*)", "bash(cat ~/.ssh/*)", "bash(curl *)"});
  policy.WorkDir = "/tmp";
  policy.Home = "/nonexistent-home";
  return penlark::permission::NewGate(std::move(policy));
}

void BM_ClassifyTypicalLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(penlark::permission::IsReadOnlyCommand(kTypical));
}
BENCHMARK(BM_ClassifyTypicalLine)->Unit(benchmark::kMicrosecond);

void BM_Classify100CommandLine(benchmark::State& state) {
  std::string line = hundredCommands();
  for (auto _ : state) benchmark::DoNotOptimize(penlark::permission::IsReadOnlyCommand(line));
}
BENCHMARK(BM_Classify100CommandLine)->Unit(benchmark::kMicrosecond);

void BM_GateCheckTypicalLine(benchmark::State& state) {
  auto g = gate();
  auto ctx = penlark::base::Context::Background();
  std::string args = commandArgs(kTypical);
  for (auto _ : state) benchmark::DoNotOptimize(g.Check(ctx, "bash", args, false));
}
BENCHMARK(BM_GateCheckTypicalLine)->Unit(benchmark::kMicrosecond);

void BM_GateCheck100CommandLine(benchmark::State& state) {
  auto g = gate();
  auto ctx = penlark::base::Context::Background();
  std::string args = commandArgs(hundredCommands());
  for (auto _ : state) benchmark::DoNotOptimize(g.Check(ctx, "bash", args, false));
}
BENCHMARK(BM_GateCheck100CommandLine)->Unit(benchmark::kMicrosecond);

// One decision of the whole gate on a 2 KB line, with deny, ask and allow rules to match.
void BM_GateCheck2KBLine(benchmark::State& state) {
  auto g = gate();
  auto ctx = penlark::base::Context::Background();
  std::string line = twoKilobyteLine();
  std::string args = commandArgs(line);
  for (auto _ : state) benchmark::DoNotOptimize(g.Check(ctx, "bash", args, false));
  state.counters["bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_GateCheck2KBLine)->Unit(benchmark::kMicrosecond);

// The parse alone, in the process and through a parse worker (the cost a line pays for being
// parsed where it can be stopped), for the typical line and the 2 KB one.
void BM_ParseInProcess(benchmark::State& state) {
  std::string line = state.range(0) == 0 ? std::string(kTypical) : twoKilobyteLine();
  for (auto _ : state)
    benchmark::DoNotOptimize(penlark::permission::internal::ParseHere(line, "/home/u", {}));
}
BENCHMARK(BM_ParseInProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ParseInWorker(benchmark::State& state) {
  std::string line = state.range(0) == 0 ? std::string(kTypical) : twoKilobyteLine();
  auto ctx = penlark::base::Context::Background();
  for (auto _ : state) {
    benchmark::DoNotOptimize(penlark::permission::internal::ParseInWorker(ctx, line, "/home/u", {}));
  }
}
BENCHMARK(BM_ParseInWorker)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
