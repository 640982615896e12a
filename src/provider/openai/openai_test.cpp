/*
 * Tests the "openai" provider against a FakeModelServer that replays queued replies and records
 * each request. The fixture's client builds a provider named "ds" aimed at the server's /v1/ path.
 * collect runs one stream to its end under a retry clock that never waits, and describe folds the
 * chunks into one string that is compared whole. The tests cover the exact request bytes, chunk
 * parsing and usage mapping, stream endings, silent re-sends, status errors and retries,
 * cancellation, concurrent streams, DeepSeek detection, construction rules, the reply size cap,
 * the body idle time-out and FetchModels.
 */
#include "provider/openai/openai.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "netclient/netclient.h"
#include "provider/retry.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/process_probe.h"

namespace penlark::provider::openai {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeModelServer;
using testsupport::OpenAIStream;
using testsupport::Reply;

class OpenAITest : public ::testing::Test {
 protected:
  // Clears the proxy variables so that neither the provider nor FetchModels, which reads them,
  // sends test traffic through a proxy of the host.
  void SetUp() override {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      unsetenv(n);
  }

  // The default base ends in a slash, so every request also checks that New strips it. emplace
  // does not overwrite an "api_key_env" the caller passed, but none does.
  std::shared_ptr<Provider> client(std::map<std::string, std::any> extra = {}, std::string base = "") {
    Config cfg;
    cfg.Name = "ds";
    cfg.BaseURL = base.empty() ? srv_.URL() + "/v1/" : base;
    cfg.Model = "m1";
    cfg.APIKey = "sk-test";
    cfg.Extra = std::move(extra);
    cfg.Extra.emplace("api_key_env", std::string("DS_KEY"));
    auto p = New(cfg);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return *p;
  }

  // Runs one request and collects every chunk until the queue closes.
  std::vector<Chunk> collect(Provider& p, const Request& req = simpleRequest(),
                             base::Context ctx = base::Context::Background()) {
    // Only the Stream call gets the no-wait context. Receive uses Background, so collecting does
    // not end with the caller's context.
    auto stream = p.Stream(noWait(ctx), req);
    EXPECT_TRUE(stream.has_value()) << stream.error().Message();
    std::vector<Chunk> out;
    if (!stream) return out;
    while (auto c = stream->Receive(base::Context::Background())) out.push_back(std::move(*c));
    return out;
  }

  // Sleep returns at once and jitter is zero, so retries run without delay. The delays they would
  // have used are still reported.
  static base::Context noWait(const base::Context& ctx) {
    return WithRetryClock(ctx, {.Sleep = [](const base::Context&, Duration) { return base::Ok(); },
                                .Jitter = [] { return Duration::zero(); }});
  }

  static Request simpleRequest() {
    Request r;
    r.Messages = {Message{.Role = "user", .Content = "hi"}};
    return r;
  }

