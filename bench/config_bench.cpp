// Loading the configuration: every caller loads afresh, so one LoadUnfilteredForRoot of a typical user
// file, project file and .mcp.json must stay well under a millisecond.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/env.h"
#include "config/config.h"

namespace {

// Creates the parent folders first, as the stream does not create them, then writes the text byte
// for byte in binary mode.
void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A temporary home and project holding the files of a typical set-up.
struct Fixture {
  std::filesystem::path Root, Project;

  // Points HOME and XDG_CONFIG_HOME into Root for the whole process, so each later load reads only
  // the files written here: the user file under xdg/penlark, plus penlark.toml, .mcp.json and .env
  // in Project.
  Fixture() {
    char tmpl[] = "/tmp/penlark-config-bench-XXXXXX";
    Root = ::mkdtemp(tmpl);
    Project = Root / "project";
    penlark::base::env::Setenv("HOME", (Root / "home").string());
    penlark::base::env::Setenv("XDG_CONFIG_HOME", (Root / "xdg").string());
    penlark::config::Config user = penlark::config::Default();
    user.Language = "en";
    user.Agent.Temperature = 0.7;
    user.Permissions.Allow = {"bash(npm run *)", "bash(git status*)", "read_file"};
    user.Permissions.Deny = {"bash(rm -rf*)"};
    for (int i = 0; i < 3; ++i) {
      penlark::config::PluginEntry p;
      p.Name = "server" + std::to_string(i);
      p.Command = "npx";
      p.Args = {"-y", "@example/server-" + std::to_string(i)};
      p.Env = {{"TOKEN", "${SERVER_TOKEN}"}};
      user.Plugins.push_back(p);
    }
    // operator[] adds the "go" entry to the map, so the fields below fill in a new server.
    auto& gopls = user.Lsp.Servers["go"];
    gopls.Command = "gopls";
    gopls.LanguageId = "go";
    gopls.Extensions = std::vector<std::string>{".go"};
    std::filesystem::create_directories(Root / "xdg/penlark");
    (void)user.SaveTo((Root / "xdg/penlark/config.toml").string());
    // The project layer sets agent, permission and rag settings of its own, so the load has a
    // second file to merge over the user one.
    writeFile(
        Project / "penlark.toml",
        "[agent]\nauto_plan = \"on\"\nmax_steps = 40\n[permissions]\nask = [\"write_file(chapters/*)\"]\n"
        "[rag]\nenabled = true\nmode = \"local\"\nlocal_path = \"kb\"\n");
    // One stdio server and one http server with headers, so the load parses both kinds of
    // .mcp.json entry.
    writeFile(
        Project / ".mcp.json",
        R"({"mcpServers":{"fs":{"command":"npx","args":["-y","fs-server","."]},)"
        R"("remote":{"type":"http","url":"https://mcp.example/mcp","headers":{"X-Client":"penlark"}}}})");
    writeFile(Project / ".env", "PENLARK_BENCH_KEY=abc\n");
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(Root, ec);
  }
};

void BM_LoadForRoot(benchmark::State& state) {
  // Static, so the files are written once, on the first call, and every repetition loads the same
  // tree; its destructor removes the tree at exit.
  static Fixture fx;
  std::string root = fx.Project.string();
  for (auto _ : state) {
    auto c = penlark::config::LoadUnfilteredForRoot(root);
    if (!c) state.SkipWithError(c.error().Message().c_str());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_LoadForRoot)->Unit(benchmark::kMicrosecond);

// Renders the default configuration for the user scope, with no files read or written.
void BM_RenderUserFile(benchmark::State& state) {
  penlark::config::Config c = penlark::config::Default();
  for (auto _ : state) benchmark::DoNotOptimize(penlark::config::RenderTOMLForScope(&c, "user"));
}
BENCHMARK(BM_RenderUserFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
