#include "provider/anthropic/stream_parser.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace penlark::provider::anthropic
