/*
 * Tests pin the plugin naming, failure-summary, spec and cache helpers with fixed tables and small
 * worked cases. The name tests check that NormalizeName, ToolName and ToolPrefix keep names that
 * are already clean and add a six-character suffix to names they change, and that SpecFromEntry
 * expands environment references. The cache tests check slugs, the fingerprint byte stream, the
 * percentile, and the on-disk schema and startup-stats files. The CacheFiles fixture points
 * XDG_CONFIG_HOME at a fresh temp directory in SetUp, so every file lands under it, and puts the
 * old value back in TearDown.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/json.h"
#include "config/config.h"
#include "plugin/internal.h"
#include "tests/support/temp_dir.h"

namespace penlark::plugin {
namespace {

// A name made only of letters, digits and underscores passes unchanged; a name that changes gets
// an underscore and a six-character suffix, so inputs that clean to the same text stay distinct:
// "a b" and "a  b" both become a_b but get different suffixes. Leading and trailing underscores
// are stripped, as "__x__" shows.
TEST(Names, WorkedTable) {
  struct Case {
    std::string In, Want;
  };
  const std::vector<Case> cases = {
      {"fs", "fs"},
      {"read_file", "read_file"},
      {"my server", "my_server_809ef0"},
      {"read.file", "read_file_2d6f04"},
      {"Git Hub", "Git_Hub_88fa0e"},
      {"a b", "a_b_10a3f9"},
      {"a  b", "a_b_babcb7"},
      {"__x__", "x_d48d7a"},
      {"\xc3\xbc" "ber", "ber_7ba3e4"},
      {"", "unnamed_811c9d"},
      {"unnamed", "unnamed"},
  };
  // The input is streamed after a failure so the failing row is named in the output.
  for (const auto& c : cases) EXPECT_EQ(NormalizeName(c.In), c.Want) << c.In;
  // ToolName joins "mcp", the normalized server and the normalized tool with double underscores;
  // ToolPrefix is that text up to and including the separator after the server.
  EXPECT_EQ(ToolName("fs", "read_file"), "mcp__fs__read_file");
  EXPECT_EQ(ToolName("my server", "read.file"), "mcp__my_server_809ef0__read_file_2d6f04");
  EXPECT_EQ(ToolPrefix("my server"), "mcp__my_server_809ef0__");
  // Only non-ASCII letters: "unnamed" and a hash.
  const std::string cjk = NormalizeName("\xe4\xbd\xa0\xe5\xa5\xbd");
  // Only the prefix and the length are checked, since the suffix is whatever the hash gives.
  EXPECT_TRUE(cjk.starts_with("unnamed_")) << cjk;
  EXPECT_EQ(cjk.size(), std::string("unnamed_").size() + 6);
}

// Runs of whitespace, newlines and tabs included, collapse to one space, and the ends are trimmed.
TEST(Names, FailureSummary) {
  std::string text = "line one\n\tline  two ";
  EXPECT_EQ(SummarizeFailureError(text), "line one line two");
  std::string longer;
  while (longer.size() < 600) longer += "word\n";
  // 120 copies of "word\n" make 600 bytes; the summary keeps 500 characters and appends "...",
  // hence 503, with no newline left.
  const std::string got = SummarizeFailureError(longer);
  EXPECT_EQ(got.size(), 503u);
  EXPECT_TRUE(got.ends_with("...")) << got;
  EXPECT_EQ(got.find('\n'), std::string::npos);
}

// setenv makes the ${...} reference resolvable, so the header value gains the variable's value;
// Url is copied to URL and Args pass through unchanged.
TEST(Names, SpecFromEntryExpandsValues) {
  ::setenv("PENLARK_PLUGIN_TEST_TOKEN", "secret", 1);
  config::PluginEntry e;
  e.Name = "web";
  e.Type = "http";
  e.Url = "https://example.invalid/mcp";
  e.Headers = {{"Authorization", "Bearer ${PENLARK_PLUGIN_TEST_TOKEN}"}};
  e.Args = {"a"};
  const Spec s = SpecFromEntry(e);
  EXPECT_EQ(s.Name, "web");
  EXPECT_EQ(s.Type, "http");
  EXPECT_EQ(s.URL, "https://example.invalid/mcp");
  EXPECT_EQ(s.Headers.at("Authorization"), "Bearer secret");
  EXPECT_EQ(s.Args, std::vector<std::string>{"a"});
}

// Slugs lowercase the name and turn separators such as space, dot and slash into hyphens; leading
// non-ASCII bytes are dropped, and a name with no ASCII left becomes "_".
TEST(Cache, Slugs) {
  EXPECT_EQ(Slug("My Server"), "my-server");
  EXPECT_EQ(Slug("my-server"), "my-server");
  EXPECT_EQ(Slug("a.b/c"), "a-b-c");
  EXPECT_EQ(Slug("\xe4\xbd\xa0\xe5\xa5\xbd"), "_");
  EXPECT_EQ(Slug("\xc3\x9c" "ber"), "ber");
}

// The stream length and the digest are pinned, so any change to the byte layout shows up here
// first.
TEST(Cache, FingerprintVector) {
  Spec s;
  s.Type = "stdio";
  s.Command = "node";
  s.Args = {"server.js"};
  const std::string stream = internal::FingerprintStream(s);
  EXPECT_EQ(stream.size(), 62u);
  EXPECT_EQ(SpecFingerprint(s), "25521b9588c94d16090b88bb7d5e9b8d653b5e03e238541c83cef385df6582a2");
  // Name and ReadOnlyToolNames are left out of the fingerprint, so renaming a server or changing
  // its read-only tools keeps a cached schema valid.
  s.Name = "other";
  s.ReadOnlyToolNames = {"x"};
  EXPECT_EQ(SpecFingerprint(s), "25521b9588c94d16090b88bb7d5e9b8d653b5e03e238541c83cef385df6582a2");
  s.Env = {{"B", "2"}, {"A", "1"}};
  const std::string with_env = internal::FingerprintStream(s);
  // Env entries appear as "env.KEY", a NUL, the value and a 0x01 byte, in key order; the explicit
  // length keeps the embedded NULs in the needle.
  EXPECT_NE(with_env.find(std::string("env.A\0" "1\x01" "env.B\0" "2\x01", 16)), std::string::npos);
  EXPECT_EQ(with_env.find(std::string("env\0\x01", 5)), std::string::npos);
  // An empty Type is fingerprinted as itself, not as "stdio", so the two specs differ.
  Spec empty_type = s;
  empty_type.Type = "";
  EXPECT_NE(SpecFingerprint(empty_type), SpecFingerprint(s));
}

// With twenty or fewer samples the 99th percentile is the maximum: {5,1,9,3} gives 9, and no
// samples give 0.
TEST(Cache, PercentileIsTheLargestOfTwentyOrFewer) {
  EXPECT_EQ(internal::P99({}).count(), 0);
  EXPECT_EQ(internal::P99({5, 1, 9, 3}).count(), 9);
}

// The cache directory below a fresh configuration home.
class CacheFiles : public testsupport::TempDirTest {
 protected:
  // The configuration home is set before CacheDir is read, and the assertion proves the cache path
  // lies inside the temp dir, so no test writes outside it.
  void SetUp() override {
    TempDirTest::SetUp();
    old_ = base::env::Getenv("XDG_CONFIG_HOME");
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    mcp_ = config::CacheDir() + "/mcp";
    ASSERT_TRUE(mcp_.starts_with(dir_)) << mcp_;
  }
  void TearDown() override {
    ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    TempDirTest::TearDown();
  }
  // Writes a stats file by hand, with the given version, at the path RecordStartup and Recommend
  // use: the cache dir, the slug, then ".stats.json".
  void seedStats(const std::string& name, const std::string& samples, int version = 1) {
    std::filesystem::create_directories(mcp_);
    std::ofstream(mcp_ + "/" + Slug(name) + ".stats.json")
        << "{\"version\":" << version << ",\"samples_ms\":" << samples << "}";
  }
  base::json::Value stats(const std::string& name) {
    return *base::json::Parse(*base::fs::ReadRegularFile(mcp_ + "/" + Slug(name) + ".stats.json", 1 << 20));
  }
  std::string old_, mcp_;
};

// Saving under "My Server" writes my-server.json, and loading by the slug finds it, because both
// sides go through Slug.
TEST_F(CacheFiles, SchemaRoundTripAndFingerprintCheck) {
  Spec s;
  s.Command = "node";
  CachedSchema rec;
  rec.SpecHash = SpecFingerprint(s);
  rec.Prompts = true;
  rec.Tools = {{"read", "reads", R"({"type":"object"})", true}, {"bare", "", "null", false}};
  ASSERT_TRUE(SaveCachedSchema("My Server", rec));
  const std::string text = *base::fs::ReadRegularFile(mcp_ + "/my-server.json", 1 << 20);
  // The file is pretty-printed with a two-space indent and no trailing newline, and its mode is
  // owner read and write only.
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_NE(text.find("\n  \"spec_hash\""), std::string::npos) << text;
  EXPECT_EQ(std::filesystem::status(mcp_ + "/my-server.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto got = LoadCachedSchema("my-server", rec.SpecHash);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Tools.size(), 2u);
  EXPECT_EQ(got->Tools[0].Name, "read");
  EXPECT_TRUE(got->Tools[0].ReadOnly);
  // A schema of JSON null survives the round trip as the text "null".
  EXPECT_EQ(got->Tools[1].Schema, "null");
  EXPECT_TRUE(got->LastValidated.has_value());
  // Setting Type changes the fingerprint, so the stored record no longer matches and Load reports
  // nothing.
  s.Type = "stdio";
  EXPECT_FALSE(LoadCachedSchema("my-server", SpecFingerprint(s)));
  // A record with version 2 is refused even though its hash matches.
  std::ofstream(mcp_ + "/v2.json") << R"({"version":2,"spec_hash":")" << rec.SpecHash << R"(","tools":[]})";
  EXPECT_FALSE(LoadCachedSchema("v2", rec.SpecHash));
}

TEST_F(CacheFiles, StartupSamples) {
  // Recording 0 through 20 ms keeps only the newest twenty, so sample 0 is dropped and the list
  // runs from 1 to 20.
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(RecordStartup("s", std::chrono::milliseconds(i)));
  auto v = stats("s");
  ASSERT_EQ(v["samples_ms"].size(), 20u);
  EXPECT_EQ(v["samples_ms"][0], 1);
  EXPECT_EQ(v["samples_ms"][19], 20);
  EXPECT_TRUE(v.contains("last_seen"));
  // A negative duration is stored as 0.
  ASSERT_TRUE(RecordStartup("s", std::chrono::milliseconds(-5)));
  EXPECT_EQ(stats("s")["samples_ms"][19], 0);

  // A stats file with an unknown version is discarded; the next record starts a fresh version-1
  // list that holds only the new sample.
  seedStats("v2", "[1,2,3]", 2);
  ASSERT_TRUE(RecordStartup("v2", std::chrono::milliseconds(7)));
  EXPECT_EQ(stats("v2")["samples_ms"], base::json::Value::parse("[7]"));
  EXPECT_EQ(stats("v2")["version"], 1);
}

// Demotion needs the last three samples at or over the budget. For "slow" these are 6000, 7000 and
// 5000, all of which reach 5000, so it is demoted; P99 is the maximum, 7000.
TEST_F(CacheFiles, Demotion) {
  const auto budget = std::chrono::milliseconds(5000);
  seedStats("slow", "[100,6000,7000,5000]");
  auto r = Recommend("slow", budget, 0);
  EXPECT_TRUE(r.Demote);
  EXPECT_EQ(r.P99.count(), 7000);
  EXPECT_EQ(
      r.Notice,
      "plugin \"slow\" has been slow 3 startups in a row (last 5000ms, budget 5000ms); demoting to lazy this session");
  // The last sample, 4999, is under budget, which breaks the streak.
  seedStats("fast", "[6000,7000,4999]");
  EXPECT_FALSE(Recommend("fast", budget, 0).Demote);
  // Two samples are too few to demote, but the percentile is still reported.
  seedStats("two", "[6000,7000]");
  r = Recommend("two", budget, 0);
  EXPECT_FALSE(r.Demote);
  EXPECT_EQ(r.P99.count(), 7000);
  // A zero budget turns demotion off, and a server with no stats file is not demoted.
  EXPECT_FALSE(Recommend("slow", std::chrono::milliseconds(0), 0).Demote);
  EXPECT_FALSE(Recommend("missing", budget, 0).Demote);
}

}  // namespace
}  // namespace penlark::plugin
