// Assembly of a session to a ready Controller (every start of the chat, the web server's model
// switch and the one-shot runner pay it): a typical project with no eager tool server, language
// servers on, 20 skills and memory documents (target: 50 ms or less). Then with one and with three
// eager servers that each take 300 ms to answer their handshake: servers start in parallel, so
// three should cost about what one does (the counter "vs_one" of the three-server case is the
// ratio to the one-server case of the same run), not three times as much.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/env.h"
#include "base/format.h"
#include "boot/boot.h"
#include "tests/support/fake_mcp_script.h"

namespace {

using namespace penlark;

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A temporary home, configuration folder and project; the working directory is the project.
struct Fixture {
  std::string Root, Home, Xdg, Project;

  explicit Fixture(int eager_servers) {
    char tmpl[] = "/tmp/penlark-boot-bench-XXXXXX";
    Root = ::mkdtemp(tmpl);
    Home = Root + "/home";
    Xdg = Root + "/xdg";
    Project = Root + "/project";
    std::filesystem::create_directories(Home);
    std::filesystem::create_directories(Project);
    base::env::Setenv("HOME", Home);
    base::env::Setenv("XDG_CONFIG_HOME", Xdg);
    base::env::Setenv("PL_BENCH_KEY", "sk-bench");
    std::filesystem::current_path(Project);

    std::string plugins;
    for (int i = 0; i < eager_servers; ++i) {
      const std::string script = Root + base::Sprintf("/server%d.sh", i);
      testsupport::WriteExecutable(script, testsupport::FakeMCPServerScript(Root + "/pids", "0.3"));
      plugins += base::Sprintf("\n[[plugins]]\nname = \"slow%d\"\ncommand = \"%s\"\ntier = \"eager\"\n", i, script);
    }
    writeFile(Xdg + "/penlark/config.toml", base::Sprintf(R"(default_model = "bench"

[[providers]]
name = "bench"
kind = "openai"
base_url = "http://127.0.0.1:9/v1/"
model = "m1"
api_key_env = "PL_BENCH_KEY"

[codegraph]
enabled = false
%s)",
                                                          plugins));
    for (int i = 0; i < 20; ++i) {
      writeFile(Project + base::Sprintf("/.penlark/skills/skill-%02d/SKILL.md", i),
                base::Sprintf("---\nname: skill-%02d\ndescription: Does task number %d of the project.\n---\n"
                              "Step one. Step two. Step three.\n",
                              i, i));
    }
    writeFile(Project + "/AGENTS.md", "# Project\n\nRun `make test` before you finish.\n\n## Notes\n- Chapters live in ch/.\n");
    writeFile(Home + "/.penlark/AGENTS.md", "Prefer short answers.\n");
  }

  ~Fixture() {
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(Root, ec);
  }
};

double buildOnce(benchmark::State& state) {
  boot::Options o;
  auto start = std::chrono::steady_clock::now();
  auto c = boot::Build(base::Context::Background(), o);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return ms;
  }
  state.PauseTiming();
  (*c)->Close();
  state.ResumeTiming();
  return ms;
}

void BM_BuildTypical(benchmark::State& state) {
  Fixture f(0);
  for (auto _ : state) buildOnce(state);
}
BENCHMARK(BM_BuildTypical)->Unit(benchmark::kMillisecond)->UseRealTime();

double g_one_server_ms = 0;

void BM_BuildEagerServers(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  Fixture f(servers);
  double total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    total += buildOnce(state);
    ++runs;
  }
  const double mean = runs > 0 ? total / static_cast<double>(runs) : 0;
  if (servers == 1) g_one_server_ms = mean;
  if (servers > 1 && g_one_server_ms > 0) state.counters["vs_one"] = mean / g_one_server_ms;
}
BENCHMARK(BM_BuildEagerServers)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
