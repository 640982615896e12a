/*
 * Checks the glob matcher against tables of pattern and name pairs, malformed patterns and path
 * tails, then expands patterns over a temporary tree. The tables fix the rules: characters are
 * UTF-8 characters, "*" and "?" never cross "/", "!" is no negation and an empty range matches
 * nothing. GlobExpandTest builds folders, files and a FIFO and compares whole result lists, so
 * both order and entry kind count.
 */
#include "searchcore/globmatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace penlark::searchcore {
namespace {

TEST(GlobMatchTest, Table) {
  struct Case {
    const char* Pattern;
    const char* Name;
    bool Want;
  };
  // The last case, many stars against a long run of "a" with no "b", checks that the cost stays at
  // pattern length times name length.
  const Case cases[] = {
      {"*.md", "a.md", true},
      {"*.md", ".md", true},  // no special rule for a leading dot
      {"*.md", "a.mdx", false},
      {"*.md", "d/a.md", false},
      {"*/*.go", "internal/x.go", true},
      {"*", "", true},
      {"a*b*c", "abxbc", true},
      {"a*b*c", "abxb", false},
      {"?", "é", true},  // one character, not one byte
      {"??", "é", false},
      {"a?c", "a/c", false},
      {"[abc]", "b", true},
      {"[^abc]", "b", false},
      {"[^abc]", "d", true},
      {"[!a]", "!", true},  // "!" is an ordinary member
      {"[a-cx-z]", "y", true},
      {"[a-c]", "d", false},
      {"[c-a]", "b", false},  // an empty range matches nothing
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[α-ω]", "λ", true},
      {"[^x]", "/", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\a", "a", true},
      {"**", "a/b", false},  // a second star does not cross "/"
      {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    auto got = GlobMatch(c.Pattern, c.Name);
    ASSERT_TRUE(got.has_value()) << c.Pattern;
    EXPECT_EQ(*got, c.Want) << c.Pattern << " vs " << c.Name;
  }
}

TEST(GlobMatchTest, MalformedPatterns) {
  // Each pattern breaks one rule: an unclosed or empty class, a "-" or "]" as a member or range
  // end, or a backslash with nothing after it.
  for (const char* p : {"[", "[]", "[^]", "[a", "[a-", "[a-]", "[-a]", "a\\", "[\\", "x[]y", "[z-]"}) {
    auto got = GlobMatch(p, "anything");
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_TRUE(got.error().Is(ErrBadPattern));
    EXPECT_EQ(got.error().Message(), "syntax error in pattern");
    // A malformed suffix gives no match instead of an error.
    EXPECT_FALSE(MatchGlobSuffix("a/b", p)) << p;
  }
  // The part after an early mismatch is checked too.
  EXPECT_FALSE(GlobMatch("b[", "a").has_value());
}

TEST(GlobMatchTest, SuffixMatchesTailsAndLastComponent) {
  struct Case {
    const char* Rel;
    const char* Suffix;
    bool Want;
  };
  const Case cases[] = {
      {"a/b/foo/x.md", "foo/*.md", true},
      {"a/b/foo/x.md", "b/*.md", false},
      {"a/b/x.md", "*.md", true},
      {"x.md", "*.md", true},
      {"a/b/x.md", "a/*.md", false},
      {"a/b/x.md", "a/*/x.md", true},
      {"x.md", "**/x.md", false},  // a second "**" is two plain stars: no empty directory level
      {"docs/a/x.md", "*/x.md", true},
      {"a/bc", "b?", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchGlobSuffix(c.Rel, c.Suffix), c.Want) << c.Rel << " vs " << c.Suffix;
}

class GlobExpandTest : public testsupport::TempDirTest {};

TEST_F(GlobExpandTest, LevelsInLexicalOrder) {
  namespace stdfs = std::filesystem;
  for (const char* d : {"src/b", "src/a", "src/.h", "doc"}) stdfs::create_directories(path(d));
  for (const char* f : {"src/b/z.go", "src/b/a.go", "src/a/m.go", "src/.h/h.go", "src/a/m.txt", "doc/x.go", "top.go"}) {
    write(f, "x");
  }
  // A FIFO matches "*.go" too, because expansion lists every kind of entry.
  ASSERT_EQ(::mkfifo(path("src/a/p.go").c_str(), 0600), 0);
  // Results are ordered by folder, then by name; "m.txt", "doc/x.go" and "top.go" stay out because
  // every level must match.
  auto got = GlobExpand(dir_ + "/src/*/*.go");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{dir_ + "/src/.h/h.go", dir_ + "/src/a/m.go", dir_ + "/src/a/p.go",
                                            dir_ + "/src/b/a.go", dir_ + "/src/b/z.go"}));
  got = GlobExpand(dir_ + "/s?c");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{dir_ + "/src"}));  // directories match too
  got = GlobExpand(dir_ + "/top.go");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{dir_ + "/top.go"}));
  got = GlobExpand(dir_ + "/none.go");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  // A missing parent folder gives an empty list, not an error.
  got = GlobExpand(dir_ + "/nodir/*.go");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  // The malformed last level fails although "nodir" is missing, because the whole pattern is
  // compiled first.
  EXPECT_FALSE(GlobExpand(dir_ + "/nodir/[").has_value());
  EXPECT_FALSE(GlobExpand("[").has_value());

  // Relative patterns stay relative.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // The working folder is restored before any assertion can end the test early.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  got = GlobExpand("*.go");
  EXPECT_EQ(::chdir(old), 0);
  ASSERT_TRUE(got.has_value());
  // Joining with "." is cleaned away, so the result is "top.go" and not "./top.go".
  EXPECT_EQ(*got, (std::vector<std::string>{"top.go"}));
}

}  // namespace
}  // namespace penlark::searchcore
