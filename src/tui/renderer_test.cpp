#include "tui/renderer.h"

#include <gtest/gtest.h>

#include "tests/support/headless_terminal.h"

namespace penlark::tui {
namespace {

using testsupport::HeadlessTerminal;

// A renderer drawing onto a headless terminal of the same size, with auto-wrap off as the
// program sets it.
struct Screen {
  Screen(int w, int h) : Term(w, h), R(w, h) { Term.Write("\x1b[?7l"); }
  std::string Draw(const Frame& f) {
    std::string bytes = R.Render(f);
    Term.Write(bytes);
    return bytes;
  }
  HeadlessTerminal Term;
  Renderer R;
};

// The screen text expected for a view (what a person sees: styling gone, trailing blanks
// trimmed).
std::string Plain(std::string_view view) {
  std::string out;
  bool esc = false;
  for (char c : view) {
    if (esc) {
      if (c >= 0x40 && c <= 0x7E && c != '[') esc = false;
      continue;
    }
    if (c == '\x1b') {
      esc = true;
      continue;
    }
    out += c;
  }
  return out;
}

TEST(RendererTest, ScreenAfterFramesEqualsLastView) {
  Screen s(40, 8);
  const std::string views[] = {
      "hello\nworld",
      "\x1b[1mbold\x1b[0m title\n\nthird line is here\nfour",
      "你好 wide\n\x1b[48;5;21mblue background\x1b[0m\nx",  // wide characters; a background ends
      "one",                                                // fewer lines: the rest is cleared
      "a\nb\nc\nd\ne\nf\ng\nh",
      "short\nb\nc",
      "0123456789012345678901234567890123456789\nfull row above keeps its last cell",
  };
  for (const std::string& v : views) {
    s.Draw(v);
    EXPECT_EQ(s.Term.Screen(), Plain(v)) << testing::PrintToString(v);
  }
  // An open background colour never fills the rest of a row.
  s.Draw("\x1b[41mred");
  EXPECT_EQ(s.Term.Attrs(0, 1).BgIndex, 1);
  EXPECT_EQ(s.Term.Attrs(0, 10).BgIndex, -1);
}

TEST(RendererTest, UnchangedFrameWritesNothing) {
  Screen s(20, 5);
  EXPECT_FALSE(s.Draw(Frame("a\nb", Cursor{1, 1})).empty());
  EXPECT_EQ(s.Draw(Frame("a\nb", Cursor{1, 1})), "");
  EXPECT_EQ(s.Draw(Frame("a\nb", Cursor{1, 1})), "");
  // The cursor alone moving is a change.
  EXPECT_NE(s.Draw(Frame("a\nb", Cursor{0, 0})), "");
}

TEST(RendererTest, OneLineChangeWritesOnlyThatLine) {
  Screen s(30, 6);
  s.Draw("line zero\nline one\nline two\nline three");
  std::string bytes = s.Draw("line zero\nline ONE\nline two\nline three");
  EXPECT_NE(bytes.find("line ONE"), std::string::npos);
  for (std::string_view other : {"zero", "two", "three"})
    EXPECT_EQ(bytes.find(other), std::string::npos) << other;
  EXPECT_EQ(bytes.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(bytes.rfind("\x1b[?2026h", 0), 0u);  // one synchronized frame
  EXPECT_TRUE(bytes.ends_with("\x1b[?2026l"));
  EXPECT_EQ(s.Term.Screen(), "line zero\nline ONE\nline two\nline three");
}

TEST(RendererTest, ResizeAndRepaintDrawEverythingAgain) {
  Screen s(30, 6);
  s.Draw("top\nmiddle\nbottom");
  // Another program scribbled over the screen; a repaint brings the view back.
  s.Term.Write("\x1b[2;1Hgarbage garbage\x1b[5;3Hmore");
  s.R.Repaint();
  std::string bytes = s.Draw("top\nmiddle\nbottom");
  EXPECT_NE(bytes.find("top"), std::string::npos);
  EXPECT_EQ(s.Term.Screen(), "top\nmiddle\nbottom");

  s.Term.Resize(12, 3);
  s.R.Resize(12, 3);
  s.Draw("a long line cut at the edge\nb\nc\nd");  // taller than the screen: the bottom stays
  EXPECT_EQ(s.Term.Screen(), "b\nc\nd");
  s.Term.Resize(20, 4);
  s.R.Resize(20, 4);
  s.Draw("a long line cut at the edge\nb");
  EXPECT_EQ(s.Term.Screen(), "a long line cut at t\nb");
}

TEST(RendererTest, CursorPlacedAndShownAsTheViewAsks) {
  Screen s(20, 5);
  s.Draw(Frame("> abc\nstatus", Cursor{5, 0}));
  EXPECT_TRUE(s.Term.CursorVisible());
  EXPECT_EQ(s.Term.CursorRow(), 0);
  EXPECT_EQ(s.Term.CursorCol(), 5);
  s.Draw(Frame("> abc\nstatus"));
  EXPECT_FALSE(s.Term.CursorVisible());
  // When the top of a tall view is dropped, the cursor moves up with the content.
  s.Draw(Frame("0\n1\n2\n3\n4\n5\n> x", Cursor{3, 6}));
  EXPECT_EQ(s.Term.CursorRow(), 4);
  EXPECT_EQ(s.Term.CursorCol(), 3);
}

TEST(RendererTest, CursorShapeAndColourSentWhenTheyChange) {
  Renderer r(20, 5);
  Cursor bar{1, 0, CursorShape::Bar, "#ff8800"};
  std::string first = r.Render(Frame("> a", bar));
  EXPECT_NE(first.find("\x1b[6 q"), std::string::npos);
  EXPECT_NE(first.find("\x1b]12;#ff8800\x07"), std::string::npos);
  bar.X = 2;
  std::string moved = r.Render(Frame("> ab", bar));  // same shape and colour: not sent again
  EXPECT_EQ(moved.find(" q"), std::string::npos);
  EXPECT_EQ(moved.find("\x1b]12;"), std::string::npos);
  std::string plain = r.Render(Frame("> ab", Cursor{2, 0}));
  EXPECT_NE(plain.find("\x1b[0 q"), std::string::npos);
  EXPECT_NE(plain.find("\x1b]112\x07"), std::string::npos);
  // After a repaint (an external program may have reset the terminal) they are sent again.
  r.Render(Frame("> ab", bar));
  r.Repaint();
  std::string again = r.Render(Frame("> ab", bar));
  EXPECT_NE(again.find("\x1b[6 q"), std::string::npos);
  EXPECT_NE(again.find("\x1b]12;#ff8800\x07"), std::string::npos);
}

TEST(FrameLimiterTest, CapsFramesPerSecond) {
  using namespace std::chrono;
  const steady_clock::time_point t0{seconds(100)};
  struct Case {
    steady_clock::duration SinceLast;
    int Fps;
    bool Due;
  };
  const Case cases[] = {
      {milliseconds(0), 60, false},  {milliseconds(16), 60, false}, {microseconds(16667), 60, true},
      {milliseconds(100), 60, true}, {milliseconds(99), 10, false}, {milliseconds(100), 10, true},
      {milliseconds(999), 0, false}, {milliseconds(1000), 0, true},  // fps below 1 counts as 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FrameDue(t0, t0 + c.SinceLast, c.Fps), c.Due)
        << duration_cast<microseconds>(c.SinceLast).count() << "us at " << c.Fps;
  }
  EXPECT_EQ(NextFrameAt(t0, 60) - t0, duration_cast<steady_clock::duration>(seconds(1)) / 60);
}

}  // namespace
}  // namespace penlark::tui
