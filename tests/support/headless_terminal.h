// A headless terminal for tests: feeds bytes to a libvterm screen and reads the result back as
// text, so renderer and program tests can check what a person would see.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace penlark::testsupport {

class HeadlessTerminal {
 public:
  HeadlessTerminal(int cols, int rows);
  ~HeadlessTerminal();
  HeadlessTerminal(const HeadlessTerminal&) = delete;
  HeadlessTerminal& operator=(const HeadlessTerminal&) = delete;

  // Feeds output of the program under test to the terminal.
  void Write(std::string_view bytes);
  // Feeds rendered lines: each "\n" also returns the cursor to the first column, as a terminal
  // in cooked mode does (the raw screen only moves down).
  void WriteLines(std::string_view text);
  void Resize(int cols, int rows);

  int Cols() const { return cols_; }
  int Rows() const { return rows_; }

  // The text of one row, trailing blanks removed (wide characters appear once).
  std::string Line(int row) const;
  // Every row, trailing blanks removed.
  std::vector<std::string> Lines() const;
  // Lines() joined with "\n", trailing empty rows dropped.
  std::string Screen() const;

  struct CellAttrs {
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    bool Reverse = false;
    int FgIndex = -1;  // palette index, or -1 for default/RGB
    int FgRgb = -1;    // 0xRRGGBB for an RGB foreground, else -1
    int BgIndex = -1;
    int BgRgb = -1;
  };
  CellAttrs Attrs(int row, int col) const;

  int CursorRow() const;
  int CursorCol() const;
  bool CursorVisible() const { return cursor_visible_; }
  bool AltScreen() const { return alt_screen_; }
  int MouseMode() const { return mouse_mode_; }  // 0 none, 1 click, 2 drag, 3 move

  // Bytes the terminal sent back (answers to queries), taken and cleared.
  std::string TakeReplies();

 private:
  struct Impl;
  static int OnTermProp(int prop, void* val, void* user);
  std::unique_ptr<Impl> impl_;
  int cols_, rows_;
  bool cursor_visible_ = true;
  bool alt_screen_ = false;
  int mouse_mode_ = 0;
  std::string replies_;
};

}  // namespace penlark::testsupport
