#include "base/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace penlark::base::path {
namespace {

TEST(PathClean, Table) {
  struct Case {
    std::string In;
    std::string Want;
  };
  const std::vector<Case> cases = {
      // Already clean.
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {"/abc/def", "/abc/def"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      // Trailing and repeated slashes.
      {"abc/", "abc"},
      {"//", "/"},
      {"///abc//def//", "/abc/def"},
      // Dot elements.
      {"./", "."},
      {"/./", "/"},
      {"abc/./def", "abc/def"},
      {"./abc/.", "abc"},
      // Double dots.
      {"abc/def/..", "abc"},
      {"abc/..", "."},
      {"abc/../..", ".."},
      {"abc/../../def", "../def"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../abc", "/abc"},
      {"/abc/../..", "/"},
      {"../abc/..", ".."},
      {"a/../../b/../c", "../c"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      // Names that only look like dots.
      {"...", "..."},
      {"a/.../..", "a"},
      {".hidden/..x", ".hidden/..x"},
      {"a\\b/..", "."},  // a backslash is an ordinary byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.In), c.Want) << c.In;
    // A clean path is its own clean form.
    EXPECT_EQ(Clean(c.Want), c.Want) << c.Want;
  }
}

TEST(PathDirBase, SplitAtTheLastSlash) {
  struct Case {
    std::string In, Dir, Base;
  };
  const std::vector<Case> cases = {
      {"", ".", ""},
      {"file", ".", "file"},
      {"a/b", "a", "b"},
      {"/a", "/", "a"},
      {"/", "/", ""},
      {"a/b/", "a/b", ""},
      {"/x/y/.config.toml", "/x/y", ".config.toml"},
      {"a//b", "a/", "b"},  // not cleaned
      {"./f", ".", "f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirOf(c.In), c.Dir) << c.In;
    EXPECT_EQ(BaseOf(c.In), c.Base) << c.In;
  }
}

TEST(PathBelow, ByTextAlone) {
  struct Case {
    std::string P, Dir;
    std::optional<std::string> Want;
  };
  const std::vector<Case> cases = {
      {"/a/b/c", "/a", "b/c"},      {"/a", "/a", ""}, {"/ab", "/a", std::nullopt},
      {"/a", "/a/b", std::nullopt}, {"/x", "/", "x"}, {"/", "/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Below(c.P, c.Dir), c.Want) << c.P << " " << c.Dir;
}

// Containment by text: whole components only, both sides cleaned, "/" holding every absolute
// path, and a relative path on either side held by nothing.
TEST(PathWithin, Table) {
  struct Case {
    std::string Root, P;
    bool Want;
  };
  const std::vector<Case> cases = {
      {"/w", "/w", true},
      {"/w", "/w/a/b", true},
      {"/w", "/w/..draft", true},
      {"/w", "/wx/file", false},
      {"/w/proj", "/w/proj-evil/a", false},
      {"/w", "/", false},
      {"/", "/", true},
      {"/", "/anything", true},
      {"/w/", "/w/a", true},            // a trailing slash on the root
      {"/w", "/w/", true},              // and on the path
      {"/w", "/w/a/../../etc", false},  // cleaned before it is judged
      {"/w/a/..", "/w/b", true},
      {"//w", "/w/a", true},
      {"/w", "w/a", false},  // relative against absolute
      {"w", "w/a", false},
      {"", "/w", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Within(c.Root, c.P), c.Want) << c.Root << " " << c.P;
}

TEST(PathJoin, OneSlashBetween) {
  EXPECT_EQ(Join("/home/u", "notes.md"), "/home/u/notes.md");
  EXPECT_EQ(Join("/home/u/", "notes.md"), "/home/u/notes.md");
  EXPECT_EQ(Join("", "notes.md"), "/notes.md");
  EXPECT_EQ(Join("a/../b", "c"), "a/../b/c");  // not cleaned
}
}  // namespace
}  // namespace penlark::base::path
