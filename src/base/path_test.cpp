#include "base/path.h"

#include <gtest/gtest.h>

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


TEST(PathJoin, OneSlashBetween) {
  EXPECT_EQ(Join("/home/u", "notes.md"), "/home/u/notes.md");
  EXPECT_EQ(Join("/home/u/", "notes.md"), "/home/u/notes.md");
  EXPECT_EQ(Join("", "notes.md"), "/notes.md");
  EXPECT_EQ(Join("a/../b", "c"), "a/../b/c");  // not cleaned
}
}  // namespace
}  // namespace penlark::base::path
