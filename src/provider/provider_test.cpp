/*
 * Checks the provider contract through its public functions, with no service involved: the
 * tool-pairing repair over a table of message lists, the JSON form of messages, cost from Pricing
 * and Usage, Config extras, the error payloads and the status mapping, ChunkStream delivery and
 * shutdown, the kind registry, and raw-JSON escaping. The ChunkStream tests share state with their
 * producer tasks only through a Probe that the task writes before it ends and the test reads once
 * the handle has joined it. The registry is process-wide, so one test registers all the kinds it
 * checks.
 */
#include "provider/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/json.h"

namespace penlark::provider {
namespace {

using ::testing::ElementsAre;

Message user(std::string text) { return Message{.Role = "user", .Content = std::move(text)}; }
Message assistantCalls(std::vector<ToolCall> calls) {
  return Message{.Role = "assistant", .ToolCalls = std::move(calls)};
}
Message result(std::string id, std::string content) {
  return Message{.Role = "tool", .Content = std::move(content), .ToolCallID = std::move(id)};
}
// The message SanitizeToolPairing inserts for a call with no result: the fixed interrupted text,
// plus the call's id and name.
Message synthesised(const std::string& id, const std::string& name) {
  return Message{
      .Role = "tool", .Content = std::string(kInterruptedToolResult), .ToolCallID = id, .Name = name};
}

struct PairingCase {
  const char* Name;
  std::vector<Message> In;
  std::vector<Message> Want;
};

TEST(SanitizeToolPairing, Repairs) {
  const ToolCall a{"c1", "read_file", "{}"}, b{"c2", "grep", "{}"}, c{"c3", "ls", "{}"};
  const ToolCall dup_a{"same", "read_file", "{}"}, dup_b{"same", "grep", "{}"};
  // Each case pairs an input list with the expected repaired list. Results are matched to calls by
  // id when the ids are unique and non-empty, and otherwise by their position after the assistant
  // message; a tool message that follows a different kind of message answers nothing.
  const std::vector<PairingCase> cases = {
      {"empty", {}, {}},
      {"no tool calls pass unchanged",
       {{.Role = "system", .Content = "s"}, user("hi"), {.Role = "assistant", .Content = "hello"}},
       {{.Role = "system", .Content = "s"}, user("hi"), {.Role = "assistant", .Content = "hello"}}},
      {"two unanswered calls at the end",
       {user("go"), assistantCalls({a, b})},
       {user("go"), assistantCalls({a, b}), synthesised("c1", "read_file"), synthesised("c2", "grep")}},
      {"results reordered to call order, unknown id dropped",
       {assistantCalls({a, b, c}), result("c3", "3"), result("zz", "?"), result("c1", "1"), user("next")},
       {assistantCalls({a, b, c}), result("c1", "1"), synthesised("c2", "grep"), result("c3", "3"),
        user("next")}},
      {"duplicate result id: the later wins",
       {assistantCalls({a}), result("c1", "first"), result("c1", "second")},
       {assistantCalls({a}), result("c1", "second")}},
      {"duplicate call ids match by position",
       {assistantCalls({dup_a, dup_b, c}), result("x", "first"), result("y", "second"), user("u")},
       {assistantCalls({dup_a, dup_b, c}), result("x", "first"), result("y", "second"),
        synthesised("c3", "ls"), user("u")}},
      {"empty call id matches by position, extra results dropped",
       {assistantCalls({{"", "ls", "{}"}}), result("a", "1"), result("b", "2")},
       {assistantCalls({{"", "ls", "{}"}}), result("a", "1")}},
      {"stray tool messages dropped",
       {user("u"),
        result("c1", "orphan"),
        assistantCalls({a}),
        result("c1", "ok"),
        {.Role = "assistant", .Content = "t"},
        result("c1", "late")},
       {user("u"), assistantCalls({a}), result("c1", "ok"), {.Role = "assistant", .Content = "t"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    // The copy shows that the input is left untouched, since SanitizeToolPairing builds and
    // returns a new list.
    const std::vector<Message> before = tc.In;
    EXPECT_EQ(SanitizeToolPairing(tc.In), tc.Want);
    EXPECT_EQ(tc.In, before);
  }
}

TEST(Message, JSONFieldsAndOmission) {
  Message full{.Role = "assistant",
               .Content = "c",
               .ReasoningContent = "r",
               .ReasoningSignature = "sig",
               .ToolCalls = {{"id1", "bash", R"({"command":"ls"})"}},
               .ToolCallID = "t",
               .Name = "n"};
  base::json::Value v = ToJSON(full);
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  // Key order is part of the session-file line format. The order is fixed whichever fields are
  // set, so a full message lists all seven keys in this order.
  EXPECT_THAT(keys, ElementsAre("role", "content", "reasoning_content", "reasoning_signature", "tool_calls",
                                "tool_call_id", "name"));
  // Reading back the written object gives an equal Message, so every field survives a round trip.
  EXPECT_EQ(MessageFromJSON(v).value(), full);

  // Empty fields are left out, but a tool call always has its three keys.
  Message sparse{.Role = "assistant", .ToolCalls = {{"", "", ""}}};
  base::json::Value s = ToJSON(sparse);
  EXPECT_EQ(s, base::json::Value::parse(
                   R"({"role":"assistant","tool_calls":[{"id":"","name":"","arguments":""}]})"));
  EXPECT_EQ(ToJSON(Message{.Role = "user"}), base::json::Value::parse(R"({"role":"user"})"));

  // A null content counts as absent, so the message reads back with empty Content rather than
  // failing.
  EXPECT_EQ(MessageFromJSON(base::json::Value::parse(R"({"role":"tool","content":null})")).value(),
            Message{.Role = "tool"});
  // Each input is rejected for a wrong type: a numeric role, tool_calls as an object, arguments as
  // an object, and a top-level array instead of an object.
  for (const char* bad : {R"({"role":1})", R"({"role":"user","tool_calls":{}})",
                          R"({"role":"assistant","tool_calls":[{"arguments":{}}]})", "[]"}) {
    EXPECT_FALSE(MessageFromJSON(base::json::Value::parse(bad)).has_value()) << bad;
  }
}

TEST(Pricing, CostAndSymbol) {
  // Prices are per million tokens. Three splits of 1,000,000 tokens each cost 0.5 (cache hits) + 2
  // (misses) + 8 (completion). PromptTokens (999) is ignored because a miss count is present.
  Pricing p{.CacheHit = 0.5, .Input = 2, .Output = 8};
  Usage u{.PromptTokens = 999,
          .CompletionTokens = 1'000'000,
          .CacheHitTokens = 1'000'000,
          .CacheMissTokens = 1'000'000};
  EXPECT_DOUBLE_EQ(p.Cost(u), 0.5 + 2 + 8);
  // 500,000 completion tokens at 8 per million cost 4.
  EXPECT_DOUBLE_EQ(p.Cost(Usage{.CompletionTokens = 500'000}), 4);
  // With no Currency set, the symbol is ¥.
  EXPECT_EQ(p.Symbol(), "¥");
  p.Currency = "$";
  EXPECT_EQ(p.Symbol(), "$");
}

// The prompt is priced whatever cache split the reply gave: none at all (no cache fields, or a
// hit count of 0), hits alone, hits and misses.
TEST(Pricing, EveryUncachedPromptTokenIsPriced) {
  const Pricing p{.CacheHit = 0.1, .Input = 1, .Output = 2};
  struct Case {
    std::string Name;
    Usage U;
    double Want;
  };
  // Take "hits alone": 1300 prompt minus 300 hits leaves 1000 uncached tokens at 1. Add 300 hits
  // at 0.1, which is 30, for 1030 per million. "No cache split" prices all 1300 at the input rate,
  // plus 5 completion tokens at 2.
  const std::vector<Case> cases = {
      {"no cache split", {.PromptTokens = 1300, .CompletionTokens = 5}, (1300 + 10) / 1e6},
      {"hits alone", {.PromptTokens = 1300, .CacheHitTokens = 300}, (300 * 0.1 + 1000) / 1e6},
      {"hits and misses", {.PromptTokens = 1300, .CacheHitTokens = 300, .CacheMissTokens = 1000},
       (300 * 0.1 + 1000) / 1e6},
      {"all cached", {.PromptTokens = 1300, .CacheHitTokens = 1300}, 1300 * 0.1 / 1e6},
      {"misses alone", {.PromptTokens = 1300, .CacheMissTokens = 1300}, 1300 / 1e6},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(p.Cost(c.U), c.Want) << c.Name;
}

TEST(Config, ExtraOfAnotherTypeCountsAsAbsent) {
  // "effort" holds an int, so ExtraString treats it as absent, while ExtraAs<int> still finds it.
  Config c{.Extra = {{"api_key_env", std::string("KEY")}, {"effort", 3}}};
  EXPECT_EQ(c.ExtraString("api_key_env"), "KEY");
  EXPECT_EQ(c.ExtraString("effort"), "");
  EXPECT_EQ(c.ExtraString("thinking"), "");
  EXPECT_NE(c.ExtraAs<int>("effort"), nullptr);
}

TEST(Errors, TextsAndPayloads) {
  // The stored body is trimmed of surrounding whitespace, so only "oops" is kept and shown.
  base::Error api = MakeAPIError("deepseek", 500, "  \n oops \t");
  ASSERT_NE(api.As<APIError>(), nullptr);
  EXPECT_EQ(api.As<APIError>()->Body, "oops");
  EXPECT_EQ(api.Message(), "deepseek: status 500: oops");
  // A body of only whitespace trims to empty, so the message has no body suffix.
  EXPECT_EQ(MakeAPIError("p", 502, " ").Message(), "p: status 502");
  // A 5000-byte body is cut to kMaxErrorBody (4096) bytes.
  EXPECT_EQ(MakeAPIError("p", 500, std::string(5000, 'x')).As<APIError>()->Body.size(), kMaxErrorBody);

  EXPECT_EQ(
      MakeAuthError("mimo", "MIMO_API_KEY", 401).Message(),
      "authentication failed for provider \"mimo\" (HTTP 401): MIMO_API_KEY is invalid or expired — update "
      "it (in .env or your environment) and retry, or run `penlark setup`");
  EXPECT_THAT(MakeAuthError("m", "", 403).Message(),
              ::testing::HasSubstr("(HTTP 403): the API key is invalid"));

  struct StatusCase {
    int Status;
    bool Err, Auth;
  };
  // Only 200 is success. 201 and 204 still fail, 401 and 403 carry AuthError, and every other
  // failure carries APIError.
  for (auto [status, err, auth] : std::vector<StatusCase>{{200, false, false},
                                                          {201, true, false},
                                                          {204, true, false},
                                                          {401, true, true},
                                                          {403, true, true},
                                                          {404, true, false},
                                                          {429, true, false},
                                                          {500, true, false}}) {
    SCOPED_TRACE(status);
    auto e = ErrorForStatus("p", "K", status, "body");
    ASSERT_EQ(e.has_value(), err);
    if (!err) continue;
    EXPECT_EQ(e->As<AuthError>() != nullptr, auth);
    EXPECT_EQ(e->As<APIError>() != nullptr, !auth);
    // The payload survives wrapping.
    base::Error wrapped = base::Error::Wrap("call: " + e->Message(), *e);
    EXPECT_EQ(wrapped.As<AuthError>() != nullptr, auth);
    EXPECT_EQ(wrapped.As<APIError>() != nullptr, !auth);
  }
}

// Receives with a fresh background Context until Receive fails, and collects the Text of every
// chunk received.
std::vector<std::string> Drain(ChunkStream& s) {
  std::vector<std::string> out;
  while (auto c = s.Receive(base::Context())) out.push_back(c->Text);
  return out;
}

TEST(ChunkStream, DeliversInOrderThenReportsClosed) {
  auto chunk = [](const char* t) { return Chunk{.Type = ChunkText, .Text = t}; };
  // The queue of a started stream is unbuffered, so each Send waits for a Receive. The producer
  // ignores Send failures because Drain takes all three chunks.
  ChunkStream started =
      ChunkStream::Start(base::Context(), [&](const base::Context& ctx, base::Channel<Chunk>& out) {
        for (const char* t : {"a", "b", "c"}) (void)out.Send(ctx, chunk(t));
      });
  ChunkStream buffered = ChunkStream::Buffered({chunk("a"), chunk("b"), chunk("c")});
  // Capacity 3 lets all three TrySend calls succeed with no receiver waiting.
  auto queue = std::make_shared<base::Channel<Chunk>>(3);
  for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(queue->TrySend(chunk(t)));
  ChunkStream adopted = ChunkStream::Buffered(queue);
  // Buffered closes the queue it adopts, so a later TrySend fails.
  EXPECT_FALSE(queue->TrySend(chunk("late"))) << "an adopted queue is closed";
  ChunkStream empty_buffered = ChunkStream::Buffered(std::vector<Chunk>{});
  ChunkStream empty;
  for (ChunkStream* s : {&started, &buffered, &adopted}) {
    EXPECT_THAT(Drain(*s), ElementsAre("a", "b", "c"));
    EXPECT_TRUE(s->Receive(base::Context()).error().Is(base::ErrClosed)) << "the end is reported again";
  }
  for (ChunkStream* s : {&empty_buffered, &empty})
    EXPECT_TRUE(s->Receive(base::Context()).error().Is(base::ErrClosed));

  // A moved handle carries the stream; the moved-from one is empty.
  ChunkStream one = ChunkStream::Buffered({chunk("x")});
  ChunkStream moved = std::move(one);
  EXPECT_THAT(Drain(moved), ElementsAre("x"));
  // A moved-from handle behaves like a default-constructed one: Receive reports ErrClosed at once.
  EXPECT_TRUE(one.Receive(base::Context()).error().Is(base::ErrClosed));  // NOLINT(bugprone-use-after-move)
}

// Dropping, closing or replacing a stream before its end cancels the producer's Context and
// returns only once the task has ended; the caller's cancellation reaches the producer too.
TEST(ChunkStream, DroppingItEndsAndJoinsTheTask) {
  // Written by the producer task and read by the test only after the handle has joined that task;
  // Ended is atomic as a further guard.
  struct Probe {
    std::atomic<bool> Ended{false};
    std::optional<base::Error> Err;
  };
  // Hands over one chunk (so the test knows it runs), then waits for its Context to end.
  auto blocked = [](Probe& p) {
    return [&p](const base::Context& ctx, base::Channel<Chunk>& out) {
      // If the hand-off fails because the stream was already cancelled, the wait is skipped. The
      // Context's error is recorded either way.
      if (out.Send(ctx, Chunk{.Type = ChunkText, .Text = "started"})) ctx.Wait();
      p.Err = ctx.Err();
      p.Ended = true;
    };
  };
  auto wait_started = [](ChunkStream& s) {
    auto c = s.Receive(base::Context());
    return c.has_value() && c->Text == "started";
  };
  {
    Probe p;
    {
      // Leaving this scope runs the destructor, which cancels the producer's Context and joins the
      // task. So Ended is already true and the recorded error is ErrCanceled.
      ChunkStream s = ChunkStream::Start(base::Context(), blocked(p));
      ASSERT_TRUE(wait_started(s));
    }
    EXPECT_TRUE(p.Ended) << "the destructor returned before the task ended";
    ASSERT_TRUE(p.Err.has_value());
    EXPECT_TRUE(p.Err->Is(base::ErrCanceled));
  }
  {
    Probe p, q;
    ChunkStream s = ChunkStream::Start(base::Context(), blocked(p));
    ASSERT_TRUE(wait_started(s));
    // Move-assignment closes and joins the stream being replaced before it takes the new one, so p
    // has ended when it returns.
    s = ChunkStream::Start(base::Context(), blocked(q));
    EXPECT_TRUE(p.Ended) << "assignment must end the stream it replaces";
    ASSERT_TRUE(wait_started(s));
    s.Close();
    EXPECT_TRUE(q.Ended);
  }
  {
    Probe p;
    auto [ctx, cancel] = base::Context().WithCancel();
    ChunkStream s = ChunkStream::Start(ctx, blocked(p));
    ASSERT_TRUE(wait_started(s));
    // Cancelling the caller's Context ends the derived one, so the producer returns. The queue
    // closes after that, so ErrClosed from Receive also means Ended was set.
    cancel();
    EXPECT_TRUE(s.Receive(base::Context()).error().Is(base::ErrClosed))
        << "the queue closes after the producer";
    EXPECT_TRUE(p.Ended);
  }
}

// Streams one text chunk and then ChunkDone, which is the shape a normal response must have under
// the Provider contract.
class FakeProvider : public Provider {
 public:
  explicit FakeProvider(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  base::Result<ChunkStream> Stream(const base::Context& ctx, const Request&) override {
    return ChunkStream::Start(ctx, [](const base::Context& ctx, base::Channel<Chunk>& out) {
      (void)out.Send(ctx, Chunk{.Type = ChunkText, .Text = "hi"});
      (void)out.Send(ctx, Chunk{.Type = ChunkDone});
    });
  }

 private:
  std::string name_;
};

// The registry is process-wide: this is its only test, and it registers the kinds it needs.
TEST(Registry, RegisterNewKinds) {
  // Three factories cover the outcomes New must report: a provider named from the Config, a
  // factory error, and a null provider.
  Register("openai", [](const Config& c) -> base::Result<std::shared_ptr<Provider>> {
    return std::make_shared<FakeProvider>(c.Name);
  });
  Register("anthropic", [](const Config&) -> base::Result<std::shared_ptr<Provider>> {
    return base::Fail("anthropic: no key");
  });
  Register("nullish", [](const Config&) -> base::Result<std::shared_ptr<Provider>> { return nullptr; });
  // Kinds come back in ascending byte order, not in the order they were registered.
  EXPECT_THAT(Kinds(), ElementsAre("anthropic", "nullish", "openai"));

  auto p = New("openai", Config{.Name = "mine"});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->Name(), "mine");
  auto stream = (*p)->Stream(base::Context(), Request{});
  ASSERT_TRUE(stream.has_value());
  std::vector<ChunkType> got;
  base::Context ctx;
  while (auto c = stream->Receive(ctx)) got.push_back(c->Type);
  EXPECT_THAT(got, ElementsAre(ChunkText, ChunkDone));

  EXPECT_EQ(New("anthropic", {}).error().Message(), "anthropic: no key");
  // A factory that returns no provider makes New fail with this message rather than hand back a
  // null pointer.
  EXPECT_EQ(New("nullish", {}).error().Message(), "provider: factory \"nullish\" returned nil provider");
  EXPECT_EQ(New("nosuch", {}).error().Message(),
            "provider: unknown kind \"nosuch\" (registered: [anthropic nullish openai])");

  // A duplicate kind stops the program. The death test runs this in a child process, so the
  // registry here keeps its one openai factory.
  EXPECT_DEATH(Register("openai", nullptr), "provider: duplicate kind openai");
}

}  // namespace
}  // namespace penlark::provider

namespace penlark::provider {
namespace {

TEST(EscapeHTMLInRawJSON, EscapesOnlyTheThreeBytesAndKeepsTheValue) {
  const std::string raw = R"({"pattern":"a<b>&c","n":1.50,"z":"\u00e9 中"})";
  const std::string escaped = EscapeHTMLInRawJSON(raw);
  EXPECT_EQ(escaped, R"({"pattern":"a\u003cb\u003e\u0026c","n":1.50,"z":"\u00e9 中"})");
  // The escaped text parses to the same value.
  auto a = base::json::Parse(raw), b = base::json::Parse(escaped);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(EscapeHTMLInRawJSON(""), "");
  // A string made up only of the three bytes is escaped byte by byte, in order.
  EXPECT_EQ(EscapeHTMLInRawJSON("<<&>>"), R"(\u003c\u003c\u0026\u003e\u003e)");
}

}  // namespace
}  // namespace penlark::provider
