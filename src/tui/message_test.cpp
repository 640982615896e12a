/*
 * Checks three behaviours: the text a KeyMsg gives for each key and modifier, that a Msg can hold
 * a value of any type (move-only ones included), and that Batch and Sequence drop empty commands
 * and then collapse or flatten what is left.
 */
#include "tui/message.h"

#include <gtest/gtest.h>

#include "tui/cmd.h"

namespace penlark::tui {
namespace {

TEST(KeyMsgTest, Names) {
  struct Case {
    KeyMsg Key;
    std::string Name;
  };
  // Shift on a rune shows only through its case ("A"), while on a special key it is spelled out,
  // as in "shift+tab".
  const Case cases[] = {
      {RunesKey("a"), "a"},
      {RunesKey("A", ModShift), "A"},
      {RunesKey("é"), "é"},
      {RunesKey("x", ModAlt), "alt+x"},
      {SpecialKey(KeyType::Enter), "enter"},
      {SpecialKey(KeyType::Enter, ModAlt), "alt+enter"},
      {SpecialKey(KeyType::Enter, ModShift), "shift+enter"},
      {SpecialKey(KeyType::Tab, ModShift), "shift+tab"},
      {SpecialKey(KeyType::Space), "space"},
      {SpecialKey(KeyType::PgDown), "pgdown"},
      {SpecialKey(KeyType::F12), "f12"},
      {CharKey('a', ModCtrl), "ctrl+a"},
      {CharKey('v', ModCtrl | ModShift), "ctrl+shift+v"},
      {CharKey('c', ModMeta), "meta+c"},
      {CharKey('v', ModSuper), "super+v"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Key.String(), c.Name);
}

TEST(MsgTest, CarriesAnyTypeIncludingMoveOnly) {
  struct AppMsg {
    std::unique_ptr<int> V;
  };
  Msg m(AppMsg{std::make_unique<int>(7)});
  // Copying a Msg that holds a unique_ptr must compile and leave the value readable through the
  // copy.
  Msg copy = m;
  ASSERT_TRUE(copy.Is<AppMsg>());
  EXPECT_EQ(*copy.As<AppMsg>()->V, 7);
  EXPECT_EQ(copy.As<KeyMsg>(), nullptr);
  EXPECT_TRUE(Msg().Empty());
  EXPECT_TRUE(Msg(nullptr).Empty());
}

TEST(CmdTest, BatchFlattensAndCollapses) {
  EXPECT_FALSE(Batch({}));
  EXPECT_FALSE(Batch({Cmd(), nullptr}));
  Cmd one = Quit();
  Cmd b = Batch({Cmd(), one});
  EXPECT_EQ(b.node(), one.node());  // one command stays itself

  Cmd f = [](const base::Context&) -> Msg { return {}; };
  // The innermost batch collapses to f, and the middle one flattens into the outer one, leaving
  // three children: f, one and f.
  Cmd nested = Batch({f, Batch({one, Batch({f, Cmd()})})});
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested.node()->Kind, Cmd::CmdKind::Batch);
  EXPECT_EQ(nested.node()->Children.size(), 3u);
  for (const Cmd& c : nested.node()->Children) EXPECT_NE(c.node()->Kind, Cmd::CmdKind::Batch);

  // Sequence keeps the same rules as Batch for empty commands and for a single command.
  EXPECT_FALSE(Sequence({Cmd()}));
  EXPECT_EQ(Sequence({Cmd(), one}).node(), one.node());
  EXPECT_EQ(Sequence({one, f}).node()->Children.size(), 2u);
}

}  // namespace
}  // namespace penlark::tui
