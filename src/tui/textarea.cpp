/*
 * A multi-line text editor. Text lives in lines_, each a vector of grapheme clusters; the cursor
 * is row_ (line index) and col_ (cluster index). Soft wrapping is not stored: rowStarts computes
 * it from textWidth whenever visualPos, CursorRow, moveToVisualRow, keepCursorVisible or View
 * needs visual rows. length_ counts code points plus one per line break and is checked against
 * CharLimit on insertion. Update maps a paste or key to an edit or move, clears goal_column_
 * unless the move was vertical, then scrolls through keepCursorVisible.
 */
#include "tui/textarea.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "base/term.h"
#include "tui/text.h"

namespace penlark::tui {
namespace {

// A tab is stored as one "\t" cluster; cols counts it as four columns and View draws it as four
// spaces.
constexpr int kTabWidth = 4;

// Display columns of a cluster in the area: a tab takes four.
int cols(const std::string& c) { return c == "\t" ? kTabWidth : ClusterWidth(c); }

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx). "e" plus U+0301 counts 2, so a
// combining mark costs one against CharLimit.
int codepoints(std::string_view s) {
  int n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Word motions and word deletion treat only space and tab as separators.
bool isSpace(const std::string& c) { return c == " " || c == "\t"; }

// Pads on the right so a row fills the text column; a longer string is left as is.
std::string padTo(std::string s, int width) {
  int w = StringWidth(s);
  if (w < width) s.append(static_cast<size_t>(width - w), ' ');
  return s;
}

}  // namespace

// The blurred style starts as a copy of the focused one, so both begin with faint placeholder,
// line numbers and end-of-buffer rows.
TextArea::TextArea() {
  Style faint = Style().Faint();
  FocusedStyle.Placeholder = faint;
  FocusedStyle.LineNumber = faint;
  FocusedStyle.EndOfBuffer = faint;
  BlurredStyle = FocusedStyle;
}

void TextArea::SetWidth(int w) {
  // At least 1, so textWidth stays positive. A new width re-wraps lines, so the scroll offset is
  // checked again.
  width_ = std::max(w, 1);
  keepCursorVisible();
}

void TextArea::SetHeight(int h) {
  height_ = std::max(h, 1);
  keepCursorVisible();
}

// While blurred, Update ignores all input and CursorPosition reports no cursor.
void TextArea::Focus() { focused_ = true; }
void TextArea::Blur() { focused_ = false; }

// At least three digits plus a space on each side: 5 lines give 5 columns, 1234 lines give 6.
int TextArea::lineNumberWidth() const {
  if (!ShowLineNumbers) return 0;
  int digits = static_cast<int>(std::to_string(lines_.size()).size());
  return std::max(3, digits) + 2;  // a space on either side
}

int TextArea::textWidth() const {
  const Style& base = activeStyle().Base;
  // Never below 1, so rowStarts always moves forward even when the prompt and frame take the whole
  // width.
  return std::max(1, width_ - StringWidth(Prompt) - lineNumberWidth() - base.GetHorizontalFrameSize());
}

// Greedy: a row breaks before a cluster that would overflow a non-empty row, so a cluster wider
// than the text width sits alone. At text width 4, "abcdef" gives {0, 4}, "abcd" gives {0, 4} with
// an empty last row for the cursor, and an empty line gives {0}.
std::vector<int> TextArea::rowStarts(const Clusters& line) const {
  const int tw = textWidth();
  std::vector<int> starts{0};
  int w = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    int cw = cols(line[i]);
    if (w > 0 && w + cw > tw) {
      starts.push_back(static_cast<int>(i));
      w = 0;
    }
    w += cw;
  }
  // A full last row leaves no room for the cursor after it: the end position opens a row.
  if (!line.empty() && w >= tw) starts.push_back(static_cast<int>(line.size()));
  return starts;
}

// The cursor's row is the last start at or before col_. For "abcd" at width 4 with col_ 4, that is
// row 1, column 0; with col_ 3 it is row 0, column 3.
void TextArea::visualPos(int& row_in_line, int& col_in_row, int& rows_in_line) const {
  const Clusters& line = lines_[static_cast<size_t>(row_)];
  auto starts = rowStarts(line);
  rows_in_line = static_cast<int>(starts.size());
  int k = 0;
  while (k + 1 < rows_in_line && starts[static_cast<size_t>(k + 1)] <= col_) ++k;
  row_in_line = k;
  col_in_row = 0;
  for (int i = starts[static_cast<size_t>(k)]; i < col_; ++i)
    col_in_row += cols(line[static_cast<size_t>(i)]);
}

