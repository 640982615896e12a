/*
 * Checks that bindings match keys by String() name, respect the enabled flag, and lose keys and
 * help on Unbind.
 */
#include "tui/keybinding.h"

#include <gtest/gtest.h>

namespace penlark::tui {
namespace {

TEST(Binding, MatchesByKeyName) {
  Binding newline({"alt+enter", "ctrl+j", "shift+enter"}, {"alt+enter", "new line"});
  Binding quit({"ctrl+c"});
  EXPECT_TRUE(newline.Matches(SpecialKey(KeyType::Enter, ModAlt)));
  EXPECT_TRUE(newline.Matches(CharKey('j', ModCtrl)));
  EXPECT_TRUE(newline.Matches(SpecialKey(KeyType::Enter, ModShift)));
  // Plain enter has no prefix, so its name "enter" is not among the bound names.
  EXPECT_FALSE(newline.Matches(SpecialKey(KeyType::Enter)));
  EXPECT_FALSE(newline.Matches(RunesKey("j")));
  EXPECT_TRUE(Matches(CharKey('c', ModCtrl), newline, quit));
  EXPECT_EQ(newline.Help().Desc, "new line");

  newline.SetEnabled(false);
  EXPECT_FALSE(newline.Enabled());
  EXPECT_FALSE(newline.Matches(CharKey('j', ModCtrl)));
  newline.SetEnabled(true);
  newline.Unbind();
  // Unbind empties the keys, so Enabled stays false although the flag was set back to true.
  EXPECT_FALSE(newline.Enabled());
  EXPECT_TRUE(newline.Help().Key.empty());
}

}  // namespace
}  // namespace penlark::tui
