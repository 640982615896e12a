/*
 * Tests the "anthropic" provider end to end against a fake model server. It checks the headers and
 * JSON body built from a Request, how streamed events become chunks, and how a stream ends:
 * normally, cut off, on an error event, on idle, or on cancel. It also covers retry notices for a
 * silent server and construction errors. The fixture points a client at the server and gathers
 * every chunk, and describe flattens the chunks into one compact string that each test compares
 * with its expected text.
 */
#include "provider/anthropic/anthropic.h"

#include <gtest/gtest.h>

#include <chrono>

#include "provider/anthropic/stream_parser.h"
#include "provider/retry.h"
#include "tests/support/fake_model_server.h"

namespace penlark::provider::anthropic {
namespace {

using namespace std::chrono_literals;
using testsupport::AnthropicStream;
using testsupport::FakeModelServer;
using testsupport::Reply;

class AnthropicTest : public ::testing::Test {
 protected:
  // Builds a client for srv_ whose base URL ends in a slash; the request still goes to
  // "/v1/messages". A zero body_idle leaves the idle option unset, so the client's default
  // applies.
  std::shared_ptr<Provider> client(const std::string& thinking = "", const std::string& effort = "",
                                   base::Duration body_idle = base::Duration::zero()) {
    Config cfg{.Name = "claude", .BaseURL = srv_.URL() + "/", .Model = "m2", .APIKey = "ak", .Extra = {}};
    if (body_idle > base::Duration::zero()) cfg.Extra["body_idle_timeout"] = body_idle;
    cfg.Extra["api_key_env"] = std::string("ANTHROPIC_API_KEY");
    cfg.Extra["thinking"] = thinking;
    cfg.Extra["effort"] = effort;
    // Proxying is switched off so requests reach the local fake server directly.
    cfg.Extra["proxy_spec"] = netclient::ProxySpec{.Mode = "off"};
    auto p = New(cfg);
    EXPECT_TRUE(p.has_value());
    return *p;
  }

  // Calls Stream, then Receive until it yields nothing. If Stream fails, the failure is recorded
  // and an empty vector is returned.
  std::vector<Chunk> collect(Provider& p, const Request& req) {
    auto stream = p.Stream(base::Context::Background(), req);
    EXPECT_TRUE(stream.has_value()) << stream.error().Message();
    std::vector<Chunk> out;
    if (!stream) return out;
    while (auto c = stream->Receive(base::Context::Background())) out.push_back(std::move(*c));
    return out;
  }

  static Request hello() {
    Request r;
    r.Messages = {Message{.Role = "user", .Content = "hi"}};
    return r;
  }

  FakeModelServer srv_;
};

// Each chunk adds one token followed by a space, but "done" and "error(...)" add none, so a
// well-formed string ends on one of them.
std::string describe(const std::vector<Chunk>& chunks) {
  std::string out;
  for (const auto& c : chunks) {
    switch (c.Type) {
      case ChunkText:
        out += "text(" + c.Text + ") ";
        break;
      case ChunkReasoning:
        // A reasoning chunk carries either thinking text or a signature, so an empty Text marks a
        // signature.
        out += c.Text.empty() ? "sig(" + c.Signature + ") " : "reason(" + c.Text + ") ";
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
               ",miss=" + std::to_string(c.Usage->CacheMissTokens) + "," + c.Usage->FinishReason + ") ";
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

TEST_F(AnthropicTest, RequestBodyWithSystemToolResultsAndThinking) {
  srv_.Enqueue(AnthropicStream().MessageStop());
  Request req;
  req.Temperature = 0.7;  // never sent
  req.Messages = {
      {.Role = "system", .Content = "You <write> novels"},
      {.Role = "system", .Content = ""},
      {.Role = "user", .Content = "read two files"},
      {.Role = "assistant",
       .Content = "Reading.",
       .ReasoningContent = "plan",
       .ReasoningSignature = "sig1",
       .ToolCalls = {{"t1", "read_file", R"({"path":"a"})"}, {"t2", "read_file", ""}}},
      {.Role = "tool", .Content = "A", .ToolCallID = "t1", .Name = "read_file"},
      {.Role = "tool", .Content = "", .ToolCallID = "t2", .Name = "read_file"},
      {.Role = "user", .Content = "now summarise"},
      {.Role = "assistant", .Content = ""},  // no blocks: left out
  };
  req.Tools = {{"read_file", "Reads a file", R"({"type":"object","properties":{"path":{"type":"string"}}})"}};
  // With thinking "enabled" and effort "high", the body carries neither a "thinking" nor an
  // "output_config" member, unlike the "adaptive"/"max" case below.
  EXPECT_EQ(describe(collect(*client("enabled", "high"), req)), "done");

  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Path, "/v1/messages");
  EXPECT_EQ(reqs[0].Header("x-api-key"), "ak");
  EXPECT_EQ(reqs[0].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");
  // The encoded body ends with a newline.
  const std::string want =
      R"({"model":"m2","max_tokens":32768,)"
      R"("system":[{"type":"text","text":"You \u003cwrite\u003e novels","cache_control":{"type":"ephemeral"}}],)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":"read two files"}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"plan","signature":"sig1"},)"
      R"({"type":"text","text":"Reading."},)"
      R"({"type":"tool_use","id":"t1","name":"read_file","input":{"path":"a"}},)"
      R"({"type":"tool_use","id":"t2","name":"read_file","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"A"},)"
      R"x({"type":"tool_result","tool_use_id":"t2","content":"(no output)"},)x"
      R"({"type":"text","text":"now summarise","cache_control":{"type":"ephemeral"}}]}],)"
      R"("tools":[{"name":"read_file","description":"Reads a file",)"
      R"("input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}],)"
      R"("stream":true})"
      "\n";
  EXPECT_EQ(reqs[0].Body, want);
}