// Walks every earlier line and wraps it again, so the cost grows with the text before the cursor.
int TextArea::CursorRow() const {
  int row = 0;
  for (int i = 0; i < row_; ++i) row += static_cast<int>(rowStarts(lines_[static_cast<size_t>(i)]).size());
  int k, c, n;
  visualPos(k, c, n);
  return row + k;
}

int TextArea::CursorColumn() const {
  int k, c, n;
  visualPos(k, c, n);
  return c;
}

// StartColumn is a cluster index into the line; ColumnOffset and Width are display columns of the
// cursor's visual row.
LineInfo TextArea::GetLineInfo() const {
  LineInfo info;
  int k, c, n;
  visualPos(k, c, n);
  const Clusters& line = lines_[static_cast<size_t>(row_)];
  auto starts = rowStarts(line);
  info.RowOffset = k;
  info.Height = n;
  info.ColumnOffset = c;
  info.StartColumn = starts[static_cast<size_t>(k)];
  int end = k + 1 < n ? starts[static_cast<size_t>(k + 1)] : static_cast<int>(line.size());
  for (int i = info.StartColumn; i < end; ++i) info.Width += cols(line[static_cast<size_t>(i)]);
  return info;
}

// True only on the first visual row of the first line.
bool TextArea::CursorOnFirstLine() const {
  if (row_ != 0) return false;
  int k, c, n;
  visualPos(k, c, n);
  return k == 0;
}

// x and y are measured from the area's top-left corner, past the left padding, left border, prompt
// and line numbers. A cursor scrolled out of view gives no position.
std::optional<std::pair<int, int>> TextArea::CursorPosition() const {
  if (!focused_) return std::nullopt;
  int y = CursorRow() - y_offset_;
  if (y < 0 || y >= height_) return std::nullopt;
  const Style& base = activeStyle().Base;
  int x = base.GetPaddingLeft() + (base.GetBorderLeft() ? 1 : 0) + StringWidth(Prompt) + lineNumberWidth() +
          CursorColumn();
  return std::make_pair(x, y + (base.GetBorderTop() ? 1 : 0));
}

// Scrolls just enough to show the cursor row, then clamps so the view never runs past the last
// row: with 10 rows and height 4 the offset stays at most 6, and text shorter than the height
// keeps it at 0.
void TextArea::keepCursorVisible() {
  int total = 0;
  for (const auto& l : lines_) total += static_cast<int>(rowStarts(l).size());
  int r = CursorRow();
  if (r < y_offset_) y_offset_ = r;
  if (r >= y_offset_ + height_) y_offset_ = r - height_ + 1;
  y_offset_ = std::clamp(y_offset_, 0, std::max(0, total - height_));
}

// Code points plus one per line break, the same measure CharLimit limits.
int TextArea::Length() const { return length_; }

// Line breaks come back as "\n" whatever was typed, since CR and CRLF were converted on insertion.
std::string TextArea::Value() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out.push_back('\n');
    for (const auto& c : lines_[i]) out += c;
  }
  return out;
}

void TextArea::Reset() {
  // lines_ always holds at least one line, because every method reads lines_[row_].
  lines_.assign(1, Clusters{});
  row_ = col_ = 0;
  length_ = 0;
  y_offset_ = 0;
  goal_column_ = -1;
}

void TextArea::SetValue(std::string_view text) {
  Reset();
  InsertString(text);
}

// An insertion ends any remembered vertical column.
void TextArea::InsertString(std::string_view text) {
  insertClusters(text);
  goal_column_ = -1;
  keepCursorVisible();
}