  FakeModelServer srv_;
};

// A compact text form of a chunk sequence: easy to compare whole.
std::string describe(const std::vector<Chunk>& chunks) {
  // Error and done entries have no trailing space, so a sequence ending in either compares without
  // one.
  std::string out;
  for (const auto& c : chunks) {
    switch (c.Type) {
      case ChunkText:
        out += "text(" + c.Text + ") ";
        break;
      case ChunkReasoning:
        out += "reason(" + c.Text + (c.Signature.empty() ? "" : "|sig=" + c.Signature) + ") ";
        break;
      case ChunkToolCallStart:
        out += "start(" + c.ToolCall->ID + "," + c.ToolCall->Name + ") ";
        break;
      case ChunkToolCall:
        out += "call(" + c.ToolCall->ID + "," + c.ToolCall->Name + "," + c.ToolCall->Arguments + ") ";
        break;
      case ChunkUsage:
        out += "usage(" + std::to_string(c.Usage->PromptTokens) + "," +
               std::to_string(c.Usage->CompletionTokens) + "," + std::to_string(c.Usage->TotalTokens) +
               ",hit=" + std::to_string(c.Usage->CacheHitTokens) +
               ",miss=" + std::to_string(c.Usage->CacheMissTokens) +
               ",r=" + std::to_string(c.Usage->ReasoningTokens) + "," + c.Usage->FinishReason + ") ";
        break;
      case ChunkDone:
        out += "done";
        break;
      case ChunkError:
        out += "error(" + c.Err->Message() + ")";
        break;
    }
  }
  return out;
}

// Checks the exact bytes: HTML-sensitive characters escaped, 1.50 kept in the schema, no reasoning
// fields, the empty second tool call encoded as an empty function, and " Max " on a plain host
// sent as "high".
TEST_F(OpenAITest, RequestBodyByteForByte) {
  srv_.Enqueue(OpenAIStream().Finish("stop").Done());
  auto p = client({{"effort", std::string(" Max ")}});
  Request req;
  req.Messages = {
      {.Role = "system", .Content = "Be <brief> & kind"},
      {.Role = "user", .Content = "list files"},
      {.Role = "assistant",
       .Content = "",
       .ReasoningContent = "secret thoughts",
       .ReasoningSignature = "sig",
       .ToolCalls = {{"c1", "ls", R"({"path":"."})"}, {"", "", ""}}},
      {.Role = "tool", .Content = "a.txt", .ToolCallID = "c1", .Name = "ls"},
  };
  req.Tools = {
      {"ls", "List <files>",
       R"({"type":"object","properties":{"n":{"type":"number","default":1.50,"description":"<n>"}}})"}};
  req.Temperature = 0.5;
  req.MaxTokens = 100;
  auto chunks = collect(*p, req);
  // A reply holding only a finish reason and [DONE] gives a single done chunk.
  EXPECT_EQ(describe(chunks), "done");

  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The second call has neither id nor result: the pairing repair adds its result.
  const std::string want =
      R"({"model":"m1","messages":[{"role":"system","content":"Be \u003cbrief\u003e \u0026 kind"},)"
      R"({"role":"user","content":"list files"},)"
      R"({"role":"assistant","content":"","tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"ls","arguments":"{\"path\":\".\"}"}},)"
      R"({"index":0,"type":"function","function":{}}]},)"
      R"({"role":"tool","content":"a.txt","tool_call_id":"c1","name":"ls"},)"
      R"({"role":"tool","content":"[no result: the previous turn was interrupted before this tool call completed]"}],)"
      R"("tools":[{"type":"function","function":{"name":"ls","description":"List \u003cfiles\u003e",)"
      R"("parameters":{"type":"object","properties":{"n":{"type":"number","default":1.50,"description":"\u003cn\u003e"}}}}}],)"
      R"("stream":true,"stream_options":{"include_usage":true},"temperature":0.5,"max_tokens":100,)"
      R"("reasoning_effort":"high"})"
      "\n";
  EXPECT_EQ(reqs[0].Body, want);
}

// The text deltas "  <thi", "nk>plan</think>\n\nHel" and "lo" yield reasoning "plan" and text
// "Hel" then "lo": the think tags are split across deltas, and the leading space and blank lines
// are dropped. Tool calls start on their first named delta, but the full calls come after usage,
// ordered by index. The id-less index 0 is named call_0. Misses are 100 prompt tokens minus 80
// cached, which gives 20.
TEST_F(OpenAITest, EveryChunkKind) {
  srv_.Enqueue(OpenAIStream()
                   .Reasoning("think ")
                   .Text("  <thi")
                   .Text("nk>plan</think>\n\nHel")
                   .Text("lo")
                   .ToolCall(1, "call_b", "grep", "")
                   .ToolCall(0, "", "read_file", R"({"pa)")
                   .ToolCall(1, "", "", R"({"q":1})")
                   .ToolCall(0, "", "", R"(th":"a"})")
                   .Finish("tool_calls")
                   .Usage({{"prompt_tokens", 100},
                           {"completion_tokens", 20},
                           {"total_tokens", 120},
                           {"prompt_tokens_details", {{"cached_tokens", 80}}},
                           {"completion_tokens_details", {{"reasoning_tokens", 5}}}})
                   .Done());
  auto chunks = collect(*client());
  EXPECT_EQ(describe(chunks),
            "reason(think ) reason(plan) text(Hel) text(lo) start(call_b,grep) start(,read_file) "
            "usage(100,20,120,hit=80,miss=20,r=5,tool_calls) "
            R"(call(call_0,read_file,{"path":"a"}) call(call_b,grep,{"q":1}) done)");
}

