// The skills index built at every start: Store::List over 200 skill folders (a header, a body,
// some with reference files) plus ApplyIndex. Target: well under 10 ms.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "skill/skill.h"

namespace {

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  std::ofstream(p, std::ios::binary) << text;
}

struct Fixture {
  std::filesystem::path Root;

  // Builds 200 skill folders under project/.penlark/skills once: every fourth skill (0, 4, …, 196,
  // so 50 of them) adds runAs and allowed-tools header lines, and every tenth (20 of them) also
  // gets two reference files.
  Fixture() {
    char tmpl[] = "/tmp/penlark-skill-bench-XXXXXX";
    Root = ::mkdtemp(tmpl);
    const std::string body(1500, 'b');
    for (int i = 0; i < 200; ++i) {
      const std::string name = "skill-" + std::to_string(i);
      const auto dir = Root / "project/.penlark/skills" / name;
      std::string text = "---\nname: " + name + "\ndescription: Playbook number " + std::to_string(i) +
                         " for drafting, revising and checking a chapter against the outline and style\n";
      if (i % 4 == 0) text += "runAs: subagent\nallowed-tools: read_file, grep\n";
      text += "---\n\n# " + name + "\n\n" + body + "\n";
      writeFile(dir / "SKILL.md", text);
      if (i % 10 == 0) {
        writeFile(dir / "references/outline.md", "Outline notes.\n");
        writeFile(dir / "references/style.md", "Style notes.\n");
      }
    }
    // The home root is created empty, so all 200 skills come from the project root.
    std::filesystem::create_directories(Root / "home");
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(Root, ec);
  }
};

void BM_ListAndApplyIndex(benchmark::State& state) {
  // Static, so the folders are written once per process and never inside the timed loop.
  static Fixture fx;
  std::ostringstream warnings;
  // The store is built once outside the loop, so each iteration times only List and ApplyIndex
  // over the same files.
  auto store = penlark::skill::Store::New((fx.Root / "home").string(), (fx.Root / "project").string(), {}, {},
                                          false, &warnings);
  size_t skills = 0;
  for (auto _ : state) {
    auto list = store.List();
    skills = list.size();
    benchmark::DoNotOptimize(penlark::skill::ApplyIndex("You help write novels.", list));
  }
  // Reports the last List's size, so a run shows how many of the 200 folders were found.
  state.counters["skills"] = static_cast<double>(skills);
}
BENCHMARK(BM_ListAndApplyIndex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
