/*
 * Tests the Viewport's scroll limits, mouse wheel handling, how the visible window is cut and
 * padded, escape filtering of outside content against verbatim trusted content, and the form that
 * borrows the caller's lines. The offset test drives one viewport through a table of steps in
 * order, so each expected offset depends on the state the steps before it left.
 */
#include "tui/viewport.h"

#include <gtest/gtest.h>

#include <string>

namespace penlark::tui {
namespace {

// Builds n lines "0" to "n-1" joined by newlines with no trailing newline, so numbered(10) is ten
// lines; n of 0 gives an empty string.
std::string numbered(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += "\n";
    s += std::to_string(i);
  }
  return s;
}

TEST(Viewport, Offsets) {
  Viewport vp(10, 4);
  vp.SetTrustedContent(numbered(10));
  // Ten lines in a four-row window: the largest offset is 10 - 4 = 6.
  EXPECT_EQ(vp.MaxYOffset(), 6);
  EXPECT_TRUE(vp.AtTop());
  EXPECT_FALSE(vp.AtBottom());

  struct Step {
    const char* Name;
    void (*Op)(Viewport&);
    int Offset;
  };
  // Traced in order: bottom 6, up two 4, a page up of four rows clamps to 0, a page down 4,
  // SetHeight(8) lowers the maximum to 10 - 8 = 2, and three lines in eight rows allow only 0.
  const Step steps[] = {
      {"go to bottom", [](Viewport& v) { v.GotoBottom(); }, 6},
      {"scroll up 2", [](Viewport& v) { v.ScrollUp(2); }, 4},
      {"page up stops at the top", [](Viewport& v) { v.PageUp(); }, 0},
      {"page down", [](Viewport& v) { v.PageDown(); }, 4},
      {"scroll down stops at the bottom", [](Viewport& v) { v.ScrollDown(100); }, 6},
      {"negative offset clamped", [](Viewport& v) { v.SetYOffset(-5); }, 0},
      {"offset past the end clamped", [](Viewport& v) { v.SetYOffset(50); }, 6},
      {"taller window lowers the maximum", [](Viewport& v) { v.SetHeight(8); }, 2},
      {"shrunk content keeps the offset in range", [](Viewport& v) { v.SetTrustedContent(numbered(3)); }, 0},
  };
  for (const auto& s : steps) {
    s.Op(vp);
    EXPECT_EQ(vp.YOffset(), s.Offset) << s.Name;
  }
  // Three lines fit inside eight rows, so offset 0 is both the top and the bottom.
  EXPECT_TRUE(vp.AtBottom());
  EXPECT_TRUE(vp.AtTop());
}

TEST(Viewport, MouseWheel) {
  Viewport vp(10, 2);
  vp.SetTrustedContent(numbered(20));
  vp.Update(MouseMsg{0, 0, MouseButton::WheelDown, MouseAction::Press, ModNone});
  // One wheel notch moves three lines here, so two notches up from 3 clamp at 0.
  EXPECT_EQ(vp.YOffset(), 3);
  vp.Update(MouseMsg{0, 0, MouseButton::WheelUp, MouseAction::Press, ModNone});
  vp.Update(MouseMsg{0, 0, MouseButton::WheelUp, MouseAction::Press, ModNone});
  EXPECT_EQ(vp.YOffset(), 0);
  // A left click and the "j" key must leave the offset alone.
  vp.Update(MouseMsg{0, 0, MouseButton::Left, MouseAction::Press, ModNone});
  vp.Update(RunesKey("j"));
  EXPECT_EQ(vp.YOffset(), 0);
  // With the wheel turned off, wheel events no longer scroll.
  vp.MouseWheelEnabled = false;
  vp.Update(MouseMsg{0, 0, MouseButton::WheelDown, MouseAction::Press, ModNone});
  EXPECT_EQ(vp.YOffset(), 0);
}

TEST(Viewport, ViewIsCutAndPadded) {
  Viewport vp(4, 3);
  vp.SetTrustedContent("abcdef\n你好世");
  // Rows are cut to four columns: "abcdef" keeps "abcd", and the double-width characters fit only
  // two. The third row, past the content, is four spaces.
  EXPECT_EQ(vp.View(), "abcd\n你好\n    ");
}

TEST(Viewport, OutsideContentIsSanitizedAppContentIsNot) {
  Viewport vp(0, 3);
  vp.SetContent(
      "line\r\n\x1b]52;c;Zm9v\x07"
      "x\n\x1b[2Jy");
  // The CRLF ends the first line like a plain newline, and the OSC sequence is removed whole.
  ASSERT_EQ(vp.Lines().size(), 3u);
  EXPECT_EQ(vp.Lines()[0], "line");
  for (const auto& l : vp.Lines()) EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
  // A surviving CSI sequence shows its ESC as the two characters "^[".
  EXPECT_EQ(vp.Lines()[2], "^[[2Jy");

  // Trusted content keeps its escape sequences byte for byte.
  vp.SetTrustedContent("\x1b[1mbold\x1b[0m");
  EXPECT_EQ(vp.Lines()[0], "\x1b[1mbold\x1b[0m");
}

// The lines form shows the caller's lines without copying them; a later owned content replaces
// them, and a copy of an owning viewport shows its own lines, not the source's.
TEST(Viewport, LinesFormShowsTheCallersLines) {
  std::vector<std::string> lines{"a", "b", "c", "d"};
  Viewport vp(1, 2);
  vp.SetLines(lines);
  EXPECT_EQ(vp.TotalLineCount(), 4);
  vp.GotoBottom();
  EXPECT_EQ(vp.View(), "c\nd");
  // Equal data pointers show the viewport reads the caller's vector itself.
  EXPECT_EQ(vp.Lines().data(), lines.data());
  lines.push_back("e");
  // After the vector grows, calling SetLines again gives five lines in two rows, so the maximum is
  // 5 - 2 = 3.
  vp.SetLines(lines);
  EXPECT_EQ(vp.MaxYOffset(), 3);
  vp.SetTrustedContent("x\ny");
  EXPECT_EQ(vp.View(), "x\ny");
  // After SetTrustedContent the viewport owns its lines, so the copy keeps "x\ny" when the source
  // changes later.
  Viewport copy = vp;
  vp.SetTrustedContent("z");
  EXPECT_EQ(copy.View(), "x\ny");
}

}  // namespace
}  // namespace penlark::tui