void TextArea::insertClusters(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  // CRLF becomes one "\n" and a lone CR becomes "\n", so each break costs 1 against the limit.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') continue;
      text.push_back('\n');
    } else {
      text.push_back(raw[i]);
    }
  }
  // Typed and pasted text comes from outside: it must never reach the terminal as controls.
  const std::string safe = base::SanitizeTerminal(text);
  std::vector<Clusters> pieces(1);
  int budget = CharLimit > 0 ? CharLimit - length_ : INT_MAX;
  for (std::string_view c : Graphemes(safe)) {
    int n = c == "\n" ? 1 : codepoints(c);
    // Stops at the first cluster that does not fit, never splitting it. With CharLimit 5, length_
    // 3 and input "abc", only "a" and "b" go in.
    if (n > budget) break;
    budget -= n;
    length_ += n;
    if (c == "\n") {
      pieces.emplace_back();
    } else {
      pieces.back().emplace_back(c);
    }
  }
  // Nothing fit, or the text was empty: the lines and cursor stay as they were.
  if (pieces.size() == 1 && pieces[0].empty()) return;

  Clusters& cur = lines_[static_cast<size_t>(row_)];
  // The line is cut at the cursor: the first piece joins the text before it, later pieces become
  // new lines, and the tail is re-attached after the last piece. Inserting "x\ny" into "ab|cd"
  // gives "abx" and "y|cd".
  Clusters tail(cur.begin() + col_, cur.end());
  cur.erase(cur.begin() + col_, cur.end());
  Clusters& first = pieces[0];
  // A combining mark typed after its base joins the base's cluster.
  if (!first.empty() && !cur.empty() && Graphemes(cur.back() + first.front()).size() == 1) {
    cur.back() += first.front();
    first.erase(first.begin());
  }
  cur.insert(cur.end(), std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
  if (pieces.size() > 1) {
    lines_.insert(lines_.begin() + row_ + 1, std::make_move_iterator(pieces.begin() + 1),
                  std::make_move_iterator(pieces.end()));
    row_ += static_cast<int>(pieces.size()) - 1;
  }
  Clusters& last = lines_[static_cast<size_t>(row_)];
  // The cursor lands after the inserted text and before the re-attached tail.
  col_ = static_cast<int>(last.size());
  last.insert(last.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
}

void TextArea::CursorStart() { col_ = 0; }
void TextArea::CursorEnd() { col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size()); }

void TextArea::SetCursor(int col) {
  // Clamped to the current line, whose length is counted in clusters.
  col_ = std::clamp(col, 0, static_cast<int>(lines_[static_cast<size_t>(row_)].size()));
}

void TextArea::moveToVisualRow(int k, int column) {
  const Clusters& line = lines_[static_cast<size_t>(row_)];
  auto starts = rowStarts(line);
  // k is clamped, so INT_MAX means the line's last visual row.
  k = std::clamp(k, 0, static_cast<int>(starts.size()) - 1);
  int idx = starts[static_cast<size_t>(k)];
  bool last_row = k + 1 == static_cast<int>(starts.size());
  int end = last_row ? static_cast<int>(line.size()) : starts[static_cast<size_t>(k + 1)];
  int w = 0;
  // The index right after a row that is not the last one belongs to the next row.
  int limit = last_row ? end : std::max(idx, end - 1);
  while (idx < limit && w + cols(line[static_cast<size_t>(idx)]) <= column) {
    w += cols(line[static_cast<size_t>(idx)]);
    ++idx;
  }
  col_ = idx;
}

void TextArea::CursorUp() {
  int k, c, n;
  visualPos(k, c, n);
  // The column is set on the first vertical move and kept across lines of different length. Update
  // clears it after any other key.
  if (goal_column_ < 0) goal_column_ = c;
  if (k > 0) {
    moveToVisualRow(k - 1, goal_column_);
  } else if (row_ > 0) {
    --row_;
    // Moving up from a line's first row lands on the last visual row of the line above.
    moveToVisualRow(INT_MAX, goal_column_);
  }
}

void TextArea::CursorDown() {
  int k, c, n;
  visualPos(k, c, n);
  if (goal_column_ < 0) goal_column_ = c;
  if (k + 1 < n) {
    moveToVisualRow(k + 1, goal_column_);
  } else if (row_ + 1 < static_cast<int>(lines_.size())) {
    ++row_;
    moveToVisualRow(0, goal_column_);
  }
}

// Counts 1 against CharLimit and is refused once the limit is reached.
void TextArea::insertNewline() { insertClusters("\n"); }

void TextArea::deleteBackward() {
  Clusters& line = lines_[static_cast<size_t>(row_)];
  if (col_ > 0) {
    // At the start of a line the break is removed instead: the line joins the one above and
    // length_ drops by 1. At the very start of the text nothing happens.
    length_ -= codepoints(line[static_cast<size_t>(col_ - 1)]);
    line.erase(line.begin() + col_ - 1);
    --col_;
  } else if (row_ > 0) {
    Clusters& prev = lines_[static_cast<size_t>(row_ - 1)];
    col_ = static_cast<int>(prev.size());
    prev.insert(prev.end(), std::make_move_iterator(line.begin()), std::make_move_iterator(line.end()));
    lines_.erase(lines_.begin() + row_);
    --row_;
    length_ -= 1;
  }
}

