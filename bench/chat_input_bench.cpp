// The chat's input: the cost of one keystroke to the screen (update, view, render on a 200x60
// headless screen) while a turn streams at 10,000 entries, typing a letter, typing after "@" in a
// 100,000-file tree (the search cold and cached), the "/model " argument rows, and the "/switch "
// rows over 1,000 saved sessions. Each reports the median and the worst keystroke in ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/chat_screen.h"
#include "bench/owned_dir.h"
#include "bench/saved_sessions.h"
#include "cli/panels/managers.h"
#include "control/control.h"
#include "tests/support/headless_terminal.h"

namespace penlark::cli {
namespace {

namespace stdfs = std::filesystem;
constexpr int kW = bench::kChatW, kH = bench::kChatH;

// The chat's screen with a headless terminal behind it.
struct Screen : bench::ChatScreen {
  testsupport::HeadlessTerminal Term{kW, kH};

  using ChatScreen::ChatScreen;
  // One message to the screen: the update, the view, the renderer's bytes into the terminal.
  void draw(const tui::Msg& m) { Term.Write(Frame(m)); }
  // The same, timed in seconds.
  double timed(const tui::Msg& m) {
    const auto t0 = std::chrono::steady_clock::now();
    draw(m);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // Sets the input line (untimed), as if typed so far.
  void input(const std::string& text) {
    Chat.ClearInput();
    Chat.Input.SetValue(text);
    draw(tui::Msg());
  }
};

// Keystroke times of one benchmark; counters median_ms and worst_ms.
class Keystrokes {
 public:
  void Add(benchmark::State& state, double seconds) {
    state.SetIterationTime(seconds);
    ms_.push_back(seconds * 1000);
  }
  void Report(benchmark::State& state) {
    if (ms_.empty()) return;
    std::sort(ms_.begin(), ms_.end());
    state.counters["median_ms"] = ms_[ms_.size() / 2];
    state.counters["worst_ms"] = ms_.back();
  }

 private:
  std::vector<double> ms_;
};

tui::Msg letter(int i) { return tui::RunesKey(std::string(1, static_cast<char>('a' + i % 26))); }

// A letter typed while a turn streams its answer into a transcript of 10,000 entries: between
// keystrokes the answer grows by a delta (untimed), so each keystroke's frame carries it.
void BM_KeyWhileStreaming(benchmark::State& state) {
  Screen s(10000);
  s.Chat.State = TuiState::Running;
  s.draw(AgentEventMsg{bench::TextEvent("An answer that streams.\n\n")});
  Keystrokes keys;
  int i = 0;
  for (auto _ : state) {
    s.draw(AgentEventMsg{bench::TextEvent(i % 50 == 49 ? "word.\n\n" : "word ")});
    if (i % 40 == 0) s.input("");
    keys.Add(state, s.timed(letter(i++)));
  }
  keys.Report(state);
}
BENCHMARK(BM_KeyWhileStreaming)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A letter typed at an idle chat of 100 and of 10,000 entries.
void BM_TypeLetter(benchmark::State& state) {
  Screen s(state.range(0));
  Keystrokes keys;
  int i = 0;
  for (auto _ : state) {
    if (i % 40 == 0) s.input("");
    keys.Add(state, s.timed(letter(i++)));
  }
  keys.Report(state);
}
BENCHMARK(BM_TypeLetter)
    ->Arg(100)
    ->Arg(10000)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

using penlark::bench::OwnedDir;

// A tree of 100,000 files (10 parts of 10 chapters of 1,000 scenes), made once per process.
const std::string& fileTree() {
  static const OwnedDir kTree{[] {
    char tmpl[] = "/tmp/penlark-fileref-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::string();
    const std::string dir = tmpl;
    for (int p = 0; p < 10; ++p) {
      for (int c = 0; c < 10; ++c) {
        const std::string leaf =
            dir + "/part" + std::to_string(p) + "/ch" + std::to_string(p) + std::to_string(c);
        stdfs::create_directories(leaf);
        for (int f = 0; f < 1000; ++f) {
          const std::string name = leaf + "/scene-" + std::to_string(p * 10000 + c * 1000 + f) + ".md";
          const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (fd >= 0) ::close(fd);
        }
      }
    }
    return dir;
  }()};
  return kTree.Path;
}

// Runs in a folder and comes back.
class InDir {
 public:
  explicit InDir(const std::string& dir) : back_(stdfs::current_path()) { stdfs::current_path(dir); }
  ~InDir() { stdfs::current_path(back_); }
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;

