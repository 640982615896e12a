// The pickers' costs: /resume over 1,000 saved sessions of 100 KB (the listing that runs off the
// update step, and what the update step itself does before and after it), and one key in the
// rewind picker over 500 turns (update, view and render on a 200x60 screen).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/saved_sessions.h"
#include "cli/chat/chat.h"
#include "cli/panels/resume.h"
#include "cli/panels/rewind.h"
#include "cli/render/theme.h"
#include "tui/renderer.h"

namespace penlark::cli {
namespace {

namespace stdfs = std::filesystem;
constexpr int kW = 200, kH = 60;

// /resume: the listing of 1,000 sessions (counter listing_ms, target 200 ms); the update step's
// share: issuing the command and applying its result (notice and picker), in ms.
void BM_ResumeOpen(benchmark::State& state) {
  const std::string dir = bench::SavedSessions(1000);
  double listing_ms = 0, update_ms = 0, worst_update_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto list = RecentSessions(dir);
    const auto t1 = std::chrono::steady_clock::now();
    ChatTUI chat(nullptr, "", std::make_shared<EventQueue>(kEventQueueCapacity), kW);
    chat.Update(tui::WindowSizeMsg{kW, kH});
    const auto t2 = std::chrono::steady_clock::now();
    chat.Notice(SessionsListText(list, ""));
    benchmark::DoNotOptimize(RenderResumePicker(NewResumePicker(list, ""), kW));
    benchmark::DoNotOptimize(chat.View());
    const auto t3 = std::chrono::steady_clock::now();
    listing_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double u = std::chrono::duration<double, std::milli>(t3 - t2).count();
    update_ms += u;
    worst_update_ms = std::max(worst_update_ms, u);
    if (list.size() != kRecentSessions) state.SkipWithError("the listing did not find the sessions");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["listing_ms"] = listing_ms / n;
  state.counters["update_step_ms"] = update_ms / n;
  state.counters["worst_update_step_ms"] = worst_update_ms;
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}
BENCHMARK(BM_ResumeOpen)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The rewind picker as the chat holds it, over a picker state of its own.
class BenchRewindPanel : public KeyPanel {
 public:
  explicit BenchRewindPanel(RewindPicker p) : p_(std::move(p)) {}
  tui::Cmd Key(ChatTUI&, const std::string& key) override {
    (void)RewindPickerKey(p_, key);
    return {};
  }
  std::string Render(const ChatTUI& chat) const override { return RenderRewind(p_, chat.Width); }

 private:
  RewindPicker p_;
};

// One key in the rewind picker over 500 turns: update, view and the renderer's bytes (target 16 ms).
void BM_RewindKey(benchmark::State& state) {
  SetUseColor(true);
  std::vector<checkpoint::Meta> metas;
  for (int i = 0; i < 500; ++i) {
    checkpoint::Meta m;
    m.Turn = i;
    m.Prompt = "turn " + std::to_string(i) + ": rewrite the scene where the two of them meet at the station";
    for (int f = 0; f < i % 4; ++f) m.Paths.push_back("chapter" + std::to_string(f) + ".md");
    metas.push_back(std::move(m));
  }
  ChatTUI chat(nullptr, "", std::make_shared<EventQueue>(kEventQueueCapacity), kW);
  chat.Update(tui::WindowSizeMsg{kW, kH});
  chat.Picker = std::make_shared<BenchRewindPanel>(NewRewindPicker(std::move(metas)));
  tui::Renderer renderer(kW, kH);
  renderer.Render(chat.View());
  bool up = true;
  int moves = 0;
  for (auto _ : state) {
    chat.Update(tui::SpecialKey(up ? tui::KeyType::Up : tui::KeyType::Down));
    benchmark::DoNotOptimize(renderer.Render(chat.View()).size());
    if (++moves == 400) {
      moves = 0;
      up = !up;
    }
  }
}
BENCHMARK(BM_RewindKey)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace penlark::cli

BENCHMARK_MAIN();
