// The session controller's own cost on a one-round turn: the same scripted answer (queued in full,
// so no reader task) run by agent::Agent::Run alone, and as a guarded Controller turn started by
// SendWithRaw and awaited at its turn_done. The session has no file, so nothing is saved. The
// Controller's overhead per turn is the difference of the two times; BM_TaskHandOffOnly is the
// part of it that only starting a task and waking the waiter costs.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "base/channel.h"
#include "control/control.h"
#include "event/event.h"
#include "provider/provider.h"

namespace {

using namespace penlark;

class AnswerProvider : public provider::Provider {
 public:
  std::string Name() const override { return "bench"; }
  base::Result<provider::ChunkStream> Stream(const base::Context&, const provider::Request&) override {
    auto queue = std::make_shared<base::Channel<provider::Chunk>>(4);
    queue->TrySend(provider::Chunk{.Type = provider::ChunkText, .Text = "The storm "});
    queue->TrySend(provider::Chunk{.Type = provider::ChunkText, .Text = "passes."});
    queue->TrySend(provider::Chunk{.Type = provider::ChunkDone});
    return provider::ChunkStream::Buffered(std::move(queue));
  }
};

// Counts turn_done events and lets the benchmark wait for the next one.
class TurnWaiter : public event::Sink {
 public:
  void Emit(const event::Event& e) override {
    if (e.Kind != event::Kind::TurnDone) return;
    std::lock_guard lk(mu_);
    ++done_;
    cv_.notify_all();
  }
  void WaitFor(int64_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t done_ = 0;
};

void BM_AgentRunAlone(benchmark::State& state) {
  auto a = agent::New(std::make_shared<AnswerProvider>(), std::make_shared<tool::Registry>(),
                      agent::NewSession("sys"), event::Nop, agent::Options{});
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    a->SetSession(agent::NewSession("sys"));
    auto st = a->Run(ctx, "How does it end?");
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
}

void BM_ControllerGuardedTurn(benchmark::State& state) {
  auto waiter = std::make_shared<TurnWaiter>();
  auto a = agent::New(std::make_shared<AnswerProvider>(), std::make_shared<tool::Registry>(),
                      agent::NewSession("sys"), waiter, agent::Options{});
  auto c = control::New(control::Options{.Executor = a, .Sink = waiter});
  c->EnableInteractiveApproval();
  int64_t turns = 0;
  for (auto _ : state) {
    a->SetSession(agent::NewSession("sys"));
    if (!c->SendWithRaw("How does it end?", "How does it end?")) {
      state.SkipWithError("turn dropped");
      break;
    }
    waiter->WaitFor(++turns);
    // turn_done is emitted just before the task ends; the next turn may start at once.
  }
}

// The floor of any turn run on a task of its own: start a thread, hand one event back, join.
void BM_TaskHandOffOnly(benchmark::State& state) {
  auto waiter = std::make_shared<TurnWaiter>();
  int64_t turns = 0;
  for (auto _ : state) {
    std::thread t([&] { waiter->Emit(event::Event{.Kind = event::Kind::TurnDone}); });
    waiter->WaitFor(++turns);
    t.join();
  }
}

BENCHMARK(BM_AgentRunAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControllerGuardedTurn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TaskHandOffOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