// With no system prompt, the cache marker moves to the last user text block and to the last tool.
// Tool "a", with an empty description and schema, gets no description and the schema
// {"type":"object","properties":{}}. The assistant turn with reasoning but no signature or content
// is dropped.
TEST_F(AnthropicTest, RequestBodyWithoutSystemMarksTheLastTool) {
  srv_.Enqueue(AnthropicStream().MessageStop());
  Request req;
  req.MaxTokens = 100;
  req.Messages = {{.Role = "user", .Content = "go"},
                  {.Role = "assistant", .Content = "", .ReasoningContent = "no signature"}};
  req.Tools = {{"a", "", ""}, {"b", "B", R"({"type":"object"})"}};
  collect(*client("adaptive", "max"), req);
  auto body = srv_.Requests().at(0).Body;
  EXPECT_EQ(
      body,
      R"({"model":"m2","max_tokens":100,"messages":[{"role":"user","content":[{"type":"text","text":"go",)"
      R"("cache_control":{"type":"ephemeral"}}]}],"tools":[{"name":"a","input_schema":{"type":"object",)"
      R"("properties":{}}},{"name":"b","description":"B","input_schema":{"type":"object"},)"
      R"("cache_control":{"type":"ephemeral"}}],"thinking":{"type":"adaptive","display":"summarized"},)"
      R"("output_config":{"effort":"max"},"stream":true})"
      "\n");

  // Arguments that are not valid JSON fail Stream before anything is sent, with the "marshal
  // request" prefix.
  Request bad = hello();
  bad.Messages.push_back({.Role = "assistant", .ToolCalls = {{"x", "t", "{oops"}}});
  auto s = client()->Stream(base::Context::Background(), bad);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("claude: marshal request: ")) << s.error().Message();
}

// Ping and unknown events produce nothing, and the tool arguments are joined across two deltas.
// Usage is worked out from MessageStart(10, 5, 100) and 7 output tokens: prompt = 10+5+100 = 115,
// miss = 10+5 = 15, hit = 100, total = 115+7 = 122.
TEST_F(AnthropicTest, EventTable) {
  srv_.Enqueue(AnthropicStream()
                   .MessageStart(10, 5, 100)
                   .Ping()
                   .Thinking("hmm")
                   .Signature("s1")
                   .Text("Hel")
                   .Text("lo")
                   .ToolUse("tu1", "grep", {R"({"pat)", R"(tern":"x"})"})
                   .Event("unknown_kind", {{"x", 1}})
                   .StopReason("tool_use", 7)
                   .MessageStop());
  EXPECT_EQ(describe(collect(*client(), hello())),
            R"(reason(hmm) sig(s1) text(Hel) text(lo) start(tu1,grep) call(tu1,grep,{"pattern":"x"}) )"
            "usage(115,7,122,hit=100,miss=15,tool_calls) done");
}

