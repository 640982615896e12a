// Marshalling a session's message list (about 1 MB of JSON), as saving and sending do.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "provider/provider.h"

namespace {

using penlark::provider::Message;

// Appends four messages per turn (request, tool call, tool result, reply) until their marshalled
// size reaches target_bytes, so the list overshoots by at most one turn.
std::vector<Message> conversation(size_t target_bytes) {
  std::vector<Message> msgs;
  msgs.push_back({.Role = "system", .Content = "You are a novel-writing assistant."});
  size_t bytes = 0;
  for (int turn = 0; bytes < target_bytes; ++turn) {
    std::string para;
    // The paragraph reaches at least 900 bytes and holds quotes, a newline, markup characters and
    // multibyte UTF-8 text.
    while (para.size() < 900)
      para += "She crossed the <bridge> & looked back at the town, 雨が降っていた. \"Go\", he said.\n";
    msgs.push_back({.Role = "user", .Content = "Revise chapter " + std::to_string(turn)});
    msgs.push_back({.Role = "assistant",
                    .ReasoningContent = "The user wants a revision; read the file first.",
                    .ToolCalls = {{"call_" + std::to_string(turn), "read_file",
                                   R"({"file_path":"chapters/)" + std::to_string(turn) + R"(.md"})"}}});
    msgs.push_back(
        {.Role = "tool", .Content = para, .ToolCallID = "call_" + std::to_string(turn), .Name = "read_file"});
    msgs.push_back({.Role = "assistant", .Content = para});
    // Only the four messages just added are measured; the system prompt is never counted, and the
    // +1 stands for the comma between array elements. After the first turn the list has 5
    // messages, so i runs from 1 to 4.
    for (size_t i = msgs.size() - 4; i < msgs.size(); ++i) {
      bytes += penlark::base::json::Marshal(penlark::provider::ToJSON(msgs[i])).size() + 1;
    }
  }
  return msgs;
}

// The list is converted to JSON values once, outside the loop, so only Marshal is timed.
void BM_MarshalMessages1MB(benchmark::State& state) {
  std::vector<Message> msgs = conversation(1 << 20);
  penlark::base::json::Value list = penlark::base::json::Value::array();
  for (const Message& m : msgs) list.push_back(penlark::provider::ToJSON(m));
  size_t size = 0;
  for (auto _ : state) {
    std::string out = penlark::base::json::Marshal(list);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  // The size from the last iteration; every iteration marshals the same list, so all sizes are
  // equal.
  state.counters["json_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_MarshalMessages1MB)->Unit(benchmark::kMillisecond);

// The same list including the conversion from messages to JSON values.
void BM_ConvertAndMarshalMessages1MB(benchmark::State& state) {
  std::vector<Message> msgs = conversation(1 << 20);
  for (auto _ : state) {
    // Rebuilt on every iteration so each ToJSON call falls inside the timing.
    penlark::base::json::Value list = penlark::base::json::Value::array();
    for (const Message& m : msgs) list.push_back(penlark::provider::ToJSON(m));
    std::string out = penlark::base::json::Marshal(list);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ConvertAndMarshalMessages1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
