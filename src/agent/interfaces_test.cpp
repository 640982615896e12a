/*
 * Checks that the plain renderer empties white-space-only text and ends other text with exactly
 * one line feed. Also checks that stored call info is absent from a bare context but inherited by
 * contexts derived from it.
 */
#include "agent/interfaces.h"

#include <gtest/gtest.h>

namespace penlark::agent {
namespace {

TEST(PlainRendererTest, KeepsTheTextAndEndsItWithOneLineFeed) {
  struct Case {
    std::string In, Want;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {" \n\t\n", ""},
                                         {"# Chapter 1\n\nRain.", "# Chapter 1\n\nRain.\n"},
                                         {"Rain.\n\n\n", "Rain.\n"},
                                         {"  *indented*  ", "  *indented*  \n"}}) {
    EXPECT_EQ(PlainRenderer().Render(c.In), c.Want) << c.In;
  }
}

TEST(CallContextTest, PresentOnlyWhereStored) {
  auto bg = base::Context::Background();
  EXPECT_FALSE(CallContext(bg).has_value());
  auto ctx = WithCallContext(bg, CallInfo{.ParentID = "call_9", .Sink = event::Nop, .Asker = nullptr});
  // The lookup goes through a cancellable child that does not itself hold the value.
  auto [child, cancel] = ctx.WithCancel();
  auto got = CallContext(child);
  ASSERT_TRUE(got.has_value()) << "derived contexts inherit the value";
  EXPECT_EQ(got->ParentID, "call_9");
  EXPECT_EQ(got->Sink, event::Nop);
  EXPECT_EQ(got->Asker, nullptr);
  cancel();
}

}  // namespace
}  // namespace penlark::agent
