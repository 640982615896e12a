/*
 * Tests the spinner by calling its tick callbacks directly instead of waiting on a timer, checking
 * frame advance, wrap-around, rejection of another spinner's ticks and of a replaced chain's
 * ticks, and styling.
 */
#include "tui/spinner.h"

#include <gtest/gtest.h>

namespace penlark::tui {
namespace {

// Runs a tick command's timer callback at once, yielding the message the program would deliver.
Msg fire(const Cmd& cmd) {
  EXPECT_TRUE(cmd);
  EXPECT_EQ(cmd.node()->Kind, Cmd::CmdKind::Tick);
  return cmd.node()->OnTick(std::chrono::system_clock::now());
}

TEST(Spinner, AdvancesOnItsOwnTicksAtItsRate) {
  Spinner s({"a", "b", "c"}, std::chrono::milliseconds(80));
  Spinner other({"x"}, std::chrono::milliseconds(80));
  EXPECT_EQ(s.View(), "a");
  Cmd tick = s.Tick();
  EXPECT_EQ(tick.node()->Delay, std::chrono::milliseconds(80));
  Msg m = fire(tick);
  EXPECT_FALSE(other.Update(m)) << "another spinner's tick";
  Cmd next = s.Update(m);
  EXPECT_EQ(s.View(), "b");
  s.Update(fire(next));
  // From b, the chained tick gives c, then the restarted chain's first tick wraps to a.
  s.Update(fire(s.Tick()));
  EXPECT_EQ(s.View(), "a") << "frames wrap around";
}

TEST(Spinner, RestartDropsTheOldChain) {
  Spinner s({"a", "b"}, std::chrono::milliseconds(100));
  Msg old = fire(s.Tick());
  Msg fresh = fire(s.Tick());
  // The old message carries tag 1 while the spinner now holds tag 2, so Update returns an empty
  // command and the frame stays.
  EXPECT_FALSE(s.Update(old));
  EXPECT_EQ(s.View(), "a");
  EXPECT_TRUE(s.Update(fresh));
  EXPECT_EQ(s.View(), "b");
}

TEST(Spinner, Styled) {
  SetColorProfile(Profile::TrueColor);
  Spinner s({"*"}, std::chrono::milliseconds(100));
  s.Style = Style().Foreground("#d97757");
  EXPECT_EQ(s.View(), "\x1b[38;2;217;119;87m*\x1b[0m");
}

}  // namespace
}  // namespace penlark::tui
