#include "permission/shell_words.h"

#include <gtest/gtest.h>

namespace penlark::permission::internal {
namespace {

TEST(ShellWordsTest, FieldsSplitOnlyAtRealWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Fields("  git\tlog \u3000-n 3 "), (V{"git", "log", "-n", "3"}));
  // An overlong encoding of a space (C0 A0) is not white space: the shell sees one word.
  EXPECT_EQ(Fields("rm\xC0\xA0-rf x"), (V{"rm\xC0\xA0-rf", "x"}));
  EXPECT_EQ(TrimSpace("\xC0\xA0ls\xC0\xA0"), "\xC0\xA0ls\xC0\xA0");
  EXPECT_EQ(TrimSpace("\u00A0 ls \u2003"), "ls");
}

}  // namespace
}  // namespace penlark::permission::internal
