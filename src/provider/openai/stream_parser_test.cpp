#include "provider/openai/stream_parser.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace penlark::provider::openai
