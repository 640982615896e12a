// Registry::Schemas builds the tool list of every model request: it must only sort names and
// copy cached canonical texts.
#include <benchmark/benchmark.h>

#include "base/format.h"
#include "tool/tool.h"

namespace {

using penlark::tool::ExecResult;

// Each method returns fixed text or an empty result, so the timed work is the registry's own, not
// the tools'.
class BenchTool : public penlark::tool::Tool {
 public:
  // With i from 0 to 59, (i * 37) % 60 gives 60 distinct names, because 37 and 60 share no factor,
  // added out of order: i=1 gives tool_37, i=2 gives tool_14. Schemas therefore has real sorting
  // to do.
  explicit BenchTool(int i) : name_(penlark::base::Sprintf("tool_%02d", (i * 37) % 60)) {}
  std::string Description() const override {
    return "Reads a file of the project and returns its numbered lines; use offset and limit for long files.";
  }
  ExecResult Execute(const penlark::base::Context&, std::string_view) override { return {}; }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override {
    return R"({"type":"object","properties":{"file_path":{"type":"string","description":"Absolute or relative path"},)"
           R"("offset":{"type":"integer","minimum":0},"limit":{"type":"integer","maximum":2000},)"
           R"("mode":{"type":"string","enum":["text","raw","lines"]}},"required":["limit","file_path"],)"
           R"("additionalProperties":false})";
  }

 private:
  std::string name_;
};

void BM_RegistrySchemas60(benchmark::State& state) {
  penlark::tool::Registry r;
  for (int i = 0; i < 60; ++i) r.Add(std::make_shared<BenchTool>(i));
  for (auto _ : state) {
    // The registry is filled once before the loop, so only the building of the list is timed.
    auto s = r.Schemas();
    benchmark::DoNotOptimize(s);
  }
  // Items count tools listed, 60 per call to Schemas.
  state.SetItemsProcessed(state.iterations() * 60);
}
BENCHMARK(BM_RegistrySchemas60);

}  // namespace

BENCHMARK_MAIN();