// Explicit hit and miss counts are used as given. Without cache fields both are 0, and 50 cached
// of 50 prompt tokens leaves 0 misses.
TEST_F(OpenAITest, UsageMappings) {
  struct Case {
    nlohmann::json Usage;
    const char* Want;
  } cases[] = {
      {{{"prompt_tokens", 100},
        {"completion_tokens", 1},
        {"total_tokens", 101},
        {"prompt_cache_hit_tokens", 60},
        {"prompt_cache_miss_tokens", 40}},
       "usage(100,1,101,hit=60,miss=40,r=0,stop) done"},
      {{{"prompt_tokens", 100}, {"completion_tokens", 1}, {"total_tokens", 101}},
       "usage(100,1,101,hit=0,miss=0,r=0,stop) done"},
      {{{"prompt_tokens", 50}, {"prompt_tokens_details", {{"cached_tokens", 50}}}},
       "usage(50,0,0,hit=50,miss=0,r=0,stop) done"},
  };
  for (const auto& c : cases) {
    srv_.Enqueue(OpenAIStream().Finish("stop").Usage(c.Usage).Done());
    EXPECT_EQ(describe(collect(*client())), c.Want);
  }
}

// A want that ends in "*" is compared as a prefix, because the decoder's own message follows
// "decode stream:".
TEST_F(OpenAITest, StreamEndings) {
  struct Case {
    const char* Name;
    penlark::testsupport::Reply Reply;
    const char* Want;
  } cases[] = {
      {"spaces around the marker", OpenAIStream().Text("a").Write("data:   [DONE]  \n\n"), "text(a) done"},
      {"no space after the colon", OpenAIStream().Text("a").Write("data:[DONE]\n\n"), "text(a) done"},
      {"comments and event names are ignored",
       OpenAIStream().Write(": keep-alive\nevent: x\nid: 3\n\n").Text("a").Done(), "text(a) done"},
      {"finish reason without the marker ends normally", OpenAIStream().Text("<thi").Finish("length"),
       "text(<thi) done"},
      {"service error event", OpenAIStream().Text("a").ErrorEvent("overloaded"),
       "text(a) error(ds: overloaded)"},
      {"undecodable event", OpenAIStream().Text("a").Write("data: {nope\n\n"),
       "text(a) error(ds: decode stream: *"},
      {"choices that are not a list",
       OpenAIStream()
           .Text("a")
           .Write(R"(data: {"choices":{"delta":{"content":"b"}}})"
                  "\n\n")
           .Done(),
       "text(a) error(ds: decode stream: *"},
      {"tool calls that are not a list",
       OpenAIStream()
           .Text("a")
           .Write(R"(data: {"choices":[{"delta":{"tool_calls":{"index":0}}}]})"
                  "\n\n")
           .Done(),
       "text(a) error(ds: decode stream: *"},
      {"usage that is not an object",
       OpenAIStream()
           .Text("a")
           .Write(R"(data: {"choices":[],"usage":7})"
                  "\n\n")
           .Done(),
       "text(a) error(ds: decode stream: *"},
      {"line over 1 MiB",
       OpenAIStream().Text("a").Write("data: " + std::string((1 << 20) + 10, 'x') + "\n\n"),
       "text(a) error(ds: read stream: event-stream line longer than 1048576 bytes)"},
      {"cut off after a text delta", OpenAIStream().Text("a").ToolCall(0, "c", "ls", "{}"),
       "text(a) start(c,ls) error(ds: read stream: stream ended early)"},
  };
  for (auto& c : cases) {
    srv_.Enqueue(c.Reply);
    std::string got = describe(collect(*client()));
    std::string want = c.Want;
    if (want.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1))) << c.Name << ": " << got;
    } else {
      EXPECT_EQ(got, want) << c.Name;
    }
  }
}

// The second reply holds only a comment line and then ends. That still counts as nothing
// delivered, so it is re-sent: three requests in all.
TEST_F(OpenAITest, SilentResendBeforeTheFirstChunkOnly) {
  // Two drops before anything was delivered (one after headers, one a cut-off body): re-sent.
  srv_.Enqueue(Reply().Drop());
  srv_.Enqueue(OpenAIStream().Write(": ping\n\n"));
  srv_.Enqueue(OpenAIStream().Text("ok").Finish("stop").Done());
  EXPECT_EQ(describe(collect(*client())), "text(ok) done");
  EXPECT_EQ(srv_.RequestCount(), 3u);

  // At most three re-sends.
  FakeModelServer srv2;
  // Five drops are queued, but only four are used: the first send and three re-sends. The stream
  // then yields just the error chunk.
  for (int i = 0; i < 5; ++i) srv2.Enqueue(Reply().Drop());
  auto chunks = collect(*client({}, srv2.URL()));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].Type, ChunkError);
  EXPECT_EQ(srv2.RequestCount(), 4u);

  // A drop after a delta ends the stream with the error: no re-send.
  FakeModelServer srv3;
  // "partial" reached the consumer before the drop, so the error ends the stream and the second
  // reply is never requested.
  srv3.Enqueue(OpenAIStream().Text("partial").Drop());
  srv3.Enqueue(OpenAIStream().Text("again").Finish("stop").Done());
  chunks = collect(*client({}, srv3.URL()));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Text, "partial");
  EXPECT_EQ(chunks[1].Type, ChunkError);
  EXPECT_TRUE(chunks[1].Err->Message().starts_with("ds: read stream: ")) << chunks[1].Err->Message();
  EXPECT_EQ(srv3.RequestCount(), 1u);
}

