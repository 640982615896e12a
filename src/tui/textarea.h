// A multi-line text area: editing by grapheme cluster, soft wrap by display width (wide
// characters included), a character limit, configurable newline keys, a prompt and line
// numbers, focused and blurred styles, and the terminal's real cursor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/cmd.h"
#include "tui/color.h"
#include "tui/keybinding.h"
#include "tui/message.h"
#include "tui/renderer.h"
#include "tui/style.h"

namespace penlark::tui {

struct TextAreaKeyMap {
  Binding CharacterForward{{"right", "ctrl+f"}};
  Binding CharacterBackward{{"left", "ctrl+b"}};
  Binding WordForward{{"alt+right", "ctrl+right", "alt+f"}};
  Binding WordBackward{{"alt+left", "ctrl+left", "alt+b"}};
  Binding LineNext{{"down", "ctrl+n"}};
  Binding LinePrevious{{"up", "ctrl+p"}};
  Binding LineStart{{"home", "ctrl+a"}};
  Binding LineEnd{{"end", "ctrl+e"}};
  Binding InputBegin{{"alt+<", "ctrl+home"}};
  Binding InputEnd{{"alt+>", "ctrl+end"}};
  Binding InsertNewline{{"enter"}};
  Binding DeleteCharacterBackward{{"backspace", "ctrl+h"}};
  Binding DeleteCharacterForward{{"delete", "ctrl+d"}};
  Binding DeleteWordBackward{{"alt+backspace", "ctrl+w"}};
  Binding DeleteWordForward{{"alt+delete", "alt+d"}};
  Binding DeleteAfterCursor{{"ctrl+k"}};
  Binding DeleteBeforeCursor{{"ctrl+u"}};
};

// The styles of one state (focused or blurred).
struct TextAreaStyle {
  Style Base;              // around the whole area
  Style Text;              // lines other than the cursor's
  Style CursorLine;        // the cursor's line
  Style LineNumber;        // numbers of lines other than the cursor's
  Style CursorLineNumber;  // the cursor line's number
  Style EndOfBuffer;       // the marker on rows below the text
  Style Placeholder;       // the placeholder shown while the area is empty
  Style Prompt;            // the prompt at the start of every row
};


// Where the cursor sits on its line once the line is soft-wrapped.
struct LineInfo {
  int RowOffset = 0;     // the visual row of the cursor within its line
  int Height = 1;        // visual rows of the line
  int ColumnOffset = 0;  // display column of the cursor within its row
  int StartColumn = 0;   // index (in grapheme clusters) of the row's first cluster in the line
  int Width = 0;         // display width of the row
};

class TextArea {
 public:
  TextArea();

  std::string Prompt = "┃ ";
  std::string Placeholder;
  bool ShowLineNumbers = true;
  std::string EndOfBufferCharacter = " ";
  // Most characters (code points, line breaks included) the value may hold; 0 = no limit.
  int CharLimit = 0;
  TextAreaKeyMap KeyMap;
  TextAreaStyle FocusedStyle;
  TextAreaStyle BlurredStyle;
  // How the application should show the terminal's cursor for this area.
  Color CursorColor;
  CursorShape CursorShapeSetting = CursorShape::Block;
  bool CursorBlink = true;

  // The whole width (prompt and line numbers included) and the height in rows.
  void SetWidth(int w);
  int Width() const { return width_; }
  void SetHeight(int h);
  int Height() const { return height_; }

  void Focus();
  void Blur();
  bool Focused() const { return focused_; }

  // The value replaces the content (cursor at the end); inserted text goes in at the cursor.
  // Both pass the text through the terminal sanitiser, turn "\r\n" and "\r" into "\n", and stop
  // at the character limit.
  void SetValue(std::string_view text);
  void InsertString(std::string_view text);
  std::string Value() const;
  // Empties the area and puts the cursor at the start.
  void Reset();

  // Characters in the value (code points, line breaks included).
  int Length() const;
  int LineCount() const { return static_cast<int>(lines_.size()); }
  // The cursor's line (0-based) and its position in the line (in grapheme clusters).
  int Line() const { return row_; }
  int Column() const { return col_; }
  // The cursor on the first visual row of the first line (nothing above it to move to).
  bool CursorOnFirstLine() const;
  // The cursor's visual row from the top of the whole value and its display column in that
  // row, soft wrap counted.
  int CursorRow() const;
  int CursorColumn() const;
  LineInfo GetLineInfo() const;
  // The cursor's cell within View() (x, y), or nullopt while blurred or scrolled out of view.
  std::optional<std::pair<int, int>> CursorPosition() const;

  void CursorStart();
  void CursorEnd();
  void CursorUp();
  void CursorDown();
  // Moves to a cluster index on the current line (clamped).
  void SetCursor(int col);

  // Edits on keys and pastes while focused.
  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  using Clusters = std::vector<std::string>;  // grapheme clusters

  int textWidth() const;
  int lineNumberWidth() const;
  std::vector<int> rowStarts(const Clusters& line) const;
  void visualPos(int& row_in_line, int& col_in_row, int& rows_in_line) const;
  void keepCursorVisible();
  void insertClusters(std::string_view text);
  void insertNewline();
  void deleteBackward();
  void deleteForward();
  void wordForward();
  void wordBackward();
  void deleteWordBackward();
  void deleteWordForward();
  void moveToVisualRow(int target_row, int column);
  const TextAreaStyle& activeStyle() const { return focused_ ? FocusedStyle : BlurredStyle; }

  std::vector<Clusters> lines_{Clusters{}};
  int row_ = 0;  // cursor line
  int col_ = 0;  // cursor cluster index in the line
  int width_ = 40, height_ = 6;
  int y_offset_ = 0;
  bool focused_ = false;
  int length_ = 0;
  // The display column vertical moves try to keep.
  int goal_column_ = -1;
};

}  // namespace penlark::tui
