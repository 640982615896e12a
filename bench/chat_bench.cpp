// The chat's frame cost (update, re-layout, view, render on a 200x60 screen) with 100 and with
// 10,000 transcript entries, for an appended entry, an answer delta, a tick and a scroll; and
// 100,000 text chunks from a turn's sink through the queue and the chat to the screen, with the
// Markdown renderer's share of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/chat_screen.h"
#include "tests/support/headless_terminal.h"

namespace penlark::cli {
namespace {

constexpr int kW = bench::kChatW, kH = bench::kChatH;

event::Event notice(std::string text) { return bench::NoticeEvent(std::move(text)); }
event::Event delta(std::string text) { return bench::TextEvent(std::move(text)); }

struct Screen : bench::ChatScreen {
  using ChatScreen::ChatScreen;
  size_t frame(const tui::Msg& m) { return Frame(m).size(); }
};

void BM_FrameAppend(benchmark::State& state) {
  Screen s(state.range(0));
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.frame(AgentEventMsg{notice("new " + std::to_string(i++))}));
}
BENCHMARK(BM_FrameAppend)->Arg(100)->Arg(10000);

void BM_FrameDelta(benchmark::State& state) {
  Screen s(state.range(0));
  s.frame(AgentEventMsg{delta("An answer that streams.\n\n")});
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.frame(AgentEventMsg{delta("word ")}));
    state.PauseTiming();
    // Keep the answer short so every size measures the same delta.
    s.frame(AgentEventMsg{[] {
      event::Event e;
      e.Kind = event::Kind::Message;
      return e;
    }()});
    s.frame(AgentEventMsg{delta("An answer that streams.\n\n")});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FrameDelta)->Arg(100)->Arg(10000);

void BM_FrameTick(benchmark::State& state) {
  Screen s(state.range(0));
  s.Chat.State = TuiState::Running;
  for (auto _ : state) benchmark::DoNotOptimize(s.frame(ElapsedTickMsg{}));
}
BENCHMARK(BM_FrameTick)->Arg(100)->Arg(10000);

void BM_FrameWheel(benchmark::State& state) {
  Screen s(state.range(0));
  bool up = true;
  for (auto _ : state) {
    tui::MouseMsg m{10, 10, up ? tui::MouseButton::WheelUp : tui::MouseButton::WheelDown, tui::MouseAction::Press};
    up = !up;
    benchmark::DoNotOptimize(s.frame(m));
  }
}
BENCHMARK(BM_FrameWheel)->Arg(100)->Arg(10000);

void BM_FramePgUp(benchmark::State& state) {
  Screen s(state.range(0));
  bool up = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.frame(tui::SpecialKey(up ? tui::KeyType::PgUp : tui::KeyType::PgDown)));
    up = !up;
  }
}
BENCHMARK(BM_FramePgUp)->Arg(100)->Arg(10000);

// 100,000 chunks emitted by a turn task into the sink while the chat drains and draws each batch
// on a headless screen; counters: chunks per second and the worst frame in milliseconds.
void BM_StreamChunks(benchmark::State& state) {
  constexpr int kChunks = 100000;
  double worst_ms = 0;
  for (auto _ : state) {
    Screen s(100);
    testsupport::HeadlessTerminal term(kW, kH);
    EventSink sink(s.Queue);
    std::thread turn([&] {
      for (int i = 0; i < kChunks; ++i) sink.Emit(delta(i % 50 == 49 ? "word.\n\n" : "word "));
      event::Event done;
      done.Kind = event::Kind::TurnDone;
      sink.Emit(done);
    });
    s.Chat.State = TuiState::Running;  // turn_done makes it idle
    while (s.Chat.State == TuiState::Running) {
      auto e = s.Queue->Receive(base::Context::Background());
      if (!e) break;
      const auto t0 = std::chrono::steady_clock::now();
      s.Chat.Update(AgentEventMsg{*e});  // drains up to 512 more itself
      term.Write(s.Renderer.Render(s.Chat.View()));
      worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    turn.join();
  }
  state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(kChunks) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["worst_frame_ms"] = worst_ms;
}
BENCHMARK(BM_StreamChunks)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The Markdown share of the same 100,000 chunks: they are queued in batches the chat drains in one
// update (one received, 512 more taken), so the answer text behind each frame is known; each
// frame's Markdown render (the flushable prefix, when it grew) is then replayed on a renderer of
// the same width. Counter md_share_pct: replayed render time over frame time (update, view,
// render, screen).
void BM_StreamMarkdownShare(benchmark::State& state) {
  constexpr int kChunks = 100000;
  constexpr int kBatch = 513;
  double frame_s = 0, md_s = 0;
  for (auto _ : state) {
    Screen s(100);
    testsupport::HeadlessTerminal term(kW, kH);
    EventSink sink(s.Queue);
    MdRenderer md(kW);
    std::string answer;
    size_t flushed = 0;
    s.Chat.State = TuiState::Running;
    for (int sent = 0; sent < kChunks;) {
      for (int i = 0; i < kBatch && sent < kChunks; ++i, ++sent) {
        const std::string piece = sent % 50 == 49 ? "word.\n\n" : "word ";
        answer += piece;
        sink.Emit(delta(piece));
      }
      auto e = s.Queue->Receive(base::Context::Background());
      if (!e) break;
      const auto t0 = std::chrono::steady_clock::now();
      s.Chat.Update(AgentEventMsg{*e});
      term.Write(s.Renderer.Render(s.Chat.View()));
      const auto t1 = std::chrono::steady_clock::now();
      const std::string_view prefix = FlushableMarkdownPrefix(answer);
      if (prefix.size() > flushed) {
        benchmark::DoNotOptimize(md.Render(prefix));
        flushed = prefix.size();
      }
      const auto t2 = std::chrono::steady_clock::now();
      frame_s += std::chrono::duration<double>(t1 - t0).count();
      md_s += std::chrono::duration<double>(t2 - t1).count();
    }
  }
  // No rate here: the replay runs inside the measured time.
  state.counters["md_share_pct"] = frame_s > 0 ? 100.0 * md_s / frame_s : 0;
}
BENCHMARK(BM_StreamMarkdownShare)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One 200 KB answer streamed in 20-byte deltas; counter: the worst frame in milliseconds.
void BM_LargeAnswer(benchmark::State& state) {
  double worst_ms = 0;
  for (auto _ : state) {
    Screen s(100);
    std::string para = "Some words of a long answer that goes on and on. ";
    for (int sent = 0; sent < 200 * 1024; sent += 20) {
      std::string piece = para.substr(static_cast<size_t>(sent) % 30, 20);
      if (sent % 2000 == 0) piece += "\n\n";
      const auto t0 = std::chrono::steady_clock::now();
      s.frame(AgentEventMsg{delta(piece)});
      worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  state.counters["worst_frame_ms"] = worst_ms;
}
BENCHMARK(BM_LargeAnswer)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace penlark::cli

BENCHMARK_MAIN();
