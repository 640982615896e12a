/*
 * Checks that shapes do not depend on tool order, that every hash is 16 lowercase hex characters,
 * how schema text is rendered, and that CompareShape names exactly the parts that changed and
 * passes usage counts through.
 */
#include "agent/cache_shape.h"

#include <gtest/gtest.h>

namespace penlark::agent {
namespace {

using provider::ToolSchema;

// Listed out of name order so the sort in ToolSchemaText is exercised.
const std::vector<ToolSchema> kTools = {{"write_file", "writes", R"({"type":"object"})"},
                                        {"read_file", "reads", R"({"type":"object"})"}};

TEST(PrefixShape, HashesAreShortHexAndIgnoreToolOrder) {
  PrefixShape a = CaptureShape("sys", kTools, 0);
  PrefixShape b = CaptureShape("sys", {kTools[1], kTools[0]}, 0);
  EXPECT_EQ(a, b);
  for (const auto& h : {a.SystemHash, a.ToolsHash, a.PrefixHash}) {
    ASSERT_EQ(h.size(), 16u) << h;
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  EXPECT_NE(a.SystemHash, a.ToolsHash);
  EXPECT_EQ(a.ToolSchemaTokens, static_cast<int64_t>(ToolSchemaText(kTools).size() / 4));
  // Sorting puts "a" first, and the empty parameters of "b" render as null.
  EXPECT_EQ(
      ToolSchemaText({{"b", "d", ""}, {"a", "d", "{}"}}),
      R"([{"name":"a","description":"d","parameters":{}},{"name":"b","description":"d","parameters":null}])");
}

TEST(PrefixShape, CompareNamesEveryChange) {
  const PrefixShape base = CaptureShape("sys", kTools, 0);
  auto with_desc = kTools;
  with_desc[0].Description = "writes a file";
  struct Case {
    std::string Name;
    PrefixShape Prev, Cur;
    std::vector<std::string> Reasons;
  };
  const std::vector<Case> cases = {
      {"first request compares with itself", base, base, {}},
      {"tool description", base, CaptureShape("sys", with_desc, 0), {"tools"}},
      {"system prompt", base, CaptureShape("sys2", kTools, 0), {"system"}},
      {"compaction in between", base, CaptureShape("sys", kTools, 1), {"log_rewrite"}},
      {"everything", base, CaptureShape("x", {}, 2), {"system", "tools", "log_rewrite"}},
      {"unknown previous hashes", PrefixShape{}, base, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    event::CacheDiagnostics d = CompareShape(c.Prev, c.Cur, nullptr);
    EXPECT_EQ(d.PrefixChangeReasons, c.Reasons);
    EXPECT_EQ(d.PrefixChanged, !c.Reasons.empty());
    EXPECT_EQ(d.PrefixHash, c.Cur.PrefixHash);
    EXPECT_EQ(d.SystemHash, c.Cur.SystemHash);
    EXPECT_EQ(d.LogRewriteVersion, c.Cur.LogRewriteVersion);
    EXPECT_EQ(d.CacheHitTokens, 0);
  }
  // With usage given, its hit and miss counts pass through unchanged.
  provider::Usage u{.PromptTokens = 10, .CacheHitTokens = 6, .CacheMissTokens = 4};
  event::CacheDiagnostics d = CompareShape(base, base, &u);
  EXPECT_EQ(d.CacheHitTokens, 6);
  EXPECT_EQ(d.CacheMissTokens, 4);
  EXPECT_EQ(d.ToolSchemaTokens, base.ToolSchemaTokens);
}

}  // namespace
}  // namespace penlark::agent