// In the first case, 1 input and 2 output tokens give total 3 and miss 1, and "end_turn" maps to
// "stop". A stop reason alone completes the stream, and an error event with no message reads
// "stream error". A stream cut off mid-call sends the start but never the call, and ends with
// "stream ended early".
TEST_F(AnthropicTest, StreamEndings) {
  struct Case {
    const char* Name;
    penlark::testsupport::Reply Reply;
    const char* Want;
  } cases[] = {
      {"stop reason without message_stop ends normally",
       AnthropicStream().MessageStart(1).Text("a").StopReason("end_turn", 2),
       "text(a) usage(1,2,3,hit=0,miss=1,stop) done"},
      {"message_stop without usage", AnthropicStream().Text("a").MessageStop(), "text(a) done"},
      {"error event without message", AnthropicStream().Text("a").ErrorEvent(""),
       "text(a) error(claude: stream error)"},
      {"error event", AnthropicStream().ErrorEvent("Overloaded"), "error(claude: Overloaded)"},
      {"cut off: an open tool call is not sent",
       AnthropicStream().MessageStart(1).ToolUseStart("t", "ls").InputJSON("{"),
       "start(t,ls) error(claude: read stream: stream ended early)"},
      {"dropped connection", AnthropicStream().Text("a").Drop(), nullptr},
  };
  for (auto& c : cases) {
    srv_.Enqueue(c.Reply);
    std::string got = describe(collect(*client(), hello()));
    // A nullptr Want marks the dropped connection, whose error text after the prefix depends on
    // the transport.
    if (c.Want == nullptr) {
      EXPECT_TRUE(got.starts_with("text(a) error(claude: read stream: ")) << got;
    } else {
      EXPECT_EQ(got, c.Want) << c.Name;
    }
  }
  // Payloads that do not decode as an event: broken JSON, a value that is no object, and
  // members of the wrong kind.
  for (const char* payload :
       {R"({"type":)", "[1]", R"({"type":"content_block_delta","delta":"x"})",
        R"({"type":"message_delta","usage":3})", R"({"type":"error","error":"boom"})"}) {
    // The trailing MessageStop shows that the bad payload fails the stream at once rather than at
    // its end.
    srv_.Enqueue(AnthropicStream().Write(std::string("data: ") + payload + "\n\n").MessageStop());
    std::string got = describe(collect(*client(), hello()));
    EXPECT_TRUE(got.starts_with("error(claude: decode stream: ")) << payload << ": " << got;
  }
}

