// Tool servers: how soon a session has the tools of five lazily started servers with a warm
// schema cache (it must not wait for the slowest), against the eager start that waits by design;
// and the round trip of calls through one stdio server.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/owned_dir.h"
#include "plugin/plugin.h"

namespace {

namespace plugin = penlark::plugin;
using Clock = std::chrono::steady_clock;
const penlark::base::Context kBg = penlark::base::Context::Background();

std::string echoPeer() { return std::string(PENLARK_E2E_DIR) + "/mcp/echo_stdio.mjs"; }

// Five echo servers; the last starts two seconds late, as a slow server does.
std::vector<plugin::Spec> fiveServers() {
  std::vector<plugin::Spec> specs;
  for (int i = 0; i < 5; ++i) {
    plugin::Spec s;
    s.Name = "bench" + std::to_string(i);
    s.Command = "/bin/sh";
    s.Args = {"-c", std::string(i == 4 ? "sleep 2; " : "") + "exec node " + echoPeer()};
    specs.push_back(s);
  }
  return specs;
}

// A configuration home of its own, so the benchmark's caches stay out of the user's.
void isolateCache() {
  static const penlark::bench::OwnedDir kDir{[] {
    char tmpl[] = "/tmp/penlark-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    ::setenv("XDG_CONFIG_HOME", tmpl, 1);
    return std::string(tmpl);
  }()};
}

void BM_EagerStartFive(benchmark::State& state) {
  isolateCache();
  for (auto _ : state) {
    auto res = plugin::Start(kBg, fiveServers(), {std::chrono::seconds(5), 8, false});
    if (!res || res->Tools.size() != 5) state.SkipWithError("eager start failed");
    state.PauseTiming();
    if (res) res->Server->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EagerStartFive)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void lazyStartFive(benchmark::State& state, bool eager) {
  isolateCache();
  {
    // Warm the schema cache once.
    auto res = plugin::Start(kBg, fiveServers(), {std::chrono::seconds(5), 8, false});
    if (res) res->Server->Close();
  }
  for (auto _ : state) {
    auto host = plugin::Start(kBg, {}, {})->Server;
    auto reg = std::make_shared<penlark::tool::Registry>();
    for (const auto& spec : fiveServers()) {
      auto cached = plugin::LoadCachedSchema(spec.Name, plugin::SpecFingerprint(spec));
      for (const auto& t : plugin::LazyToolset(cached, spec, host, reg, kBg, eager)) reg->Add(t);
    }
    if (reg->Len() != 5) state.SkipWithError("cached tools missing");
    state.PauseTiming();
    host->Close();
    state.ResumeTiming();
  }
}
void BM_LazyTierToolsRegistered(benchmark::State& state) { lazyStartFive(state, false); }
void BM_BackgroundTierToolsRegistered(benchmark::State& state) { lazyStartFive(state, true); }
BENCHMARK(BM_LazyTierToolsRegistered)->Iterations(5)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BackgroundTierToolsRegistered)->Iterations(5)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 1,000 calls through one stdio server; p50 of the round trip. Against the echo server the
// time includes its own work; against a line editor that turns each request into a reply it is
// almost only the transport's (pipes, framing, matching the reply).
void roundTrips(benchmark::State& state, const plugin::Spec& spec, bool tool_call) {
  auto c = plugin::Client::Start(kBg, kBg, spec);
  std::shared_ptr<penlark::tool::Tool> echo;
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  if (tool_call) {
    auto tools = (*c)->ListTools(kBg);
    if (!tools || tools->empty()) {
      state.SkipWithError("no tools");
      return;
    }
    echo = (*tools)[0];
  }
  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < 1000; ++i) {
      const auto t0 = Clock::now();
      if (tool_call) {
        auto r = echo->Execute(kBg, R"({"text":"ping"})");
        benchmark::DoNotOptimize(r);
      } else {
        auto r = (*c)->Call(kBg, "ping", penlark::base::json::Value::object());
        benchmark::DoNotOptimize(r);
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  (*c)->Close();
}

void BM_EchoToolCall1000(benchmark::State& state) {
  plugin::Spec s;
  s.Name = "echo";
  s.Command = "node";
  s.Args = {echoPeer()};
  roundTrips(state, s, true);
}
BENCHMARK(BM_EchoToolCall1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransportRoundTrip1000(benchmark::State& state) {
  // Replies {"jsonrpc":"2.0","id":N,"params":{}} to each request: the handshake's capabilities
  // are absent, which the client accepts.
  plugin::Spec s;
  s.Name = "sed";
  s.Command = "/bin/sed";
  s.Args = {"-u", "s/,\"method\":\"[^\"]*\"//"};
  auto t = plugin::NewStdioTransport(kBg, s);
  if (!t) {
    state.SkipWithError(t.error().Message().c_str());
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < 1000; ++i) {
      const auto t0 = Clock::now();
      auto r = (*t)->Call(kBg, "ping", penlark::base::json::Value::object());
      benchmark::DoNotOptimize(r);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  (*t)->Close();
}
BENCHMARK(BM_TransportRoundTrip1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