 private:
  stdfs::path back_;
};

// A digit typed after "@" in the 100,000-file tree, with the search of the new word:
//   0  cold, a word no file name holds: the walk reads its whole bound of entries;
//   1  cold, a word the first folders hold: the walk stops at the rows it shows;
//   2  cached: the chat searched the same word before.
void BM_TypeAfterAt(benchmark::State& state) {
  const std::string& tree = fileTree();
  if (tree.empty()) {
    state.SkipWithError("could not make the file tree");
    return;
  }
  InDir in(tree);
  Screen s(100);
  const int mode = static_cast<int>(state.range(0));
  const std::string typed = mode == 1 ? "@scene-" : "@draft";
  if (mode == 2) {
    for (int d = 0; d < 10; ++d) {
      s.input(typed);
      s.draw(tui::RunesKey(std::to_string(d)));
    }
  }
  Keystrokes keys;
  int i = 0;
  for (auto _ : state) {
    if (mode != 2) s.Chat.FileSearchCache.clear();
    s.input(typed);
    keys.Add(state, s.timed(tui::RunesKey(std::to_string(i++ % 10))));
  }
  if (mode == 1 && !s.Chat.Comp.Active) state.SkipWithError("the search found no scene");
  keys.Report(state);
}
BENCHMARK(BM_TypeAfterAt)
    ->ArgName("cold_none_cold_found_cached")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A user configuration of four providers with three models each, keys set, in a new home; the
// chat runs in an empty project folder.
std::string modelHome() {
  char tmpl[] = "/tmp/penlark-model-args-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "";
  const std::string home = tmpl;
  stdfs::create_directories(home + "/.config/penlark");
  stdfs::create_directories(home + "/project");
  std::string config = "language = \"en\"\ndefault_model = \"p0\"\n";
  for (int p = 0; p < 4; ++p) {
    const std::string n = std::to_string(p);
    config += "\n[[providers]]\nname = \"p" + n +
              "\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1/\"\n" + "model = \"m" + n +
              "-a\"\nmodels = [\"m" + n + "-a\", \"m" + n + "-b\", \"m" + n +
              "-c\"]\napi_key_env = \"BENCH_KEY\"\n";
  }
  FILE* f = ::fopen((home + "/.config/penlark/config.toml").c_str(), "w");
  if (f == nullptr) return "";
  ::fputs(config.c_str(), f);
  ::fclose(f);
  return home;
}

// The space after "/model": the rows come from the configuration, read on the keystroke.
void BM_ModelArgs(benchmark::State& state) {
  const std::string home = modelHome();
  if (home.empty()) {
    state.SkipWithError("could not make the home folder");
    return;
  }
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("BENCH_KEY", "sk-bench", 1);
  RegisterManagers();
  InDir in(home + "/project");
  Screen s(100);
  Keystrokes keys;
  for (auto _ : state) {
    s.input("/model");
    keys.Add(state, s.timed(tui::RunesKey(" ")));
  }
  if (s.Chat.Comp.Items.size() != 12) state.SkipWithError("the /model rows are not the twelve models");
  keys.Report(state);
  std::error_code ec;
  stdfs::remove_all(home, ec);
}
BENCHMARK(BM_ModelArgs)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The messages of the function commands in cmd (a batch's too), each run to its end.
std::vector<tui::Msg> runCommands(const tui::Cmd& cmd) {
  std::vector<tui::Msg> out;
  if (!cmd) return out;
  const auto* n = cmd.node();
  if (n->Kind == tui::Cmd::CmdKind::Func) {
    out.push_back(n->Func(base::Context::Background()));
  } else if (n->Kind == tui::Cmd::CmdKind::Batch || n->Kind == tui::Cmd::CmdKind::Sequence) {
    for (const auto& c : n->Children) {
      for (auto& m : runCommands(c)) out.push_back(std::move(m));
    }
  }
  return out;
}

// "/switch " over 1,000 saved sessions of 100 KB: the space starts the branch listing (every
// session file read, off the update step) and its rows arrive as a message, each an update step
// of its own, both timed; a letter after it (argument 1) reads none.
void BM_SwitchArgs(benchmark::State& state) {
  const std::string dir = bench::SavedSessions(1000);
  if (dir.empty()) {
    state.SkipWithError("could not save the sessions");
    return;
  }
  auto queue = std::make_shared<EventQueue>(kEventQueueCapacity);
  control::Options o;
  o.Sink = std::make_shared<EventSink>(queue);
  o.SessionDir = dir;
  o.SessionPath = dir + "/s0000.jsonl";
  Screen s(100, control::New(std::move(o)));
  const bool letter_after = state.range(0) == 1;
  Keystrokes keys;
  for (auto _ : state) {
    s.input(letter_after ? "/switch " : "/switch");
    s.Chat.SwitchRowsFresh = false;  // every iteration lists anew
    double worst = s.timed(tui::RunesKey(letter_after ? "s" : " "));
    for (const auto& m : runCommands(s.Last)) worst = std::max(worst, s.timed(m));
    keys.Add(state, worst);
    if (!letter_after && s.Chat.Comp.Items.size() != 1000) state.SkipWithError("the listing missed sessions");
  }
  keys.Report(state);
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}
BENCHMARK(BM_SwitchArgs)
    ->ArgName("letter_after")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace penlark::cli

BENCHMARK_MAIN();