// Reasons with no mapping, such as "refusal", and the empty reason pass through unchanged.
TEST(AnthropicStopReasons, Mapping) {
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {{"end_turn", "stop"},     {"stop_sequence", "stop"}, {"tool_use", "tool_calls"},
               {"max_tokens", "length"}, {"refusal", "refusal"},    {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(MapStopReason(c.In), c.Want);
}

// A service that stops sending in the middle of a reply ends the stream with an error once the
// body idle time-out passes, rather than holding the turn until someone cancels it; the call
// it had begun is never sent.
TEST_F(AnthropicTest, IdleBodyEndsTheStream) {
  // Hang keeps the connection open without sending more, so only the 300ms body idle time-out can
  // end the stream.
  srv_.Enqueue(AnthropicStream().MessageStart(3).Text("Hel").ToolUseStart("t1", "ls").InputJSON("{").Hang());
  auto got = collect(*client("", "", std::chrono::milliseconds(300)), hello());
  ASSERT_FALSE(got.empty());
  const Chunk& last = got.back();
  ASSERT_EQ(last.Type, ChunkError);
  EXPECT_TRUE(last.Err->Is(base::ErrTimeout));
  EXPECT_EQ(last.Err->Message(), "claude: read stream: http: no response data for 300ms");
  // The tool call that was opened but never closed must not be sent.
  for (const auto& c : got) EXPECT_NE(c.Type, ChunkToolCall);
}

TEST_F(AnthropicTest, StatusErrorsAndCancellation) {
  // A 403 becomes an AuthError that carries the key's environment variable name taken from
  // Extra["api_key_env"].
  srv_.Enqueue(Reply::Error(403, "forbidden"));
  auto s = client()->Stream(base::Context::Background(), hello());
  ASSERT_FALSE(s.has_value());
  ASSERT_NE(s.error().As<AuthError>(), nullptr);
  EXPECT_EQ(s.error().As<AuthError>()->KeyEnv, "ANTHROPIC_API_KEY");

  srv_.Enqueue(AnthropicStream().MessageStart(1).Text("first").Hang());
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Only the context given to Stream is cancelled; Receive uses Background, so the stream must
  // still end within two seconds with nothing but errors after cancel.
  auto stream = client()->Stream(ctx, hello());
  ASSERT_TRUE(stream.has_value());
  auto first = stream->Receive(base::Context::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Text, "first");
  auto start = std::chrono::steady_clock::now();
  cancel();
  while (auto c = stream->Receive(base::Context::Background())) EXPECT_EQ(c->Type, ChunkError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A service that accepts the connection and says nothing meets the limit on the first header,
// and the retry that follows is told with that reason; a service that answers in another
// protocol, and a base URL that does not parse, fail the call at once with nothing retried.
TEST(AnthropicUnanswered, SilenceIsRetriedWithItsReasonWhatCannotHealFailsAtOnce) {
  // The 100ms first-header limit makes the silent listener fail fast enough to reach a retry.
  auto client_for = [](const std::string& base) {
    Config cfg{.Name = "claude", .BaseURL = base, .Model = "m2", .APIKey = "ak", .Extra = {}};
    cfg.Extra["proxy_spec"] = netclient::ProxySpec{.Mode = "off"};
    cfg.Extra["first_header_timeout"] = base::Duration(100ms);
    return *New(cfg);
  };
  Request req;
  req.Messages = {Message{.Role = "user", .Content = "hi"}};

  auto silent = testsupport::RawListener::Silent();
  {
    // The deadline only ends a client that would wait for ever; the first retry notice ends the call.
    auto [guard, stop] = base::Context::Background().WithTimeout(60s);
    auto [ctx, cancel] = guard.WithCancel();
    std::vector<RetryInfo> notices;
    // Cancelling inside the notifier stops the call after the first retry notice, so exactly one
    // notice is seen and Stream fails as cancelled.
    auto notified = WithRetryNotify(ctx, [&notices, cancel = cancel](const RetryInfo& i) {
      notices.push_back(i);
      cancel();
    });
    auto s = client_for(silent->URL())->Stream(notified, req);
    stop();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(base::ErrCanceled)) << s.error().Message();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].Attempt, 1);
    ASSERT_TRUE(notices[0].Err.has_value());
    EXPECT_EQ(notices[0].Err->Message(), "claude: request failed: Post \"" + silent->URL() +
                                             "/v1/messages\": http: timeout awaiting response headers");
  }

  auto ssh = testsupport::RawListener::Answering("SSH-2.0-OpenSSH_9.2p1\r\n");
  // An SSH banner is not HTTP, and "localhost:8080" has no scheme. Neither produces any retry
  // notice.
  for (const std::string& base : {ssh->URL(), std::string("localhost:8080")}) {
    SCOPED_TRACE(base);
    std::vector<RetryInfo> notices;
    auto ctx =
        WithRetryNotify(base::Context::Background(), [&](const RetryInfo& i) { notices.push_back(i); });
    auto s = client_for(base)->Stream(ctx, req);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(
        s.error().Message().starts_with("claude: request failed: Post \"" + base + "/v1/messages\": "))
        << s.error().Message();
    EXPECT_TRUE(notices.empty());
  }
  // One connection across the SSH case shows that the protocol failure was not retried.
  EXPECT_EQ(ssh->Connections(), 1u);
}

TEST(AnthropicNew, Construction) {
  // The model is the only required field; with an empty Name, Name() reports "anthropic".
  auto p = New(Config{.Name = "", .BaseURL = "", .Model = "", .APIKey = "", .Extra = {}});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "anthropic: model is required for provider \"\"");
  p = New(Config{.Name = "", .BaseURL = "", .Model = "m", .APIKey = "", .Extra = {}});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->Name(), "anthropic");
}

}  // namespace
}  // namespace penlark::provider::anthropic
