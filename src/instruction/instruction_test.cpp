/*
 * Tests how host checks are extracted from Markdown bodies and passed through contexts. The cases
 * pin down line numbering with CRLF endings, case-insensitive matching of headings and the verify
 * prefix, which headings open or close the section, first-mention deduplication across documents,
 * and that each context read returns an independent copy.
 */
#include "instruction/instruction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace penlark::instruction {
namespace {

std::vector<VerifyCheck> extract(std::string_view body, std::string_view path = "AGENTS.md") {
  const Document doc{path, body};
  return ExtractHostChecks(std::span<const Document>(&doc, 1));
}

TEST(ExtractHostChecksTest, ReadsBulletsOfTheSection) {
  const std::string body =
      "# Project\r\n"
      "- verify: not-in-section\r\n"
      "\r\n"
      "## Penlark Host Checks\r\n"
      "Run these after every change:\r\n"
      "- verify: make test\r\n"
      "- note: not a check\r\n"
      "* VERIFY:  make lint \r\n"
      "- verify:\r\n"
      "```sh\r\n"
      "- verify: make test\r\n"
      "```\r\n"
      "-verify: no-space-after-dash\r\n"
      "## Style\r\n"
      "- verify: after-next-heading\r\n";
  const std::vector<VerifyCheck> want = {
      {"make test", "AGENTS.md", 6},
      {"make lint", "AGENTS.md", 8},
  };
  EXPECT_EQ(extract(body), want);
}

TEST(ExtractHostChecksTest, FirstMentionWinsAcrossDocuments) {
  // Doc has an extra Scope field and std::string members, so the call goes through the template
  // overload, which builds Path and Body views.
  struct Doc {
    std::string Path, Scope, Body;
  };
  const std::vector<Doc> docs = {
      {"/home/u/AGENTS.md", "user", "# penlark host checks\n- verify: go test ./...\n"},
      {"/p/AGENTS.md", "project",
       "intro\n# PENLARK HOST CHECKS #\n- verify: go vet ./...\n- verify: go test ./...\n"},
  };
  const std::vector<VerifyCheck> want = {
      {"go test ./...", "/home/u/AGENTS.md", 2},
      {"go vet ./...", "/p/AGENTS.md", 3},
  };
  EXPECT_EQ(ExtractHostChecks(docs), want);
}

// Which lines open the section, and which lines after it close it again.
TEST(ExtractHostChecksTest, Headings) {
  struct Case {
    std::string Heading;
    bool Opens;
  };
  const Case opening[] = {
      {"# penlark host checks", true}, {"  ###   Penlark host checks  ##  ", true},
      {"#penlark host checks", false}, {"#\tpenlark host checks", false},
      {"penlark host checks", false},  {"## penlark host checks extra", false},
  };
  for (const auto& c : opening) {
    EXPECT_EQ(extract(c.Heading + "\n- verify: x\n").size(), c.Opens ? 1u : 0u) << c.Heading;
  }

  const Case closing[] = {
      {"## Next", true}, {"# a #", true},
      {"###", false},  // hashes only: not a heading
      {"# #", false},  // empty title: not a heading
      {"#Next", false},  {"text with # inside", false},
  };
  for (const auto& c : closing) {
    const auto got = extract("## penlark host checks\n" + c.Heading + "\n- verify: x\n");
    EXPECT_EQ(got.size(), c.Opens ? 0u : 1u) << c.Heading;
  }
}

TEST(ContextTest, CarriesACopyOfTheChecks) {
  const base::Context root = base::Context::Background();
  EXPECT_TRUE(FromContext(root).empty());

  const std::vector<VerifyCheck> checks = {{"make test", "AGENTS.md", 3}};
  const base::Context ctx = WithChecks(root, checks);
  auto [child, cancel] = ctx.WithCancel();

  auto got = FromContext(child);
  EXPECT_EQ(got, checks);
  // Changing the returned vector must leave what ctx and its child carry untouched.
  got[0].Command = "rm -rf /";
  got.push_back({"extra", "x", 1});
  EXPECT_EQ(FromContext(ctx), checks);
  EXPECT_TRUE(FromContext(root).empty());
  cancel();
}

}  // namespace
}  // namespace penlark::instruction
