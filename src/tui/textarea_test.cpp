/*
 * Drives the text area only through its public calls, with synthetic key and paste messages.
 * namedKey turns a name such as "alt+enter" into a key message, and feed sends each input to
 * Update as a key, a paste or typed text. chatInput fixes the prompt, line numbers, width and
 * newline keys, so expected values and cursor positions are exact. The table-driven cases cover
 * editing, the character limit, pastes, soft-wrapped cursor geometry, the rendered view with
 * scrolling and placeholder, and the choice between focused and blurred styles.
 */
#include "tui/textarea.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace penlark::tui {
namespace {

// Builds the key a terminal would report for a name such as "enter", "alt+enter" or "ctrl+j".
KeyMsg namedKey(const std::string& name) {
  // Names missing from this table become a character key built from the first byte of what is
  // left, so "ctrl+x" yields the character 'x' with ctrl set; this only suits ASCII names.
  static const std::map<std::string, KeyType> kTypes = {
      {"enter", KeyType::Enter}, {"backspace", KeyType::Backspace}, {"delete", KeyType::Delete},
      {"left", KeyType::Left},   {"right", KeyType::Right},         {"up", KeyType::Up},
      {"down", KeyType::Down},   {"home", KeyType::Home},           {"end", KeyType::End},
      {"tab", KeyType::Tab},     {"space", KeyType::Space},
  };
  uint8_t mods = ModNone;
  std::string rest = name;
  // The prefixes are tried once each, in the order ctrl, alt, shift, so "alt+ctrl+x" takes alt, is
  // left with "ctrl+x" and becomes the key 'c'; the round-trip check in feed catches such a
  // misparse.
  for (auto [prefix, mod] :
       {std::pair{"ctrl+", ModCtrl}, std::pair{"alt+", ModAlt}, std::pair{"shift+", ModShift}}) {
    if (rest.starts_with(prefix)) {
      mods |= mod;
      rest = rest.substr(std::string_view(prefix).size());
    }
  }
  if (auto it = kTypes.find(rest); it != kTypes.end()) return SpecialKey(it->second, mods);
  return CharKey(static_cast<char32_t>(rest[0]), mods);
}

// Feeds inputs: "<name>" is a named key, "[paste]text" a bracketed paste, anything else typed
// text arriving as one key.
void feed(TextArea& ta, const std::vector<std::string>& inputs) {
  for (const auto& in : inputs) {
    // The size test above 2 means "<" and "<>" are typed as text rather than read as key names.
    if (in.size() > 2 && in.front() == '<' && in.back() == '>') {
      KeyMsg k = namedKey(in.substr(1, in.size() - 2));
      // The built key must print back as its own name, so a name this parser cannot express fails
      // here instead of silently sending a different key; the ASSERT only returns from feed.
      ASSERT_EQ(k.String(), in.substr(1, in.size() - 2)) << "the key's own name";
      ta.Update(k);
    } else if (in.starts_with("[paste]")) {
      // Seven is the length of the "[paste]" marker.
      ta.Update(PasteMsg{in.substr(7)});
    } else {
      // A whole string such as "你好" arrives as one key message carrying several runes.
      ta.Update(RunesKey(in));
    }
  }
}

// A text area set up as a chat input box: no prompt, no line numbers, wide, newline on
// alt+enter, ctrl+j and shift+enter (enter is left to the application).
TextArea chatInput(int char_limit = 0) {
  TextArea ta;
  ta.Prompt = "";
  ta.ShowLineNumbers = false;
  ta.CharLimit = char_limit;
  // Replacing the keys drops plain "enter", which the "enter is not bound here" case relies on.
  ta.KeyMap.InsertNewline.SetKeys({"alt+enter", "ctrl+j", "shift+enter"});
  // With no prompt or line numbers, the whole width is text, so the table's short inputs never
  // wrap.
  ta.SetWidth(80);
  ta.SetHeight(5);
  ta.Focus();
  return ta;
}

TEST(TextArea, EditingTable) {
  struct Case {
    const char* Name;
    int Limit;
    std::vector<std::string> Inputs;
    std::string Value;
    int Line, Column;
  };
  // Three emoji joined by zero-width joiners form one grapheme cluster, so a single backspace must
  // remove all of it.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  // Worked limits: with limit 3, "a", a newline and "b" fill all 3 and "c" is dropped. The four
  // CJK characters are 12 bytes but count as 4. "e" plus a combining accent is 2 code points, and
  // with "a" that makes 3 against a limit of 2, so the whole cluster is refused. In the control
  // case, each caret pair is two clusters, giving column 16.
  const Case cases[] = {
      {"newline keys",
       0,
       {"ab", "<alt+enter>", "cd", "<ctrl+j>", "e", "<shift+enter>", "f"},
       "ab\ncd\ne\nf",
       3,
       1},
      {"enter is not bound here", 0, {"ab", "<enter>", "c"}, "abc", 0, 3},
      {"wide characters", 0, {"你好", "<backspace>", "世"}, "你世", 0, 2},
      {"cursor moves over wide characters", 0, {"a你b", "<left>", "<left>", "x"}, "ax你b", 0, 2},
      {"combining mark typed alone joins its base",
       0,
       {"e", "\u0301", "x", "<left>", "<backspace>"},
       "x",
       0,
       0},
      {"emoji sequence deleted whole", 0, {"a" + family, "<backspace>"}, "a", 0, 1},
      {"backspace at line start joins lines",
       0,
       {"ab", "<ctrl+j>", "cd", "<home>", "<backspace>"},
       "abcd",
       0,
       2},
      {"delete at line end joins lines",
       0,
       {"ab", "<ctrl+j>", "cd", "<up>", "<end>", "<delete>"},
       "abcd",
       0,
       2},
      {"delete word backward", 0, {"hello big world", "<ctrl+w>"}, "hello big ", 0, 10},
      {"delete word forward", 0, {"hello world", "<home>", "<alt+d>"}, " world", 0, 0},
      {"word movement", 0, {"one two three", "<alt+left>", "<alt+left>", "X"}, "one Xtwo three", 0, 5},
      {"delete to line end and start",
       0,
       {"abcdef", "<left>", "<left>", "<ctrl+k>", "<left>", "<ctrl+u>"},
       "d",
       0,
       0},
      {"vertical move keeps the column", 0, {"abcdef", "<ctrl+j>", "ab", "<up>", "X"}, "abXcdef\nab", 0, 3},
      {"right at line end goes to next line",
       0,
       {"ab", "<ctrl+j>", "cd", "<up>", "<end>", "<right>", "X"},
       "ab\nXcd",
       1,
       1},
      {"limit stops typing", 5, {"abcdefg"}, "abcde", 0, 5},
      {"limit counts line breaks", 3, {"a", "<ctrl+j>", "bc"}, "a\nb", 1, 1},
      {"newline key refused at the limit", 2, {"ab", "<ctrl+j>"}, "ab", 0, 2},
      {"limit counts characters, not bytes", 4, {"[paste]你好世界!!"}, "你好世界", 0, 4},
      {"room made by deleting is usable", 3, {"abc", "<backspace>", "xy"}, "abx", 0, 3},
      {"a cluster is never split by the limit", 2, {"a", "[paste]e\u0301"}, "a", 0, 1},
      {"paste line endings", 0, {"[paste]a\r\nb\rc"}, "a\nb\nc", 2, 1},
      {"paste in the middle keeps the tail", 0, {"ad", "<left>", "[paste]b\nc"}, "ab\ncd", 1, 1},
      {"pasted controls cannot reach the terminal",
       0,
       {"[paste]a\x1b]52;c;Zm9v\x07"
        "b"},
       "a^[]52;c;Zm9v^Gb",
       0,
       16},
      {"ctrl and alt letters insert nothing", 0, {"a", "<ctrl+x>", "<alt+x>"}, "a", 0, 1},
  };
  // Each case gets a fresh area, so no cursor or goal column carries over between cases.
  for (const auto& c : cases) {
    TextArea ta = chatInput(c.Limit);
    feed(ta, c.Inputs);
    EXPECT_EQ(ta.Value(), c.Value) << c.Name;
    EXPECT_EQ(ta.Line(), c.Line) << c.Name;
    EXPECT_EQ(ta.Column(), c.Column) << c.Name;
  }
}

TEST(TextArea, SetValueInsertAndReset) {
  // The limit of 6 cuts "hello world" to "hello ", trailing space included.
  TextArea ta = chatInput(6);
  ta.SetValue("hello world");
  EXPECT_EQ(ta.Value(), "hello ");
  EXPECT_EQ(ta.Length(), 6);
  ta.SetValue("ab\ncd");
  EXPECT_EQ(ta.LineCount(), 2);
  EXPECT_EQ(ta.Line(), 1);
  EXPECT_EQ(ta.Column(), 2);
  ta.SetCursor(0);
  ta.InsertString("x");
  EXPECT_EQ(ta.Value(), "ab\nxcd");
  ta.Reset();
  EXPECT_EQ(ta.Value(), "");
  EXPECT_EQ(ta.Length(), 0);
  // An emptied area still holds one empty line.
  EXPECT_EQ(ta.LineCount(), 1);
}

TEST(TextArea, BlurredAreaIgnoresKeys) {
  TextArea ta = chatInput();
  // While blurred, keys change nothing and no terminal cursor position is reported.
  ta.Blur();
  ta.Update(RunesKey("a"));
  EXPECT_EQ(ta.Value(), "");
  EXPECT_FALSE(ta.CursorPosition());
  ta.Focus();
  ta.Update(RunesKey("a"));
  EXPECT_EQ(ta.Value(), "a");
}

// The text column is exactly `width` wide: no prompt, no line numbers.
TextArea narrow(int width, int height = 10) {
  TextArea ta = chatInput();
  ta.SetWidth(width);
  ta.SetHeight(height);
  return ta;
}

TEST(TextArea, CursorRowAndColumnWithSoftWrappedWideCharacters) {
  struct Case {
    const char* Name;
    int Width;
    std::vector<std::string> Inputs;
    int Row, Column;  // visual, soft wrap counted
    bool FirstLine;
  };
  // Width 5 with "ab你好": a, b and 你 fill 4 columns and 好 would reach 6, so it opens row 1 and the
  // cursor ends at column 2. With "ab你好世", Up from the end expects column 2, to the left of 你.
  const Case cases[] = {
      {"fits on one row", 10, {"你好"}, 0, 4, true},
      {"wide char moves whole to the next row", 5, {"ab你好"}, 1, 2, false},
      {"full last row opens a row for the end", 4, {"你好世界"}, 2, 0, false},
      {"start of a wrapped line", 4, {"你好世界", "<home>"}, 0, 0, true},
      {"inside the second row", 4, {"你好世界", "<left>"}, 1, 2, false},
      {"rows of earlier lines counted", 4, {"abcdef", "<ctrl+j>", "你"}, 2, 2, false},
      {"up moves one visual row", 4, {"abcdefgh", "<up>"}, 1, 0, false},
      {"up again reaches the first row", 4, {"abcdefgh", "<left>", "<up>"}, 0, 3, true},
      {"down from a wide row", 5, {"ab你好世", "<home>", "<right>", "<right>", "<down>"}, 1, 2, false},
      {"up into a row keeps left of a wide char", 5, {"ab你好世", "<up>"}, 0, 2, true},
  };
  for (const auto& c : cases) {
    TextArea ta = narrow(c.Width);
    feed(ta, c.Inputs);
    EXPECT_EQ(ta.CursorRow(), c.Row) << c.Name;
    EXPECT_EQ(ta.CursorColumn(), c.Column) << c.Name;
    EXPECT_EQ(ta.CursorOnFirstLine(), c.FirstLine) << c.Name;
  }
  // After Left the cursor sits before 界, at cluster 3; the rows start at clusters 0 and 2, and an
  // empty third row holds the end position.
  TextArea ta = narrow(4);
  feed(ta, {"你好世界", "<left>"});
  LineInfo info = ta.GetLineInfo();
  EXPECT_EQ(info.Height, 3);
  EXPECT_EQ(info.RowOffset, 1);
  EXPECT_EQ(info.StartColumn, 2);
  EXPECT_EQ(info.Width, 4);
}

TEST(TextArea, ViewWithPromptLineNumbersAndScrolling) {
  TextArea ta;
  // Empty styles keep escape codes out of View, so the rows can be compared as plain text.
  ta.FocusedStyle = TextAreaStyle{};
  ta.BlurredStyle = TextAreaStyle{};
  ta.Prompt = "> ";
  ta.SetWidth(12);  // 2 prompt + 5 line number + 5 text
  ta.SetHeight(3);
  ta.Focus();
  ta.SetValue("ab\ncd");
  EXPECT_EQ(ta.View(),
            ">    1 ab   \n"
            ">    2 cd   \n"
            ">           ");
  // x is 9: 2 for the prompt, 5 for the line number and 2 for "cd".
  EXPECT_EQ(ta.CursorPosition(), std::make_pair(9, 1));

  // A wrapped row carries no number; the view follows the cursor down.
  ta.SetValue("ab\ncd\nefghijk");
  // "efghijk" wraps into "efghi" and "jk", so three lines need 4 rows; height 3 drops "ab" to keep
  // the cursor row visible.
  EXPECT_EQ(ta.View(),
            ">    2 cd   \n"
            ">    3 efghi\n"
            ">      jk   ");
  EXPECT_EQ(ta.CursorPosition(), std::make_pair(9, 2));
  feed(ta, {"<up>", "<up>", "<up>"});
  EXPECT_EQ(ta.Line(), 0);
  EXPECT_EQ(ta.CursorPosition(), std::make_pair(9, 0));
  EXPECT_TRUE(ta.View().starts_with(">    1 ab   \n"));

  ta.Reset();
  ta.Placeholder = "Type here";
  // The placeholder is cut to the 5-column text width and still carries line number 1.
  EXPECT_EQ(ta.View(),
            ">    1 Type \n"
            ">           \n"
            ">           ");
}

TEST(TextArea, FocusedAndBlurredStyles) {
  // A true-colour profile makes styles emit SGR escapes; bold is "\x1b[1m" and italic is
  // "\x1b[3m".
  SetColorProfile(Profile::TrueColor);
  TextArea ta = chatInput();
  ta.SetHeight(2);
  ta.FocusedStyle.CursorLine = Style().Bold();
  ta.BlurredStyle.CursorLine = Style().Italic();
  // SetValue leaves the cursor on "two", the second row, so only that row gets the CursorLine
  // style.
  ta.SetValue("one\ntwo");
  auto rows = [&] {
    std::string v = ta.View();
    // With height 2 the view has exactly one newline, splitting it into the two rows.
    return std::make_pair(v.substr(0, v.find('\n')), v.substr(v.find('\n') + 1));
  };
  auto [first, second] = rows();
  EXPECT_EQ(first.find("\x1b[1m"), std::string::npos) << "only the cursor's line is styled";
  EXPECT_NE(second.find("\x1b[1mtwo"), std::string::npos);
  ta.Blur();
  std::tie(first, second) = rows();
  EXPECT_NE(second.find("\x1b[3mtwo"), std::string::npos);
}

}  // namespace
}  // namespace penlark::tui
