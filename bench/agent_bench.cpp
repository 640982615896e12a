// One turn that streams 100,000 text chunks from a scripted model through the agent into a sink
// that drops everything. Three measurements split the cost:
//   BM_TurnStreamedChunks      the whole road: a reader task hands each chunk over the unbuffered
//                              chunk queue, the agent appends it and emits a text event;
//   BM_TurnBufferedChunks      the same turn with every chunk queued before the turn reads it, so
//                              no task hand-off happens: the agent's own work per chunk;
//   BM_ChunkHandOffOnly        the reader task and the unbuffered queue alone, nothing consuming.
// The hand-offs' share of a turn is 1 - Buffered/Streamed (time per chunk).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/channel.h"
#include "event/event.h"
#include "provider/provider.h"

namespace {

using namespace penlark;

constexpr int kChunks = 100000;

provider::Chunk TextChunk() { return provider::Chunk{.Type = provider::ChunkText, .Text = "word "}; }

// Plays kChunks text chunks and a done chunk for every request; streamed through a reader task
// and the unbuffered queue, or queued in full before Stream returns.
class ChunkProvider : public provider::Provider {
 public:
  explicit ChunkProvider(bool buffered) : buffered_(buffered) {}
  std::string Name() const override { return "bench"; }

  base::Result<provider::ChunkStream> Stream(const base::Context& ctx, const provider::Request&) override {
    if (buffered_) {
      auto queue = std::make_shared<base::Channel<provider::Chunk>>(kChunks + 1);
      for (int i = 0; i < kChunks; ++i) queue->TrySend(TextChunk());
      queue->TrySend(provider::Chunk{.Type = provider::ChunkDone});
      return provider::ChunkStream::Buffered(std::move(queue));
    }
    return provider::ChunkStream::Start(ctx, [](const base::Context& c, base::Channel<provider::Chunk>& out) {
      for (int i = 0; i < kChunks; ++i) {
        if (!out.Send(c, TextChunk())) return;
      }
      (void)out.Send(c, provider::Chunk{.Type = provider::ChunkDone});
    });
  }

 private:
  bool buffered_;
};

void RunTurns(benchmark::State& state, bool buffered) {
  auto prov = std::make_shared<ChunkProvider>(buffered);
  auto reg = std::make_shared<tool::Registry>();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto a = agent::New(prov, reg, agent::NewSession("You help write novels."), event::Nop, agent::Options{});
    auto st = a->Run(ctx, "Write the chapter.");
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(a);
  }
  state.counters["chunks/s"] = benchmark::Counter(kChunks, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TurnStreamedChunks(benchmark::State& state) { RunTurns(state, false); }
void BM_TurnBufferedChunks(benchmark::State& state) { RunTurns(state, true); }

void BM_ChunkHandOffOnly(benchmark::State& state) {
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto s =
        provider::ChunkStream::Start(ctx, [](const base::Context& c, base::Channel<provider::Chunk>& out) {
          for (int i = 0; i < kChunks; ++i) {
            if (!out.Send(c, TextChunk())) return;
          }
        });
    int n = 0;
    while (auto c = s.Receive(ctx)) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.counters["chunks/s"] = benchmark::Counter(kChunks, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_TurnStreamedChunks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TurnBufferedChunks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkHandOffOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
