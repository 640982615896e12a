// One key in the chat's managers on a 200x60 screen: the update, the view, the renderer's bytes
// and a headless terminal taking them. The skill manager over 500 skill folders read from disk
// (moving the cursor, and typing and erasing in the search box); the MCP manager over 50 servers
// of 100 tools each (moving in the list, and opening and leaving a server's tools). Counters: the
// median and the worst key in milliseconds of wall time (target 16 ms each), and the worst in
// this thread's CPU time, which a busy machine's preemption does not inflate.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "cli/chat/chat.h"
#include "cli/panels/mcp_manager.h"
#include "cli/panels/skill_manager.h"
#include "cli/render/theme.h"
#include "tests/support/headless_terminal.h"
#include "tui/renderer.h"

namespace penlark::cli {
namespace {

namespace stdfs = std::filesystem;
constexpr int kW = 200, kH = 60;

// The chat with an open panel on a screen; Key times one key from the update to the terminal.
struct Screen {
  ChatTUI Chat{nullptr, "", std::make_shared<EventQueue>(kEventQueueCapacity), kW};
  tui::Renderer Renderer{kW, kH};
  testsupport::HeadlessTerminal Term{kW, kH};
  std::vector<double> Keys, CPU;

  Screen() {
    SetUseColor(true);
    Chat.Update(tui::WindowSizeMsg{kW, kH});
  }
  void Draw() { Term.Write(Renderer.Render(Chat.View())); }
  static double cpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  }
  void Key(const tui::KeyMsg& k) {
    const double c0 = cpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    Chat.Update(k);
    Draw();
    Keys.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    CPU.push_back(cpuMs() - c0);
  }
  void Report(benchmark::State& state) {
    if (Keys.empty()) return;
    std::sort(Keys.begin(), Keys.end());
    state.counters["median_ms"] = Keys[Keys.size() / 2];
    state.counters["worst_ms"] = Keys.back();
    state.counters["worst_cpu_ms"] = *std::max_element(CPU.begin(), CPU.end());
  }
};

// A home and a project with 500 skill folders (a header and a body of about 2 KB each), the
// working directory moved into the project for the panel's store.
struct SkillFolders {
  std::string Root;
  stdfs::path SavedCwd = stdfs::current_path();
  std::optional<std::string> SavedHome = base::env::LookupEnv("HOME");

  SkillFolders() {
    char tmpl[] = "/tmp/penlark-managers-bench-XXXXXX";
    Root = ::mkdtemp(tmpl);
    const std::string body(2000, 'b');
    for (int i = 0; i < 500; ++i) {
      char name[32];
      ::snprintf(name, sizeof name, "skill-%03d", i);
      const stdfs::path dir = stdfs::path(Root) / "project/.penlark/skills" / name;
      stdfs::create_directories(dir);
      std::ofstream(dir / "SKILL.md", std::ios::binary)
          << "---\nname: " << name << "\ndescription: Playbook " << i
          << " for drafting, revising and checking a chapter against the outline\n---\n\n# " << name << "\n\n"
          << body << "\n";
    }
    stdfs::create_directories(Root + "/home");
    base::env::Setenv("HOME", Root + "/home");
    stdfs::current_path(Root + "/project");
  }
  ~SkillFolders() {
    stdfs::current_path(SavedCwd);
    if (SavedHome) base::env::Setenv("HOME", *SavedHome);
    std::error_code ec;
    stdfs::remove_all(Root, ec);
  }
};

// Arg 0: j and k over the list (400 down, then up); arg 1: in the search box, a letter typed and
// erased in turn.
void BM_SkillManagerKey(benchmark::State& state) {
  SkillFolders folders;
  Screen s;
  (void)OpenSkillPicker(s.Chat);
  const SkillPicker* p = OpenSkillPickerOf(s.Chat);
  if (p == nullptr || p->Skills.size() < 500) {
    state.SkipWithError("the skill manager did not list the 500 skills");
    return;
  }
  const bool search = state.range(0) == 1;
  if (search) s.Chat.Update(tui::RunesKey("/"));
  s.Draw();
  int n = 0;
  for (auto _ : state) {
    if (search) {
      s.Key(n % 2 == 0 ? tui::RunesKey("7") : tui::SpecialKey(tui::KeyType::Backspace));
    } else {
      s.Key(tui::RunesKey((n / 400) % 2 == 0 ? "j" : "k"));
    }
    ++n;
  }
  s.Report(state);
}
BENCHMARK(BM_SkillManagerKey)->Arg(0)->Arg(1)->Iterations(800)->Unit(benchmark::kMillisecond);

// 50 connected servers of 100 tools each.
MCPManager fiftyServers() {
  MCPManager m;
  m.Snapshot.ConfigPath = "/home/writer/.config/penlark/config.toml";
  for (int i = 0; i < 50; ++i) {
    MCPServerView row;
    row.Name = "server-" + std::to_string(i);
    row.Transport = "stdio";
    row.Status = "connected";
    row.Configured = true;
    row.Tier = "background";
    row.Command = "node";
    row.Args = {"/opt/servers/" + row.Name + "/index.js", "--stdio"};
    row.AuthStatus = "none";
    for (int t = 0; t < 100; ++t) {
      row.ToolList.push_back({"tool_" + std::to_string(t),
                              "Does step " + std::to_string(t) + " of the chapter workflow and reports what changed"});
    }
    row.Tools = static_cast<int>(row.ToolList.size());
    m.Snapshot.Servers.push_back(std::move(row));
  }
  return m;
}

// Arg 0: j and k over the list (49 down, then up); arg 1: a server's tools opened ("1" in its
// detail) and left (Esc) in turn.
void BM_MCPManagerKey(benchmark::State& state) {
  Screen s;
  MCPManager m = fiftyServers();
  const bool tools = state.range(0) == 1;
  if (tools) {
    m.SelectName("server-25");
    m.Stage = MCPStage::Detail;
  }
  (void)OpenMCPManagerOver(s.Chat, std::move(m));
  s.Draw();
  int n = 0;
  for (auto _ : state) {
    if (tools) {
      s.Key(n % 2 == 0 ? tui::RunesKey("1") : tui::SpecialKey(tui::KeyType::Esc));
    } else {
      s.Key(tui::RunesKey((n / 49) % 2 == 0 ? "j" : "k"));
    }
    ++n;
  }
  if (!s.Chat.Picker) state.SkipWithError("the manager closed");
  s.Report(state);
}
BENCHMARK(BM_MCPManagerKey)->Arg(0)->Arg(1)->Iterations(800)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace penlark::cli

BENCHMARK_MAIN();
