// Saving and loading a long conversation: 10,000 messages (user turns, assistant replies with a
// tool call, tool output with Chinese prose), written through the atomic replace and read back.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/session.h"

namespace {

using penlark::provider::Message;

std::shared_ptr<penlark::agent::Session> makeSession(int n) {
  auto s = penlark::agent::NewSession("You are a novel-writing assistant. Answer in the user's language.");
  std::string prose;
  for (int i = 0; i < 40; ++i) prose += "她推开门，雨声扑面而来。";  // ~1.4 KB of tool output
  for (int i = 1; i < n; ++i) {
    Message m;
    // The index cycles through three roles: 1 a user turn, 2 an assistant reply with tool call
    // "call_i", 0 a tool reply whose ToolCallID is "call_(i-1)", the call made by the message just
    // before. For example, i=5 makes call_5 and i=6 answers it.
    switch (i % 3) {
      case 1:
        m.Role = "user";
        m.Content =
            "Please tighten the dialogue in chapter " + std::to_string(i) + " and keep <Elena>'s voice.";
        break;
      case 2:
        m.Role = "assistant";
        m.Content = std::string(300, 'a') + " I will read the chapter first & then edit it.";
        m.ReasoningContent = std::string(200, 'r');
        m.ToolCalls = {{"call_" + std::to_string(i), "read_file",
                        R"({"path":"chapters/ch)" + std::to_string(i) + R"(.md"})"}};
        break;
      default:
        m.Role = "tool";
        m.Content = prose;
        m.ToolCallID = "call_" + std::to_string(i - 1);
        m.Name = "read_file";
        break;
    }
    s->Add(std::move(m));
  }
  return s;
}

std::string tempDir() {
  char tmpl[] = "/tmp/penlark-session-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl with the name of the folder it made. Without a folder
  // neither benchmark can run, so failure aborts the process.
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

void BM_SaveSession10k(benchmark::State& state) {
  auto s = makeSession(10000);
  const std::string dir = tempDir();
  const std::string path = dir + "/session.jsonl";
  // Every iteration writes to the same path, so after the loop the file holds one save and its
  // size is the bytes of one save.
  for (auto _ : state) {
    if (!s->Save(path)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveSession10k)->Unit(benchmark::kMillisecond);

void BM_LoadSession10k(benchmark::State& state) {
  auto s = makeSession(10000);
  const std::string dir = tempDir();
  const std::string path = dir + "/session.jsonl";
  if (!s->Save(path)) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = penlark::agent::LoadSession(path);
    // The loop in makeSession adds n-1 messages, since i starts at 1, yet this check expects
    // 10,000. The load therefore also counts what the new session held before any Add.
    if (!loaded || loaded->Conversation->Size() != 10000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadSession10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
