#include "provider/openai/stream_parser.h"

#include <gtest/gtest.h>

#include "base/format.h"

#include <string>
#include <vector>

namespace penlark::provider::openai {
namespace {

// A number that is not an integer in range, where the event needs one, fails the stream like a
// member of the wrong type; an integral value in another spelling is taken.
TEST(OpenAIStreamParser, NumbersThatAreNotIntegersInRangeFailTheDecoding) {
  struct Case {
    const char* Event;
    bool Ok;
  } cases[] = {
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1e300,"id":"c","function":{"name":"ls"}}]}}]})",
       false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0.5,"id":"c","function":{"name":"ls"}}]}}]})", false},
      {R"({"choices":[],"usage":{"prompt_tokens":1e19}})", false},
      {R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens_details":{"reasoning_tokens":-1.5}}})",
       false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1.0e0,"id":"c","function":{"name":"ls"}}]}}]})", true},
      {R"({"choices":[],"usage":{"prompt_tokens":1.2e1}})", true},
  };
  for (const auto& c : cases) {
    std::vector<Chunk> got;
    StreamParser p("t", [&](Chunk&& ch) {
      got.push_back(std::move(ch));
      return true;
    });
    auto step = p.Line(std::string("data: ") + c.Event);
    if (c.Ok) {
      EXPECT_EQ(step, StreamParser::Step::Continue) << c.Event;
      ASSERT_EQ(got.size(), 1u) << c.Event;
      if (got[0].Usage) {
        EXPECT_EQ(got[0].Usage->PromptTokens, 12) << c.Event;
      }
      continue;
    }
    EXPECT_EQ(step, StreamParser::Step::Failed) << c.Event;
    ASSERT_TRUE(p.err().has_value()) << c.Event;
    EXPECT_TRUE(p.err()->Message().starts_with("t: decode stream: ")) << p.err()->Message();
    EXPECT_TRUE(got.empty()) << c.Event;
  }
}

// A reply is capped: answer text, reasoning and tool-call arguments together at 16 MiB. A
// service that keeps sending past it ends the stream with an error naming the cap, and nothing
// assembled so far is sent as a tool call.
TEST(OpenAIStreamParser, ReplyPastTheSizeCapFails) {
  const std::string piece(64 * 1024, 'x');
  auto event = [](const std::string& delta) {
    return R"(data: {"choices":[{"delta":)" + delta + "}]}";
  };
  struct Case {
    const char* Name;
    std::vector<std::string> Events;  // sent in turn, round and round
  } cases[] = {
      {"answer text", {event(R"({"content":")" + piece + R"("})")}},
      {"reasoning", {event(R"({"reasoning_content":")" + piece + R"("})")}},
      {"think block", {event(R"({"content":"<think>"})"), event(R"({"content":")" + piece + R"("})")}},
      {"tool-call arguments",
       {event(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"ls","arguments":")" + piece +
              R"("}}]})")}},
      {"all three", {event(R"({"content":")" + piece + R"("})"), event(R"({"reasoning_content":")" + piece + R"("})"),
                     event(R"({"tool_calls":[{"index":3,"function":{"arguments":")" + piece + R"("}}]})")}},
  };
  for (const auto& c : cases) {
    size_t delivered = 0;
    bool call_sent = false;
    StreamParser p("t", [&](Chunk&& ch) {
      delivered += ch.Text.size();
      if (ch.ToolCall) delivered += ch.ToolCall->Arguments.size();
      call_sent = call_sent || ch.Type == ChunkToolCall;
      return true;
    });
    StreamParser::Step step = StreamParser::Step::Continue;
    // Twice the cap at most, so a parser without one fails here instead of running on.
    for (size_t i = 0; step == StreamParser::Step::Continue && i < 2 * kMaxReplyBytes / piece.size(); ++i) {
      step = p.Line(c.Events[i % c.Events.size()]);
    }
    ASSERT_EQ(step, StreamParser::Step::Failed) << c.Name;
    ASSERT_TRUE(p.err().has_value());
    EXPECT_TRUE(p.err()->Is(ErrReplyTooLarge)) << c.Name;
    EXPECT_EQ(p.err()->Message(),
              "t: read stream: reply larger than 16 MiB of answer text, reasoning and tool-call arguments")
        << c.Name;
    EXPECT_LE(delivered, kMaxReplyBytes) << c.Name;
    EXPECT_FALSE(call_sent) << c.Name;
  }
}

// At most 128 tool calls in one reply: the 129th fails the stream and none is sent.
TEST(OpenAIStreamParser, ReplyPastTheToolCallCapFails) {
  auto call = [](size_t index) {
    return base::Sprintf(R"(data: {"choices":[{"delta":{"tool_calls":[{"index":%d,"id":"c%d","function":)"
                         R"({"name":"ls","arguments":"{}"}}]}}]})",
                         index, index);
  };
  for (size_t n : {kMaxReplyToolCalls, kMaxReplyToolCalls + 1}) {
    size_t calls = 0;
    StreamParser p("t", [&](Chunk&& ch) {
      calls += ch.Type == ChunkToolCall ? 1 : 0;
      return true;
    });
    StreamParser::Step step = StreamParser::Step::Continue;
    for (size_t i = 0; i < n && step == StreamParser::Step::Continue; ++i) {
      step = p.Line(call(i));
      // A fragment for a call already begun is no new call.
      if (step == StreamParser::Step::Continue) step = p.Line(call(0));
    }
    if (n == kMaxReplyToolCalls) {
      ASSERT_EQ(step, StreamParser::Step::Continue);
      EXPECT_EQ(p.Finish(true), StreamParser::Step::Done);
      EXPECT_EQ(calls, kMaxReplyToolCalls);
      continue;
    }
    ASSERT_EQ(step, StreamParser::Step::Failed);
    EXPECT_EQ(p.err()->Message(), "t: read stream: reply with more than 128 tool calls");
    EXPECT_TRUE(p.err()->Is(ErrReplyTooLarge));
    EXPECT_EQ(calls, 0u);
  }
}

}  // namespace
}  // namespace penlark::provider::openai
