#include "provider/anthropic/stream_parser.h"

#include <gtest/gtest.h>

#include "base/format.h"

#include <string>
#include <vector>

namespace penlark::provider::anthropic {
namespace {

// A number that is not an integer in range, where the event needs one, fails the stream like a
// member of the wrong type; an integral value in another spelling is taken.
TEST(AnthropicStreamParser, NumbersThatAreNotIntegersInRangeFailTheDecoding) {
  struct Case {
    const char* Event;
    bool Ok;
  } cases[] = {
      {R"({"type":"content_block_start","index":1e300,"content_block":{"type":"tool_use","id":"c","name":"ls"}})",
       false},
      {R"({"type":"content_block_stop","index":2.5})", false},
      {R"({"type":"message_start","message":{"usage":{"input_tokens":1e19}}})", false},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":-1e300}})",
       false},
      {R"({"type":"content_block_start","index":1e0,"content_block":{"type":"tool_use","id":"c","name":"ls"}})",
       true},
      {R"({"type":"message_start","message":{"usage":{"input_tokens":100.0}}})", true},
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
      continue;
    }
    EXPECT_EQ(step, StreamParser::Step::Failed) << c.Event;
    ASSERT_TRUE(p.err().has_value()) << c.Event;
    EXPECT_TRUE(p.err()->Message().starts_with("t: decode stream: ")) << p.err()->Message();
    EXPECT_TRUE(got.empty()) << c.Event;
  }
}

// Counts that each fit but whose sum does not fail the stream at its end, before any usage.
TEST(AnthropicStreamParser, TokenCountsWhoseSumDoesNotFitFailTheDecoding) {
  std::vector<Chunk> got;
  StreamParser p("t", [&](Chunk&& ch) {
    got.push_back(std::move(ch));
    return true;
  });
  ASSERT_EQ(p.Line(R"(data: {"type":"message_start","message":{"usage":)"
                   R"({"input_tokens":9000000000000000000,"cache_read_input_tokens":9000000000000000000}}})"),
            StreamParser::Step::Continue);
  ASSERT_EQ(p.Line(R"(data: {"type":"message_stop"})"), StreamParser::Step::Continue);
  EXPECT_EQ(p.Finish(), StreamParser::Step::Failed);
  ASSERT_TRUE(p.err().has_value());
  EXPECT_EQ(p.err()->Message(), "t: decode stream: token counts out of range");
  EXPECT_TRUE(got.empty());
}

// A reply is capped: answer text, reasoning (signatures included) and tool-call arguments
// together at 16 MiB, and at most 128 tool calls. Past a cap the stream fails with an error
// naming it, and the call being assembled is never sent.
TEST(AnthropicStreamParser, ReplyPastTheCapsFails) {
  const std::string piece(64 * 1024, 'x');
  auto delta = [&](const char* type, const char* member) {
    return base::Sprintf(R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"%s","%s":"%s"}})", type,
                         member, piece);
  };
  const std::string start =
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"c","name":"ls"}})";
  const std::string size_error =
      "t: read stream: reply larger than 16 MiB of answer text, reasoning and tool-call arguments";
  struct Case {
    const char* Name;
    std::vector<std::string> First;  // sent once
    std::vector<std::string> Loop;   // then round and round
    std::string Err;
  } cases[] = {
      {"text", {}, {delta("text_delta", "text")}, size_error},
      {"thinking", {}, {delta("thinking_delta", "thinking")}, size_error},
      {"signature", {}, {delta("signature_delta", "signature")}, size_error},
      {"tool input", {start}, {delta("input_json_delta", "partial_json")}, size_error},
      {"mixed", {start}, {delta("text_delta", "text"), delta("input_json_delta", "partial_json")}, size_error},
      {"tool calls", {}, {start}, "t: read stream: reply with more than 128 tool calls"},
  };
  for (const auto& c : cases) {
    size_t delivered = 0;
    size_t starts = 0;
    bool call_sent = false;
    StreamParser p("t", [&](Chunk&& ch) {
      delivered += ch.Text.size() + ch.Signature.size();
      starts += ch.Type == ChunkToolCallStart ? 1 : 0;
      call_sent = call_sent || ch.Type == ChunkToolCall;
      return true;
    });
    StreamParser::Step step = StreamParser::Step::Continue;
    for (const auto& line : c.First) step = p.Line(line);
    // Twice the cap at most, so a parser without one fails here instead of running on.
    for (size_t i = 0; step == StreamParser::Step::Continue && i < 2 * kMaxReplyBytes / piece.size(); ++i) {
      step = p.Line(c.Loop[i % c.Loop.size()]);
    }
    ASSERT_EQ(step, StreamParser::Step::Failed) << c.Name;
    EXPECT_TRUE(p.err()->Is(ErrReplyTooLarge)) << c.Name;
    EXPECT_EQ(p.err()->Message(), c.Err) << c.Name;
    EXPECT_LE(delivered, kMaxReplyBytes) << c.Name;
    EXPECT_LE(starts, kMaxReplyToolCalls) << c.Name;
    EXPECT_FALSE(call_sent) << c.Name;
  }
}

}  // namespace
}  // namespace penlark::provider::anthropic