void TextArea::deleteForward() {
  Clusters& line = lines_[static_cast<size_t>(row_)];
  if (col_ < static_cast<int>(line.size())) {
    length_ -= codepoints(line[static_cast<size_t>(col_)]);
    line.erase(line.begin() + col_);
  } else if (row_ + 1 < static_cast<int>(lines_.size())) {
    Clusters& next = lines_[static_cast<size_t>(row_ + 1)];
    line.insert(line.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
    lines_.erase(lines_.begin() + row_ + 1);
    length_ -= 1;
  }
}

void TextArea::wordForward() {
  const Clusters* line = &lines_[static_cast<size_t>(row_)];
  // Only at the end of a line does it step to the start of the next, then skip spaces and the word
  // after them.
  if (col_ >= static_cast<int>(line->size()) && row_ + 1 < static_cast<int>(lines_.size())) {
    ++row_;
    col_ = 0;
    line = &lines_[static_cast<size_t>(row_)];
  }
  int n = static_cast<int>(line->size());
  while (col_ < n && isSpace((*line)[static_cast<size_t>(col_)])) ++col_;
  while (col_ < n && !isSpace((*line)[static_cast<size_t>(col_)])) ++col_;
}

void TextArea::wordBackward() {
  // At a line start it moves to the end of the line above, then back over spaces and the word
  // before them.
  if (col_ == 0 && row_ > 0) {
    --row_;
    col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
  }
  const Clusters& line = lines_[static_cast<size_t>(row_)];
  while (col_ > 0 && isSpace(line[static_cast<size_t>(col_ - 1)])) --col_;
  while (col_ > 0 && !isSpace(line[static_cast<size_t>(col_ - 1)])) --col_;
}

void TextArea::deleteWordBackward() {
  // At a line start this deletes the line break instead.
  if (col_ == 0) {
    deleteBackward();
    return;
  }
  int end = col_;
  const Clusters& line = lines_[static_cast<size_t>(row_)];
  while (col_ > 0 && isSpace(line[static_cast<size_t>(col_ - 1)])) --col_;
  while (col_ > 0 && !isSpace(line[static_cast<size_t>(col_ - 1)])) --col_;
  Clusters& l = lines_[static_cast<size_t>(row_)];
  for (int i = col_; i < end; ++i) length_ -= codepoints(l[static_cast<size_t>(i)]);
  l.erase(l.begin() + col_, l.begin() + end);
}

void TextArea::deleteWordForward() {
  Clusters& line = lines_[static_cast<size_t>(row_)];
  int n = static_cast<int>(line.size());
  // At a line end this deletes the line break instead. Otherwise it removes any spaces, then the
  // word after them.
  if (col_ >= n) {
    deleteForward();
    return;
  }
  int end = col_;
  while (end < n && isSpace(line[static_cast<size_t>(end)])) ++end;
  while (end < n && !isSpace(line[static_cast<size_t>(end)])) ++end;
  for (int i = col_; i < end; ++i) length_ -= codepoints(line[static_cast<size_t>(i)]);
  line.erase(line.begin() + col_, line.begin() + end);
}

Cmd TextArea::Update(const Msg& msg) {
  // A paste goes through InsertString, so it gets the same CR handling, control filtering and
  // CharLimit as typed text.
  if (!focused_) return {};
  if (const auto* paste = msg.As<PasteMsg>()) {
    InsertString(paste->Text);
    return {};
  }
  const auto* key = msg.As<KeyMsg>();
  if (key == nullptr) return {};
  bool vertical = false;
  Clusters& line = lines_[static_cast<size_t>(row_)];
  const auto& km = KeyMap;
  // Bindings are checked in this order and the first match wins, so a key bound twice only does
  // the earlier action.
  if (km.InsertNewline.Matches(*key)) {
    insertNewline();
  } else if (km.DeleteCharacterBackward.Matches(*key)) {
    deleteBackward();
  } else if (km.DeleteCharacterForward.Matches(*key)) {
    deleteForward();
  } else if (km.DeleteWordBackward.Matches(*key)) {
    deleteWordBackward();
  } else if (km.DeleteWordForward.Matches(*key)) {
    deleteWordForward();
  } else if (km.DeleteAfterCursor.Matches(*key)) {
    // Deletes from the cursor to the end of the line only; the line break stays.
    for (size_t i = static_cast<size_t>(col_); i < line.size(); ++i) length_ -= codepoints(line[i]);
    line.erase(line.begin() + col_, line.end());
  } else if (km.DeleteBeforeCursor.Matches(*key)) {
    for (size_t i = 0; i < static_cast<size_t>(col_); ++i) length_ -= codepoints(line[i]);
    line.erase(line.begin(), line.begin() + col_);
    col_ = 0;
  } else if (km.CharacterForward.Matches(*key)) {
    if (col_ < static_cast<int>(line.size())) {
      ++col_;
    } else if (row_ + 1 < static_cast<int>(lines_.size())) {
      ++row_;
      col_ = 0;
    }
  } else if (km.CharacterBackward.Matches(*key)) {
    if (col_ > 0) {
      --col_;
    } else if (row_ > 0) {
      --row_;
      CursorEnd();
    }
  } else if (km.WordForward.Matches(*key)) {
    wordForward();
  } else if (km.WordBackward.Matches(*key)) {
    wordBackward();
  } else if (km.LineNext.Matches(*key)) {
    CursorDown();
    vertical = true;
  } else if (km.LinePrevious.Matches(*key)) {
    CursorUp();
    vertical = true;
  } else if (km.LineStart.Matches(*key)) {
    CursorStart();
  } else if (km.LineEnd.Matches(*key)) {
    CursorEnd();
  } else if (km.InputBegin.Matches(*key)) {
    row_ = 0;
    col_ = 0;
  } else if (km.InputEnd.Matches(*key)) {
    row_ = static_cast<int>(lines_.size()) - 1;
    CursorEnd();
  } else if ((key->Type == KeyType::Runes || key->Type == KeyType::Space) &&
             (key->Mods & ~static_cast<uint8_t>(ModShift)) == 0) {
    insertClusters(key->Runes);
  } else {
    return {};
  }
  // Vertical moves keep goal_column_ so the next one aims for the same column.
  if (!vertical) goal_column_ = -1;
  keepCursorVisible();
  return {};
}

// Each row is the prompt, the line-number column and the styled text padded to the text width.
// Only rows in [y_offset_, y_offset_ + height_) are rendered, and the scan stops once it passes
// them. End-of-buffer rows fill any remaining height, and the joined rows are rendered in the Base
// style.
std::string TextArea::View() const {
  const TextAreaStyle& st = activeStyle();
  const int tw = textWidth();
  const int lnw = lineNumberWidth();
  const std::string prompt = st.Prompt.Inline().Render(Prompt);
  const std::string no_number(static_cast<size_t>(lnw), ' ');
  std::vector<std::string> rows;
  rows.reserve(static_cast<size_t>(height_));
  auto number = [&](int i, bool cursor_line) {
    if (lnw == 0) return std::string();
    std::string n = fmt::format(" {:>{}} ", i + 1, lnw - 2);
    return (cursor_line ? st.CursorLineNumber : st.LineNumber).Inline().Render(n);
  };

  // length_ is 0 only when there are no characters and no line breaks. Then the first line of the
  // placeholder, cut to the text width, replaces the text.
  if (length_ == 0 && !Placeholder.empty()) {
    std::string text = Truncate(SplitLines(Placeholder)[0], tw);
    rows.push_back(prompt + number(0, true) + st.Placeholder.Inline().Render(padTo(text, tw)));
  } else {
    int visual = 0;
    for (size_t i = 0; i < lines_.size() && visual < y_offset_ + height_; ++i) {
      const Clusters& line = lines_[i];
      auto starts = rowStarts(line);
      const Style& text_style = static_cast<int>(i) == row_ ? st.CursorLine : st.Text;
      // visual counts rows from the top of the text, including rows above the scroll offset, which
      // are skipped.
      for (size_t k = 0; k < starts.size(); ++k, ++visual) {
        if (visual < y_offset_) continue;
        if (visual >= y_offset_ + height_) break;
        size_t end = k + 1 < starts.size() ? static_cast<size_t>(starts[k + 1]) : line.size();
        std::string text;
        for (size_t j = static_cast<size_t>(starts[k]); j < end; ++j) {
          text += line[j] == "\t" ? std::string(kTabWidth, ' ') : line[j];
        }
        rows.push_back(prompt +
                       (k == 0 ? number(static_cast<int>(i), static_cast<int>(i) == row_) : no_number) +
                       text_style.Inline().Render(padTo(std::move(text), tw)));
      }
    }
  }
  // Built once and repeated for every row below the text.
  const std::string eob =
      prompt + no_number + st.EndOfBuffer.Inline().Render(padTo(EndOfBufferCharacter, tw));
  while (static_cast<int>(rows.size()) < height_) rows.push_back(eob);
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += rows[i];
  }
  return st.Base.Render(out);
}

}  // namespace penlark::tui
