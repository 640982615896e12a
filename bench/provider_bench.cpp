// Model-call reading speed: (a) the reading path alone, from event-stream lines to chunks, for
// both dialects; (b) chunks per second through Stream end to end over loopback; (c) the time
// from the server writing an event to the consumer holding its chunk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "netclient/netclient.h"
#include "provider/anthropic/stream_parser.h"
#include "provider/openai/openai.h"
#include "provider/openai/stream_parser.h"
#include "tests/support/fake_model_server.h"

namespace {

using namespace penlark;
using namespace std::chrono_literals;
using testsupport::AnthropicStream;
using testsupport::OpenAIStream;

std::string body(const testsupport::Reply& r) {
  std::string out;
  for (const auto& s : r.steps()) out += s.Bytes;
  return out;
}

// A typical answer: a leading thinking block, answer text, two tool calls in fragments.
std::string openaiBody() {
  OpenAIStream s;
  s.Text("<think>");
  for (int i = 0; i < 100; ++i) s.Text("reasoning about the chapter ");
  s.Text("</think>\n\n");
  for (int i = 0; i < 800; ++i) s.Text("word ");
  for (int call = 0; call < 2; ++call) {
    s.ToolCall(call, "call_" + std::to_string(call), "edit_file", "");
    for (int i = 0; i < 40; ++i) s.ToolCall(call, "", "", R"({"k":"v"},)");
  }
  s.Finish("tool_calls")
      .Usage({{"prompt_tokens", 1000}, {"completion_tokens", 900}, {"total_tokens", 1900}})
      .Done();
  return body(s);
}

std::string anthropicBody() {
  AnthropicStream s;
  s.MessageStart(1000, 0, 500);
  for (int i = 0; i < 100; ++i) s.Thinking("reasoning about the chapter ");
  s.Signature("c2lnbmF0dXJl");
  for (int i = 0; i < 800; ++i) s.Text("word ");
  for (int call = 0; call < 2; ++call)
    s.ToolUse("tu_" + std::to_string(call), "edit_file", std::vector<std::string>(40, R"({"k":"v"},)"));
  s.StopReason("tool_use", 900).MessageStop();
  return body(s);
}

template <class Parser>
void feedLines(const std::string& text, Parser& p) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    p.Line(std::string_view(text).substr(start, nl - start));
    start = nl + 1;
  }
}

void BM_ReadPathOpenAI(benchmark::State& state) {
  const std::string text = openaiBody();
  int64_t chunks = 0;
  for (auto _ : state) {
    provider::openai::StreamParser p("bench", [&](provider::Chunk&& c) {
      benchmark::DoNotOptimize(c);
      ++chunks;
      return true;
    });
    feedLines(text, p);
    p.Finish(true);
  }
  state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ReadPathOpenAI)->Unit(benchmark::kMillisecond);

void BM_ReadPathAnthropic(benchmark::State& state) {
  const std::string text = anthropicBody();
  int64_t chunks = 0;
  for (auto _ : state) {
    provider::anthropic::StreamParser p("bench", [&](provider::Chunk&& c) {
      benchmark::DoNotOptimize(c);
      ++chunks;
      return true;
    });
    feedLines(text, p);
    p.Finish();
  }
  state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ReadPathAnthropic)->Unit(benchmark::kMillisecond);

std::shared_ptr<provider::Provider> openaiClient(const std::string& url) {
  provider::Config cfg;
  cfg.Name = "bench";
  cfg.BaseURL = url;
  cfg.Model = "m";
  cfg.Extra["proxy_spec"] = netclient::ProxySpec{.Mode = "off"};
  return *provider::openai::New(cfg);
}

provider::Request hello() {
  provider::Request r;
  r.Messages = {provider::Message{.Role = "user", .Content = "hi"}};
  return r;
}

// (b) A long scripted text stream through Stream: one chunk handed over at a time.
void BM_StreamEndToEnd(benchmark::State& state) {
  testsupport::FakeModelServer srv;
  OpenAIStream s;
  for (int i = 0; i < 20000; ++i) s.Text("w ");
  s.Finish("stop").Done();
  testsupport::Reply reply = s;
  auto client = openaiClient(srv.URL());
  int64_t chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    srv.Enqueue(reply);
    state.ResumeTiming();
    auto stream = client->Stream(base::Context::Background(), hello());
    if (!stream) {
      state.SkipWithError(stream.error().Message().c_str());
      return;
    }
    while (auto c = stream->Receive(base::Context::Background())) ++chunks;
  }
  state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

// (c) Each event carries the time the server wrote it; the consumer compares with the time it
// holds the chunk. Events are written one at a time, 1 ms apart, so nothing batches them.
void BM_EventLatency(benchmark::State& state) {
  testsupport::FakeModelServer srv;
  auto client = openaiClient(srv.URL());
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::Reply r;
    for (int i = 0; i < 200; ++i) {
      r.Generate([] {
        auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
        return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::to_string(ns) +
               "\"}}]}\n\n";
      });
      r.Pause(1ms);
    }
    r.Data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})").Data("[DONE]");
    srv.Enqueue(r);
    state.ResumeTiming();
    auto stream = client->Stream(base::Context::Background(), hello());
    if (!stream) {
      state.SkipWithError(stream.error().Message().c_str());
      return;
    }
    bool first = true;
    while (auto c = stream->Receive(base::Context::Background())) {
      if (c->Type != provider::ChunkText) continue;
      auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      // The first chunk goes through the splitter's wait for a possible <think> tag: skip it.
      if (first) {
        first = false;
        continue;
      }
      micros.push_back(static_cast<double>(now - std::stoll(c->Text)) / 1000.0);
    }
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
  }
}
BENCHMARK(BM_EventLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
