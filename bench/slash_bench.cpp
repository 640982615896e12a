// SlashArgItems runs on every keystroke of a slash command: 500 rows must stay far below a
// frame (target 0.5 ms per call).
#include <benchmark/benchmark.h>

#include "base/format.h"
#include "control/slash.h"

namespace {

using penlark::control::SlashArgData;

SlashArgData fiveHundred() {
  SlashArgData d;
  for (int i = 0; i < 500; ++i) {
    penlark::skill::Skill s;
    s.Name = penlark::base::Sprintf("skill-%03d", i);
    d.Skills.push_back(s);
    // Connected, configured and disconnected lists that overlap, as a large setup would.
    const std::string server = penlark::base::Sprintf("server-%03d", i);
    if (i % 2 == 0) d.MCPServers.push_back(server);
    d.ConfiguredMCP.push_back(server);
    if (i % 2 == 1) d.DisconnectedMCP.push_back(server);
  }
  return d;
}

void BM_SlashArgItemsSkills500(benchmark::State& state) {
  const SlashArgData d = fiveHundred();
  for (auto _ : state) {
    auto r = penlark::control::SlashArgItems("/skills disable skill-1", d);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_SlashArgItemsSkills500)->Unit(benchmark::kMicrosecond);

void BM_SlashArgItemsMCPNames500(benchmark::State& state) {
  const SlashArgData d = fiveHundred();
  for (auto _ : state) {
    auto r = penlark::control::SlashArgItems("/mcp tools ", d);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_SlashArgItemsMCPNames500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
