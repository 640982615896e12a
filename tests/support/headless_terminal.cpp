/*
 * Drives a libvterm terminal and screen held in Impl. The constructor creates both and sends the
 * terminal's output (its answers to queries) into replies_. It also sends screen property changes
 * to OnTermProp, which records cursor visibility, the alternate screen and the mouse mode. Write
 * and Resize flush damage after each change, so the cell reads see the current screen. Line, Lines
 * and Screen turn cells into text, Attrs decodes one cell's style and colours, and the cursor
 * getters ask the terminal state.
 */
#include "tests/support/headless_terminal.h"

#include <vterm.h>

#include "base/utf8.h"

namespace penlark::testsupport {

struct HeadlessTerminal::Impl {
  VTerm* Vt = nullptr;
  VTermScreen* Screen = nullptr;
  VTermScreenCallbacks Callbacks{};
};

HeadlessTerminal::HeadlessTerminal(int cols, int rows)
    : impl_(std::make_unique<Impl>()), cols_(cols), rows_(rows) {
  // vterm_new takes rows before cols, the reverse of this constructor's parameter order.
  impl_->Vt = vterm_new(rows, cols);
  vterm_set_utf8(impl_->Vt, 1);
  vterm_output_set_callback(
      impl_->Vt,
      [](const char* s, size_t len, void* user) {
        static_cast<HeadlessTerminal*>(user)->replies_.append(s, len);
      },
      this);
  impl_->Screen = vterm_obtain_screen(impl_->Vt);
  impl_->Callbacks.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
    return OnTermProp(static_cast<int>(prop), val, user);
  };
  // The callbacks struct lives in Impl, so its address stays valid for as long as the screen uses
  // it.
  vterm_screen_set_callbacks(impl_->Screen, &impl_->Callbacks, this);
  // Alternate-screen support is enabled before the reset, so a program that switches screens
  // reaches OnTermProp and updates AltScreen.
  vterm_screen_enable_altscreen(impl_->Screen, 1);
  vterm_screen_reset(impl_->Screen, 1);
}

HeadlessTerminal::~HeadlessTerminal() { vterm_free(impl_->Vt); }

int HeadlessTerminal::OnTermProp(int prop, void* val, void* user) {
  auto* self = static_cast<HeadlessTerminal*>(user);
  auto* v = static_cast<VTermValue*>(val);
  switch (static_cast<VTermProp>(prop)) {
    case VTERM_PROP_CURSORVISIBLE:
      self->cursor_visible_ = v->boolean != 0;
      break;
    case VTERM_PROP_ALTSCREEN:
      self->alt_screen_ = v->boolean != 0;
      break;
    case VTERM_PROP_MOUSE:
      self->mouse_mode_ = v->number;
      break;
    default:
      break;
  }
  // Returning 1 tells libvterm the property was accepted, including the ones that are ignored
  // here.
  return 1;
}

void HeadlessTerminal::Write(std::string_view bytes) {
  vterm_input_write(impl_->Vt, bytes.data(), bytes.size());
  vterm_screen_flush_damage(impl_->Screen);
}

void HeadlessTerminal::WriteLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A carriage return goes before each newline, so "a\nb" becomes "a\r\nb".
    if (ch == '\n') out += '\r';
    out += ch;
  }
  Write(out);
}

void HeadlessTerminal::Resize(int cols, int rows) {
  cols_ = cols;
  rows_ = rows;
  vterm_set_size(impl_->Vt, rows, cols);
  vterm_screen_flush_damage(impl_->Screen);
}

std::string HeadlessTerminal::Line(int row) const {
  std::string out;
  size_t keep = 0;  // length of out up to the last non-blank cell
  // col advances by the cell's width, so a width-2 character is read once and its second cell is
  // skipped.
  for (int col = 0; col < cols_;) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(impl_->Screen, VTermPos{row, col}, &cell);
    // An empty cell adds a space but does not move keep, so empty cells at the end of a row are
    // cut off.
    if (cell.chars[0] == 0) {
      out += ' ';
    } else {
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i)
        base::utf8::AppendRune(out, cell.chars[i]);
      // A lone space also counts as blank. With 4 columns holding "ab  ", keep stays at 2 and the
      // result is "ab".
      if (!(cell.chars[0] == ' ' && cell.chars[1] == 0)) keep = out.size();
    }
    col += cell.width > 0 ? cell.width : 1;
  }
  out.resize(keep);
  return out;
}

std::vector<std::string> HeadlessTerminal::Lines() const {
  std::vector<std::string> lines;
  for (int r = 0; r < rows_; ++r) lines.push_back(Line(r));
  return lines;
}

std::string HeadlessTerminal::Screen() const {
  std::vector<std::string> lines = Lines();
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string s;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) s += '\n';
    s += lines[i];
  }
  return s;
}

HeadlessTerminal::CellAttrs HeadlessTerminal::Attrs(int row, int col) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(impl_->Screen, VTermPos{row, col}, &cell);
  CellAttrs a;
  a.Bold = cell.attrs.bold != 0;
  a.Italic = cell.attrs.italic != 0;
  a.Underline = cell.attrs.underline != 0;
  a.Reverse = cell.attrs.reverse != 0;
  if (!VTERM_COLOR_IS_DEFAULT_FG(&cell.fg)) {
    if (VTERM_COLOR_IS_INDEXED(&cell.fg)) {
      a.FgIndex = cell.fg.indexed.idx;
    } else {
      // Packs the colour as 0xRRGGBB, so (255, 0, 16) becomes 0xFF0010.
      a.FgRgb = (cell.fg.rgb.red << 16) | (cell.fg.rgb.green << 8) | cell.fg.rgb.blue;
    }
  }
  if (!VTERM_COLOR_IS_DEFAULT_BG(&cell.bg)) {
    if (VTERM_COLOR_IS_INDEXED(&cell.bg)) {
      a.BgIndex = cell.bg.indexed.idx;
    } else {
      a.BgRgb = (cell.bg.rgb.red << 16) | (cell.bg.rgb.green << 8) | cell.bg.rgb.blue;
    }
  }
  return a;
}

int HeadlessTerminal::CursorRow() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(impl_->Vt), &pos);
  return pos.row;
}

int HeadlessTerminal::CursorCol() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(impl_->Vt), &pos);
  return pos.col;
}

std::string HeadlessTerminal::TakeReplies() {
  std::string r;
  // The swap leaves replies_ empty, so each reply is returned only once.
  r.swap(replies_);
  return r;
}

}  // namespace penlark::testsupport
