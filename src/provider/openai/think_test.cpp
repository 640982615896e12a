#include "provider/openai/think.h"

#include <gtest/gtest.h>

namespace penlark::provider::openai {
namespace {

struct Out {
  std::string Reasoning, Text;
};

Out run(const std::vector<std::string>& deltas) {
  ThinkSplitter s;
  Out o;
  for (const auto& d : deltas) {
    auto p = s.Feed(d);
    o.Reasoning += p.Reasoning;
    o.Text += p.Text;
  }
  auto p = s.Flush();
  o.Reasoning += p.Reasoning;
  o.Text += p.Text;
  return o;
}

std::string ltrim(std::string s) { return s.erase(0, s.find_first_not_of(" \t\r\n")); }

TEST(ThinkSplitter, GivenDeltasHoldBackPartialTags) {
  ThinkSplitter s;
  auto a = s.Feed("  <thi");
  EXPECT_EQ(a.Reasoning + a.Text, "");
  auto b = s.Feed("nk>plan");
  EXPECT_EQ(b.Reasoning, "plan");
  auto c = s.Feed("ning</th");
  EXPECT_EQ(c.Reasoning, "ning");  // "</th" is held back
  EXPECT_EQ(c.Text, "");
  auto d = s.Feed("ink>\n\nAnswer");
  EXPECT_EQ(d.Reasoning, "");
  EXPECT_EQ(d.Text, "Answer");
  auto e = s.Feed(" more <think>");
  EXPECT_EQ(e.Text, " more <think>");
}

// Every way to cut the answer in two, and one byte at a time, gives the same split.
TEST(ThinkSplitter, EverySplitPoint) {
  const std::string full = " \n<think>plan <b>ning</b></think>\n\nAnswer </think>";
  for (size_t i = 0; i <= full.size(); ++i) {
    Out o = run({full.substr(0, i), full.substr(i)});
    EXPECT_EQ(o.Reasoning, "plan <b>ning</b>") << "split at " << i;
    EXPECT_EQ(ltrim(o.Text), "Answer </think>") << "split at " << i;
  }
  std::vector<std::string> bytes;
  for (char c : full) bytes.emplace_back(1, c);
  Out o = run(bytes);
  EXPECT_EQ(o.Reasoning, "plan <b>ning</b>");
  EXPECT_EQ(ltrim(o.Text), "Answer </think>");
}

TEST(ThinkSplitter, Cases) {
  struct Case {
    std::vector<std::string> Deltas;
    std::string Reasoning, Text;
  } cases[] = {
      {{"Hello <think>x</think>"}, "", "Hello <think>x</think>"},  // only a leading block counts
      {{"<thi"}, "", "<thi"},                                      // a prefix at the end is text
      {{"  "}, "", "  "},
      {{"  hi"}, "", "  hi"},                     // leading space kept for text
      {{"<think>unfinished"}, "unfinished", ""},  // no closing tag: all reasoning
      {{"<think>a</thin"}, "a</thin", ""},        // held-back part flushed as reasoning
      {{"<tag>"}, "", "<tag>"},
      {{"<thinking>x"}, "", "<thinking>x"},
  };
  for (const auto& c : cases) {
    Out o = run(c.Deltas);
    EXPECT_EQ(o.Reasoning, c.Reasoning) << c.Deltas[0];
    EXPECT_EQ(o.Text, c.Text) << c.Deltas[0];
  }
}

}  // namespace
}  // namespace penlark::provider::openai