// The 400 body is trimmed into an APIError and not retried, since the next call receives the 401,
// which becomes an AuthError carrying the key variable and the provider name.
TEST_F(OpenAITest, StatusErrorsComeFromStream) {
  srv_.Enqueue(Reply::Error(400, " {\"error\":\"bad\"} "));
  srv_.Enqueue(Reply::Error(401, "no"));
  auto p = client();
  auto s = p->Stream(noWait(base::Context::Background()), simpleRequest());
  ASSERT_FALSE(s.has_value());
  ASSERT_NE(s.error().As<APIError>(), nullptr);
  EXPECT_EQ(s.error().Message(), R"(ds: status 400: {"error":"bad"})");
  s = p->Stream(noWait(base::Context::Background()), simpleRequest());
  ASSERT_FALSE(s.has_value());
  const AuthError* auth = s.error().As<AuthError>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->KeyEnv, "DS_KEY");
  EXPECT_EQ(auth->Provider, "ds");

  // A schema that is not JSON fails while encoding, before any request, so no no-wait clock is
  // needed.
  Request bad = simpleRequest();
  bad.Tools = {{"t", "", "{not json"}};
  s = p->Stream(base::Context::Background(), bad);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("ds: marshal request: ")) << s.error().Message();
}

// 503 and 429 are retried and announced. The second notice carries the 2 s taken from Retry-After,
// even though noWait skips the sleep.
TEST_F(OpenAITest, RetriesBeforeTheStreamAreAnnounced) {
  srv_.Enqueue(Reply::Error(503, "busy"));
  srv_.Enqueue(Reply::Error(429, "slow").Header("Retry-After", "2"));
  srv_.Enqueue(OpenAIStream().Text("ok").Finish("stop").Done());
  std::vector<RetryInfo> notices;
  auto ctx = WithRetryNotify(base::Context::Background(), [&](const RetryInfo& i) { notices.push_back(i); });
  EXPECT_EQ(describe(collect(*client(), simpleRequest(), ctx)), "text(ok) done");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].Attempt, 1);
  EXPECT_EQ(notices[0].Err->As<APIError>()->Status, 503);
  EXPECT_EQ(notices[1].Delay, 2s);
  EXPECT_EQ(notices[1].Err->As<APIError>()->Status, 429);
}

// The reply sends one text delta and then hangs. Only closing the response through the context
// ends the reader's blocked read.
TEST_F(OpenAITest, CancellationMidStreamEndsTheReader) {
  srv_.Enqueue(OpenAIStream().Text("first").Hang());
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto stream = client()->Stream(ctx, simpleRequest());
  ASSERT_TRUE(stream.has_value());
  auto first = stream->Receive(base::Context::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Text, "first");
  auto start = std::chrono::steady_clock::now();
  cancel();
  // The reader notices at once and closes the queue (its error chunk cannot be handed over on a
  // cancelled context).
  while (auto c = stream->Receive(base::Context::Background())) EXPECT_EQ(c->Type, ChunkError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Streams of one client run at once and share its connection pool.
TEST_F(OpenAITest, ConcurrentStreamsOfOneClient) {
  // The jthreads join when the inner block ends, so every worker has written its entry in got
  // before the checks.
  constexpr int kStreams = 8;
  for (int i = 0; i < kStreams; ++i) {
    srv_.Enqueue(OpenAIStream().Text("a").Pause(5ms).Text("b").Finish("stop").Done());
  }
  auto p = client();
  std::vector<std::string> got(kStreams);
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kStreams; ++i) {
      workers.emplace_back([&, i] { got[i] = describe(collect(*p)); });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, "text(a) text(b) done");
  EXPECT_EQ(srv_.RequestCount(), static_cast<size_t>(kStreams));
}

// The client's requests go to the fake server as a proxy, so the recorded path is the absolute
// URL. "off" on a DeepSeek host is sent as "high".
TEST_F(OpenAITest, DeepSeekHostTurnsOnThinking) {
  // The DeepSeek API host is reached through a proxy that is the fake server itself.
  srv_.Enqueue(OpenAIStream().Finish("stop").Done());
  netclient::ProxySpec spec{.Mode = "custom", .URL = srv_.URL()};
  auto p = client({{"proxy_spec", spec}, {"effort", std::string("off")}}, "http://api.deepseek.com/");
  EXPECT_EQ(describe(collect(*p)), "done");
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Path, "http://api.deepseek.com/chat/completions");
  auto body = reqs[0].Json();
  EXPECT_EQ(body["reasoning_effort"], "high");
  EXPECT_EQ(body["thinking"], nlohmann::ordered_json::parse(R"({"type":"enabled"})"));
}

