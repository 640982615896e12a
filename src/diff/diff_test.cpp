/*
 * Tests Build against fixed text pairs, the hunk merge rule, NUL detection, the edit distance cap
 * and the JSON round trip, then checks the unified text for real by applying it with GNU patch.
 * The patch test draws a random old text, usually mutates it into the new one, writes both the old
 * text and the diff into a fresh temporary directory and runs patch with no fuzz. forPatch adds a
 * no-newline marker to the diff only where patch needs it to anchor the hunk at the file's end.
 * Files are read and written in binary mode so line feeds and CRs survive unchanged.
 */
#include "diff/diff.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"

namespace penlark::diff {
namespace {

// Joins prefix+i+"\n" for i from `from` to `to` inclusive; numbered(1, 3) is
// "line1\nline2\nline3\n", and from > to gives an empty string.
std::string numbered(int from, int to, const std::string& prefix = "line") {
  std::string s;
  for (int i = from; i <= to; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

// Counts hunk headers: rfind(x, 0) == 0 is a prefix test, so only lines that begin with "@@ "
// count and the "---"/"+++" headers never do.
int countHunks(const std::string& d) {
  int n = 0;
  std::istringstream in(d);
  for (std::string line; std::getline(in, line);) n += line.rfind("@@ ", 0) == 0;
  return n;
}

// Expected result for one pair; the loop below prepends the "--- a/f.txt" and "+++ b/f.txt"
// headers to Diff before comparing.
struct UnifiedCase {
  const char* Name;
  std::string OldText, NewText;
  int Added, Removed;
  std::string Diff;  // without the two header lines
};

// Each case is built with kind "modify", even when the old text is empty, so the expected text
// shows that kind does not change the unified output.
TEST(Build, UnifiedText) {
  const std::vector<UnifiedCase> cases = {
      {"create two lines", "", "a\nb\n", 2, 0, "@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"delete everything", "a\nb\nc\n", "", 0, 3, "@@ -1,3 +0,0 @@\n-a\n-b\n-c\n"},
      {"one line changed", "old\n", "new\n", 1, 1, "@@ -1 +1 @@\n-old\n+new\n"},
      {"added last line lacks its line feed", "a\n", "a\nb", 1, 0,
       "@@ -1 +1,2 @@\n a\n+b\n\\ No newline at end of file\n"},
      {"unchanged last line without line feed is plain context", "a\nb\nc", "x\nb\nc", 1, 1,
       "@@ -1,3 +1,3 @@\n-a\n+x\n b\n c\n"},
      {"only the final line feed removed", "a\nb\n", "a\nb", 1, 1,
       "@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n"},
      {"only the final line feed added", "a", "a\n", 1, 1,
       "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
      {"final line feed change far from another change", "x\n1\n2\n3\n4\n5\n6\n7\nz",
       "y\n1\n2\n3\n4\n5\n6\n7\nz\n", 2, 2,
       "@@ -1,4 +1,4 @@\n-x\n+y\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n 6\n 7\n-z\n\\ No newline at end of "
       "file\n+z\n"},
      {"old last line context, new gains a line feed and a line", "a", "a\nb\n", 2, 1,
       "@@ -1 +1,2 @@\n-a\n\\ No newline at end of file\n+a\n+b\n"},
      {"old last line without line feed gains one and a line follows", "a\nb", "a\nb\nc", 2, 1,
       "@@ -1,2 +1,3 @@\n a\n-b\n\\ No newline at end of file\n+b\n+c\n\\ No newline at end of file\n"},
      {"line ending change marks every line", "a\nb\n", "a\r\nb\r\n", 2, 2,
       "@@ -1,2 +1,2 @@\n-a\n-b\n+a\r\n+b\r\n"},
      {"empty text to a lone line feed", "", "\n", 1, 0, "@@ -0,0 +1 @@\n+\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    Change c = Build("f.txt", tc.OldText, tc.NewText, "modify");
    EXPECT_EQ(c.Added, tc.Added);
    EXPECT_EQ(c.Removed, tc.Removed);
    EXPECT_FALSE(c.Binary);
    EXPECT_EQ(c.Diff, "--- a/f.txt\n+++ b/f.txt\n" + tc.Diff);
  }
}

// Equal texts give zero counts and an empty Diff, and path, kind and both texts come back exactly
// as passed.
TEST(Build, CopiesArgumentsAndEqualTextsGiveNoDiff) {
  Change c = Build("dir/a.md", "same\n", "same\n", "create");
  EXPECT_EQ(c, (Change{"dir/a.md", "create", "same\n", "same\n", 0, 0, "", false}));
}

// The changed first and last lines have `gap` unchanged lines between them. With 6, the 3 lines of
// context after one change and the 3 before the other cover the gap, so there is one hunk; with 7,
// one line is left uncovered and there are two.
TEST(Build, HunksMergeWithinTwiceTheContext) {
  for (int gap : {6, 7}) {
    SCOPED_TRACE(gap);
    std::string old_text = "first\n" + numbered(1, gap) + "last\n";
    std::string new_text = "FIRST\n" + numbered(1, gap) + "LAST\n";
    Change c = Build("f", old_text, new_text, "modify");
    EXPECT_EQ(countHunks(c.Diff), gap == 6 ? 1 : 2) << c.Diff;
    EXPECT_EQ(c.Added, 2);
    EXPECT_EQ(c.Removed, 2);
  }
}

// A NUL in either text makes the change binary: no diff and zero counts, but both texts are still
// stored.
TEST(Build, NulByteMeansBinary) {
  for (auto [o, n] : std::vector<std::pair<std::string, std::string>>{{std::string("a\0b", 3), "x\n"},
                                                                      {"x\n", std::string("\0", 1)}}) {
    Change c = Build("f", o, n, "modify");
    EXPECT_TRUE(c.Binary);
    EXPECT_EQ(c.Diff, "");
    EXPECT_EQ(c.Added, 0);
    EXPECT_EQ(c.Removed, 0);
    EXPECT_EQ(c.OldText, o);
    EXPECT_EQ(c.NewText, n);
  }
}

// Creating 2000 lines is an edit distance of exactly kMaxEditDistance and is still rendered as one
// hunk; 2001 gives only the size note with the counts.
TEST(Build, EditDistanceCap) {
  Change at_cap = Build("f", "", numbered(1, 2000), "create");
  EXPECT_EQ(at_cap.Added, 2000);
  EXPECT_EQ(countHunks(at_cap.Diff), 1);

  Change over = Build("f", "", numbered(1, 2001), "create");
  EXPECT_EQ(over.Added, 2001);
  EXPECT_EQ(over.Removed, 0);
  EXPECT_EQ(over.Diff, "(diff omitted: change too large to render \u2014 +2001 / -0 lines)");

  // No line in common; a block that moves is neither added nor removed in the count.
  std::string old_text = numbered(1, 3000, "a") + numbered(1, 50, "m");
  std::string new_text = numbered(1, 50, "m") + numbered(1, 3000, "b");
  // The only common lines are the 50 "m" lines, so the edit distance is 6000 and the text is
  // omitted, but the counts still leave the moved block out: 3000 and 3000.
  Change disjoint = Build("f", old_text, new_text, "modify");
  EXPECT_EQ(disjoint.Added, 3000);
  EXPECT_EQ(disjoint.Removed, 3000);
  EXPECT_EQ(disjoint.Diff, "(diff omitted: change too large to render \u2014 +3000 / -3000 lines)");

  // The final line feed is a change in the count too.
  std::string no_eol = old_text.substr(0, old_text.size() - 1);
  // Dropping the old text's final line feed makes its last line "m50" differ from the new text's
  // "m50\n", so one more line is removed and one more added.
  Change eol = Build("f", no_eol, new_text, "modify");
  EXPECT_EQ(eol.Added, 3001);
  EXPECT_EQ(eol.Removed, 3001);
}

TEST(Change, JSONKeysRoundTrip) {
  Change c = Build("a.txt", "x\n", "y\n", "modify");
  base::json::Value v = ToJSON(c);
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  // The keys must appear in this order, and must match the list in diff.h.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "kind", "old_text", "new_text", "added", "removed",
                                            "diff", "binary"}));
  auto back = FromJSON(v);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
  // A string where a number is expected makes FromJSON fail instead of giving a zero.
  EXPECT_FALSE(FromJSON(base::json::Value{{"added", "two"}}).has_value());
}

// The unified text, applied with GNU patch to the old text, gives back the new text.
class PatchRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place and returns null on failure; the ASSERT then stops the
    // test before dir_ is set.
    char tmpl[] = "/tmp/penlark-diff-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void write(const std::filesystem::path& p, const std::string& s) {
    // Binary mode keeps "\r\n" and a missing final line feed byte for byte.
    std::ofstream(p, std::ios::binary) << s;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

// 0 to 12 lines from the pool; the blank entry makes empty lines, and "a" appears twice so
// duplicate lines are common. Half the time the final line feed is dropped.
std::string randomText(std::mt19937& rng) {
  static const char* pool[] = {"a", "b", "c", "d", "", "e f", "a"};
  std::string s;
  int n = std::uniform_int_distribution<int>(0, 12)(rng);
  for (int i = 0; i < n; ++i) {
    s += pool[std::uniform_int_distribution<int>(0, 6)(rng)];
    s += '\n';
  }
  if (!s.empty() && rng() % 2 == 0) s.pop_back();
  return s;
}

std::string mutate(std::string text, std::mt19937& rng) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // An empty text counts as ending in a line feed, so a mutation that only adds lines keeps the
  // line feed unless the flip at the end changes it.
  bool eol = text.empty() || text.back() == '\n';
  int edits = std::uniform_int_distribution<int>(0, 4)(rng);
  for (int i = 0; i < edits; ++i) {
    int pos =
        lines.empty() ? 0 : std::uniform_int_distribution<int>(0, static_cast<int>(lines.size()) - 1)(rng);
    switch (rng() % 3) {
      case 0:
        lines.insert(lines.begin() + pos, "new" + std::to_string(rng() % 3));
        break;
      case 1:
        if (!lines.empty()) lines.erase(lines.begin() + pos);
        break;
      default:
        if (!lines.empty()) lines[pos] = "chg";
    }
  }
  // One time in four the final line feed flips, so a change in the line ending alone is also
  // covered.
  if (rng() % 4 == 0) eol = !eol;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  // An empty result stays empty whatever eol says.
  if (!eol && !out.empty()) out.pop_back();
  return out;
}

// Where both texts lack the final line feed and their unchanged last line ends the diff, it is
// an unmarked context line. patch needs the marker after it to match the old file's end exactly
// (fuzz would let it drop context and apply the hunk elsewhere), so the copy handed to patch
// gets it.
std::string forPatch(const std::string& diff, const std::string& old_text, const std::string& new_text) {
  auto lacks_eol = [](const std::string& s) { return !s.empty() && s.back() != '\n'; };
  if (!lacks_eol(old_text) || !lacks_eol(new_text)) return diff;
  // Searching from size() - 2 skips the diff's own final line feed, so this is the first byte of
  // its last line.
  const size_t last_line_start = diff.rfind('\n', diff.size() - 2) + 1;
  // If old has no line feed at all, rfind gives npos, npos + 1 is 0, and the whole text is its
  // last line.
  const std::string last_old = old_text.substr(old_text.rfind('\n') + 1);
  if (diff.compare(last_line_start, std::string::npos, " " + last_old + "\n") != 0) return diff;
  // The hunk must reach the old text's last line (and not merely hold a line with its bytes).
  const size_t header = diff.rfind("\n@@ -") + 5;
  // count defaults to 1 because a one-line range is written without ",count"; for "@@ -6 +6 @@"
  // sscanf returns 1 and count stays 1.
  int start = 0, count = 1;
  if (std::sscanf(diff.c_str() + header, "%d,%d", &start, &count) < 1) return diff;
  // The last line has no line feed, so lines = line feeds + 1; "a\nb" has 2.
  const int old_lines = static_cast<int>(std::count(old_text.begin(), old_text.end(), '\n')) + 1;
  if (start + count - 1 != old_lines) return diff;
  return diff + "\\ No newline at end of file\n";
}

TEST_F(PatchRoundTrip, RandomPairs) {
  // A fixed seed makes every run test the same 300 pairs.
  std::mt19937 rng(20261213);
  int patched = 0;
  for (int iter = 0; iter < 300; ++iter) {
    std::string old_text = randomText(rng);
    // One pair in five uses an unrelated text, so large and disjoint changes are also covered.
    std::string new_text = rng() % 5 == 0 ? randomText(rng) : mutate(old_text, rng);
    Change c = Build("f.txt", old_text, new_text, "modify");
    if (old_text == new_text) {
      EXPECT_EQ(c.Diff, "");
      continue;
    }
    SCOPED_TRACE(::testing::Message() << "old=" << ::testing::PrintToString(old_text)
                                      << " new=" << ::testing::PrintToString(new_text) << "\n"
                                      << c.Diff);
    ASSERT_FALSE(c.Diff.empty());
    write(dir_ / "old", old_text);
    // Removing the previous output keeps a patch run that writes nothing from passing with the
    // last iteration's file.
    std::filesystem::remove(dir_ / "out");
    write(dir_ / "p.diff", forPatch(c.Diff, old_text, new_text));
    // --batch stops patch from asking questions, -F0 allows no fuzz so the context must match
    // exactly, and -o writes the result to out and leaves old unchanged.
    std::string cmd = "patch --quiet --batch -F0 -o '" + (dir_ / "out").string() + "' '" +
                      (dir_ / "old").string() + "' < '" + (dir_ / "p.diff").string() + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(read(dir_ / "out"), new_text);
    ++patched;
  }
  // Most iterations must actually reach patch; equal pairs are skipped, so this keeps the test
  // from passing on them alone.
  EXPECT_GT(patched, 200);
}

}  // namespace
}  // namespace penlark::diff