// "eu.deepseek.com:8443" counts as DeepSeek, while "notdeepseek.com" does not. "MAX" and "Low"
// pass, because effort is case-folded.
TEST(OpenAINew, ConstructionRules) {
  struct Case {
    std::string Base, Model, Effort, Err;
  } cases[] = {
      {"", "m", "", "openai: base_url is required for provider \"x\""},
      {"http://h", "", "", "openai: model is required for provider \"x\""},
      {"https://api.deepseek.com", "m", "low",
       "openai: provider \"x\" uses DeepSeek thinking; effort must be high or max"},
      {"https://eu.deepseek.com:8443/v1", "m", "medium",
       "openai: provider \"x\" uses DeepSeek thinking; effort must be high or max"},
      {"https://notdeepseek.com", "m", "extreme",
       "openai: provider \"x\": effort must be low, medium, or high"},
      {"https://api.deepseek.com", "m", "MAX", ""},
      {"https://notdeepseek.com", "m", "Low", ""},
  };
  for (const auto& c : cases) {
    Config cfg{.Name = "x", .BaseURL = c.Base, .Model = c.Model, .APIKey = "", .Extra = {}};
    cfg.Extra["effort"] = c.Effort;
    auto p = New(cfg);
    if (c.Err.empty()) {
      EXPECT_TRUE(p.has_value()) << c.Base;
    } else {
      ASSERT_FALSE(p.has_value()) << c.Base;
      EXPECT_EQ(p.error().Message(), c.Err);
    }
  }
  Config unnamed{.Name = "", .BaseURL = "http://h", .Model = "m", .APIKey = "", .Extra = {}};
  // A custom proxy without a server fails construction. With Extra cleared, the same unnamed
  // config builds a provider named "openai".
  unnamed.Extra["proxy_spec"] = netclient::ProxySpec{.Mode = "custom", .Port = 0};
  auto p = New(unnamed);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(),
            "openai: network: network proxy server is required when proxy_mode = custom");
  unnamed.Extra.clear();
  EXPECT_EQ((*New(unnamed))->Name(), "openai");
}

// A service that streams tool-call arguments without end: the stream stops at the reply cap
// with an error naming it, sends no tool call, and the process's memory stays within a bound
// (a client without the cap grew by gigabytes here; the watcher cancels it at the bound).
// The bound is the 16 MiB cap plus room for the sanitizer, which keeps up to 256 MiB of freed
// blocks (the server's write buffers, in this same process) before reusing them.
TEST_F(OpenAITest, EndlessReplyStopsAtTheCap) {
  // One named tool call followed by 16 KiB argument deltas repeated without end.
  srv_.Enqueue(testsupport::OpenAIStream()
                   .ToolCall(0, "c1", "write_file", "")
                   .RepeatToolCall(0, std::string(16384, 'x')));
  auto p = client();
  // 384 MiB: the 16 MiB cap plus the sanitizer's room for freed blocks.
  constexpr size_t kBound = size_t{384} << 20;
  const size_t before = testsupport::ResidentBytes();
  ASSERT_GT(before, 0u);
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  size_t peak = before;
  // Samples resident memory every 5 ms until the stream is collected, and cancels the stream once
  // growth passes the bound, so a run without the cap still ends.
  std::thread watcher([&] {
    std::unique_lock lk(mu);
    while (!cv.wait_for(lk, std::chrono::milliseconds(5), [&] { return finished; })) {
      peak = std::max(peak, testsupport::ResidentBytes());
      if (peak > before + kBound) cancel();
    }
  });
  std::vector<Chunk> got = collect(*p, simpleRequest(), ctx);
  {
    std::lock_guard lk(mu);
    finished = true;
  }
  cv.notify_all();
  watcher.join();
  EXPECT_LE(peak, before + kBound) << "grew by " << (peak - before) / (1 << 20) << " MiB";
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Type, ChunkError);
  ASSERT_TRUE(got.back().Err.has_value());
  EXPECT_TRUE(got.back().Err->Is(ErrReplyTooLarge)) << got.back().Err->Message();
  EXPECT_EQ(got.back().Err->Message(),
            "ds: read stream: reply larger than 16 MiB of answer text, reasoning and tool-call arguments");
  for (const auto& c : got) EXPECT_NE(c.Type, ChunkToolCall);
}

// A service that stops sending ends the stream with an error once the body idle time-out
// passes, whether or not anything was delivered; a stall is no dropped connection, so nothing
// is re-sent.
TEST_F(OpenAITest, IdleBodyEndsTheStream) {
  // Runs once with text delivered and once without. The single extra request each time shows the
  // stall was not re-sent, and the chunk count is 2 or 1.
  for (bool delivered : {true, false}) {
    testsupport::OpenAIStream reply;
    if (delivered) reply.Text("Hel");
    srv_.Enqueue(reply.ToolCall(0, "", "", R"({"a")").Hang());
    const size_t requests = srv_.RequestCount();
    auto got = collect(*client({{"body_idle_timeout", Duration(std::chrono::milliseconds(300))}}));
    ASSERT_FALSE(got.empty());
    const Chunk& last = got.back();
    ASSERT_EQ(last.Type, ChunkError);
    EXPECT_TRUE(last.Err->Is(base::ErrTimeout)) << last.Err->Message();
    EXPECT_EQ(last.Err->Message(), "ds: read stream: http: no response data for 300ms");
    EXPECT_EQ(srv_.RequestCount(), requests + 1);
    EXPECT_EQ(got.size(), delivered ? 2u : 1u);
  }
  // The idle time-out is 10 minutes when the config leaves it unset.
  EXPECT_EQ(BodyIdleTimeout(Config{}), std::chrono::minutes(10));
}

TEST_F(OpenAITest, FetchModels) {
  // The call passes ".../v1/models/", which must be requested as "/v1/models". Empty ids are
  // dropped and the duplicate "b" is kept.
  srv_.Route("GET", "/v1/models",
             Reply::Json(200, R"({"data":[{"id":"b"},{"id":""},{"id":"a"},{"id":"b"}]})"));
  auto ids = FetchModels(base::Context::Background(), srv_.URL() + "/v1/models/", "k");
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b", "b"}));
  ASSERT_EQ(srv_.RequestCount(), 1u);
  EXPECT_EQ(srv_.Requests()[0].Path, "/v1/models");
  EXPECT_EQ(srv_.Requests()[0].Header("Authorization"), "Bearer k");

  srv_.Route("GET", "/v2/models", Reply::Error(403, " denied \n"));
  auto denied = FetchModels(base::Context::Background(), srv_.URL() + "/v2", "k");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Message(), "fetch models: status 403: denied");
  // Replies that are not the model list fail to decode rather than reading as an empty list.
  int n = 0;
  // Each wrong shape gets its own path, so every call is answered by its own reply.
  for (const char* reply : {"<html>", R"([{"id":"a"}])", R"({"data":{"id":"a"}})", R"({"data":["a"]})",
                            R"({"data":[{"id":7}]})"}) {
    std::string path = base::Sprintf("/v3/%d", n++);
    srv_.Route("GET", path + "/models", Reply::Json(200, reply));
    auto junk = FetchModels(base::Context::Background(), srv_.URL() + path, "k");
    ASSERT_FALSE(junk.has_value()) << reply;
    EXPECT_TRUE(junk.error().Message().starts_with("fetch models: decode response: ")) << reply;
  }
  // A list nested as deep as the 256 KiB reply allows is refused before any value is built.
  srv_.Route("GET", "/v4/models",
             Reply::Json(200, R"({"data":)" + std::string(120000, '[') + std::string(120000, ']') + "}"));
  auto deep = FetchModels(base::Context::Background(), srv_.URL() + "/v4", "k");
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().Message().find("nesting too deep"), std::string::npos) << deep.error().Message();
}

}  // namespace
}  // namespace penlark::provider::openai
