/*
 * Renders text as laid-out blocks with ANSI SGR styling and combines rendered blocks. Style is a
 * value whose setters each return a changed copy. Render wraps, aligns and pads the lines, then
 * adds borders, margins and a max-width cut, and it closes every styled run with a reset so the
 * next piece starts plain. The SGR helpers read the global colour profile on each call, so the
 * same Style renders differently once the profile changes. JoinHorizontal and JoinVertical pad
 * blocks by display width, and StyleRanges lays styles over columns of text that already has
 * escapes, then restores the text's own styles.
 */
#include "tui/style.h"

#include <algorithm>
#include <cmath>

#include "tui/text.h"

namespace penlark::tui {

// The thirteen strings follow Border's field order: top, bottom, left, right, the four corners,
// then middle-left, middle-right, middle, middle-top and middle-bottom.
Border NormalBorder() { return {"─", "─", "│", "│", "┌", "┐", "└", "┘", "├", "┤", "┼", "┬", "┴"}; }
Border RoundedBorder() { return {"─", "─", "│", "│", "╭", "╮", "╰", "╯", "├", "┤", "┼", "┬", "┴"}; }
Border ThickBorder() { return {"━", "━", "┃", "┃", "┏", "┓", "┗", "┛", "┣", "┫", "╋", "┳", "┻"}; }
Border DoubleBorder() { return {"═", "═", "║", "║", "╔", "╗", "╚", "╝", "╠", "╣", "╬", "╦", "╩"}; }

// Each generated setter copies the whole style, overwrites one field and returns the copy. Values
// are stored as given: unlike Padding and Margin, the single-side padding and margin setters do
// not clamp negatives to 0.
#define PL_STYLE_SETTER(Name, Type, field) \
  Style Style::Name(Type v) const {        \
    Style s = *this;                       \
    s.field = std::move(v);                \
    return s;                              \
  }

PL_STYLE_SETTER(Foreground, Color, fg_)
PL_STYLE_SETTER(Background, Color, bg_)
PL_STYLE_SETTER(Bold, bool, bold_)
PL_STYLE_SETTER(Faint, bool, faint_)
PL_STYLE_SETTER(Italic, bool, italic_)
PL_STYLE_SETTER(Underline, bool, underline_)
PL_STYLE_SETTER(Reverse, bool, reverse_)
PL_STYLE_SETTER(BorderTop, bool, sides_[0])
PL_STYLE_SETTER(BorderRight, bool, sides_[1])
PL_STYLE_SETTER(BorderBottom, bool, sides_[2])
PL_STYLE_SETTER(BorderLeft, bool, sides_[3])
PL_STYLE_SETTER(BorderTopForeground, Color, border_fg_[0])
PL_STYLE_SETTER(BorderRightForeground, Color, border_fg_[1])
PL_STYLE_SETTER(BorderBottomForeground, Color, border_fg_[2])
PL_STYLE_SETTER(BorderLeftForeground, Color, border_fg_[3])
PL_STYLE_SETTER(PaddingTop, int, padding_[0])
PL_STYLE_SETTER(PaddingRight, int, padding_[1])
PL_STYLE_SETTER(PaddingBottom, int, padding_[2])
PL_STYLE_SETTER(PaddingLeft, int, padding_[3])
PL_STYLE_SETTER(MarginTop, int, margin_[0])
PL_STYLE_SETTER(MarginRight, int, margin_[1])
PL_STYLE_SETTER(MarginBottom, int, margin_[2])
PL_STYLE_SETTER(MarginLeft, int, margin_[3])
PL_STYLE_SETTER(Width, int, width_)
PL_STYLE_SETTER(MaxWidth, int, max_width_)
PL_STYLE_SETTER(Align, Position, align_)
PL_STYLE_SETTER(Inline, bool, inline_)

#undef PL_STYLE_SETTER

Style Style::SetBorder(const tui::Border& b, bool top, bool right, bool bottom, bool left) const {
  Style s = *this;
  // Sets the glyphs and all four side flags together, so a side switched on earlier with BorderTop
  // and the like is switched off unless it is passed true here.
  s.border_ = b;
  s.sides_ = {top, right, bottom, left};
  return s;
}

Style Style::BorderForeground(Color c) const {
  Style s = *this;
  s.border_fg_.fill(c);
  return s;
}

Style Style::BorderBackground(Color c) const {
  Style s = *this;
  s.border_bg_.fill(c);
  return s;
}

Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  // Negatives become 0 so the layout arithmetic in Render never gets a negative run.
  s.padding_ = {std::max(top, 0), std::max(right, 0), std::max(bottom, 0), std::max(left, 0)};
  return s;
}

Style Style::Margin(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.margin_ = {std::max(top, 0), std::max(right, 0), std::max(bottom, 0), std::max(left, 0)};
  return s;
}

int Style::GetHorizontalFrameSize() const {
  // Each drawn side border adds one column. Example: Padding(0, 1) with all borders gives 1 + 1 +
  // 0 + 0 + 1 + 1 = 4.
  return padding_[1] + padding_[3] + margin_[1] + margin_[3] + (sides_[1] ? 1 : 0) + (sides_[3] ? 1 : 0);
}

int Style::GetVerticalFrameSize() const {
  return padding_[0] + padding_[2] + margin_[0] + margin_[2] + (sides_[0] ? 1 : 0) + (sides_[2] ? 1 : 0);
}

namespace {

std::string sgrOpen(const std::vector<std::string>& params) {
  // Joins the parameters with ';' into one sequence, so {"1", "38;2;255;0;0"} gives
  // ESC[1;38;2;255;0;0m. With no parameters it returns "", so nothing is opened and no reset
  // follows.
  if (params.empty()) return "";
  std::string out = "\x1b[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out.push_back(';');
    out += params[i];
  }
  out.push_back('m');
  return out;
}

std::string colorOpen(const Color& fg, const Color& bg) {
  // A colour adds no parameter when its Sgr is empty under this profile, so an unset colour or a
  // colourless profile adds nothing.
  Profile p = ColorProfile();
  std::vector<std::string> params;
  if (auto f = fg.Sgr(p, false); !f.empty()) params.push_back(std::move(f));
  if (auto b = bg.Sgr(p, true); !b.empty()) params.push_back(std::move(b));
  return sgrOpen(params);
}

// Wraps text in an SGR sequence, opening it again after every SGR sequence inside the text so
// that a reset there does not end it.
std::string wrapSgr(std::string_view text, const std::string& open) {
  // An empty opener returns the text unchanged, with no trailing reset.
  if (open.empty()) return std::string(text);
  std::string out = open;
  Scanner sc(text);
  Segment seg;
  while (sc.Next(seg)) {
    out.append(seg.Text);
    // Reopening after every SGR, not only after resets, keeps this style on top even when the text
    // changes colour itself.
    if (seg.Kind == Segment::Kind::Escape && IsSgr(seg.Text)) out.append(open);
  }
  out.append(kResetSgr);
  return out;
}

std::string repeatToWidth(const std::string& unit, int width) {
  std::string out;
  // A unit of width 0 still counts as one column, and an empty unit is drawn as a space. Any
  // remainder is filled with spaces. Example: a 2-column unit and width 5 give two units plus one
  // space.
  int w = std::max(1, StringWidth(unit));
  const std::string& u = unit.empty() ? std::string(" ") : unit;
  for (int i = 0; i + w <= width; i += w) out += u;
  for (int rest = width % w; rest > 0; --rest) out.push_back(' ');
  return out;
}

}  // namespace

std::string Style::OpenSequence() const {
  Profile p = ColorProfile();
  std::vector<std::string> params;
  // Attribute codes come first in a fixed order (1, 2, 3, 4, 7), then the foreground, then the
  // background, all in one sequence.
  if (bold_) params.emplace_back("1");
  if (faint_) params.emplace_back("2");
  if (italic_) params.emplace_back("3");
  if (underline_) params.emplace_back("4");
  if (reverse_) params.emplace_back("7");
  if (auto f = fg_.Sgr(p, false); !f.empty()) params.push_back(std::move(f));
  if (auto b = bg_.Sgr(p, true); !b.empty()) params.push_back(std::move(b));
  return sgrOpen(params);
}

std::string Style::styleText(std::string_view line, const std::string& open) const {
  return wrapSgr(line, open);
}

std::string Style::whitespace(int n, const std::string& bg_open) const {
  // Spaces are wrapped in the background opener only, so padding and alignment gaps take the
  // background colour but never bold, underline or reverse.
  if (n <= 0) return "";
  return wrapSgr(std::string(static_cast<size_t>(n), ' '), bg_open);
}

std::string Style::Render(std::string_view input) const {
  std::string text;
  text.reserve(input.size());
  // Tabs become four spaces whatever the tab stops, and carriage returns are dropped, so
  // StringWidth later measures what is shown.
  for (char c : input) {
    if (c == '\t') {
      text += "    ";
    } else if (c != '\r') {
      text.push_back(c);
    }
  }
  const std::string open = OpenSequence();
  // The inline path skips width, padding, alignment, borders, margins and MaxWidth.
  if (inline_) {
    std::erase(text, '\n');
    return styleText(text, open);
  }
  // A default foreground makes this opener carry only the background, which is used for
  // whitespace.
  const std::string bg_open = colorOpen(Color(), bg_);
  const int pad_h = padding_[1] + padding_[3];
  // Wrapping leaves room for the horizontal padding and never goes below one column. Example:
  // Width(8) with one column of padding on each side wraps at 6.
  if (width_ > 0) text = WordWrap(text, std::max(1, width_ - pad_h));

  std::vector<std::string> lines = SplitLines(text);
  int content_width = 0;
  std::vector<int> widths;
  widths.reserve(lines.size());
  for (const auto& l : lines) {
    widths.push_back(StringWidth(l));
    content_width = std::max(content_width, widths.back());
  }
  // With a width set, the content is padded out to width_ - pad_h even when every line is shorter.
  if (width_ > 0) content_width = std::max(content_width, width_ - pad_h);
  const int block_width = content_width + pad_h;

  std::vector<std::string> block;
  block.reserve(lines.size() + static_cast<size_t>(padding_[0] + padding_[2]) + 2);
  const std::string blank = whitespace(block_width, bg_open);
  for (int i = 0; i < padding_[0]; ++i) block.push_back(blank);
  for (size_t i = 0; i < lines.size(); ++i) {
    int gap = content_width - widths[i];
    // The gap is split by align_, clamped to [0, 1] and rounded. Example: content width 6 and line
    // "abcd" (gap 2), centred, give left = lround(2 * 0.5) = 1 and right = 1.
    int left = static_cast<int>(std::lround(gap * std::clamp(align_, 0.0, 1.0)));
    std::string row = whitespace(padding_[3] + left, bg_open);
    // Each line is styled on its own and closed with a reset, so attributes do not reach the
    // padding or the border after it.
    row += styleText(lines[i], open);
    row += whitespace(gap - left + padding_[1], bg_open);
    block.push_back(std::move(row));
  }
  for (int i = 0; i < padding_[2]; ++i) block.push_back(blank);

  // Borders.
  const bool top = sides_[0], right = sides_[1], bottom = sides_[2], left = sides_[3];
  // Each piece gets its own colours and reset. Side index 0 to 3 means top, right, bottom, left,
  // and corners take the colours of the rule they sit on.
  auto border_piece = [&](int side, const std::string& s) {
    return wrapSgr(s,
                   colorOpen(border_fg_[static_cast<size_t>(side)], border_bg_[static_cast<size_t>(side)]));
  };
  // An empty glyph becomes a space so the side still takes one column.
  auto corner = [](const std::string& c) { return c.empty() ? std::string(" ") : c; };
  if (left || right) {
    // Side pieces go on every row, padding rows included, before the top and bottom rules exist,
    // so those rules get corners instead of side glyphs.
    for (auto& row : block) {
      std::string r;
      if (left) r += border_piece(3, corner(border_.Left));
      r += row;
      if (right) r += border_piece(1, corner(border_.Right));
      row = std::move(r);
    }
  }
  if (top) {
    std::string r;
    // Corners appear only beside a drawn side, so a top rule with no left or right side is the
    // bare rule.
    if (left) r += border_piece(0, corner(border_.TopLeft));
    r += border_piece(0, repeatToWidth(border_.Top, block_width));
    if (right) r += border_piece(0, corner(border_.TopRight));
    block.insert(block.begin(), std::move(r));
  }
  if (bottom) {
    std::string r;
    if (left) r += border_piece(2, corner(border_.BottomLeft));
    r += border_piece(2, repeatToWidth(border_.Bottom, block_width));
    if (right) r += border_piece(2, corner(border_.BottomRight));
    block.push_back(std::move(r));
  }

  // Margins are plain spaces.
  const int full_width = block_width + (left ? 1 : 0) + (right ? 1 : 0);
  // Margins sit outside every escape sequence, so they never take a background colour.
  if (margin_[1] > 0 || margin_[3] > 0) {
    for (auto& row : block) {
      row = std::string(static_cast<size_t>(margin_[3]), ' ') + row +
            std::string(static_cast<size_t>(margin_[1]), ' ');
    }
  }
  const std::string margin_row(static_cast<size_t>(full_width + margin_[1] + margin_[3]), ' ');
  block.insert(block.begin(), static_cast<size_t>(margin_[0]), margin_row);
  block.insert(block.end(), static_cast<size_t>(margin_[2]), margin_row);

  std::string out;
  for (size_t i = 0; i < block.size(); ++i) {
    if (i > 0) out.push_back('\n');
    // The cut applies to each finished row, borders and margins included, so the right border can
    // be lost.
    if (max_width_ > 0) {
      out += Truncate(block[i], max_width_);
    } else {
      out += block[i];
    }
  }
  return out;
}

namespace {

// One block split into lines, each line's display width, and the widest of them.
struct BlockLines {
  std::vector<std::string> Lines;
  std::vector<int> Widths;
  int Width = 0;
};

BlockLines splitBlock(const std::string& block) {
  BlockLines b;
  b.Lines = SplitLines(block);
  for (const auto& l : b.Lines) {
    b.Widths.push_back(StringWidth(l));
    b.Width = std::max(b.Width, b.Widths.back());
  }
  return b;
}

}  // namespace

std::string JoinHorizontal(Position pos, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return "";
  // A single block is returned as it is, without padding its lines.
  if (blocks.size() == 1) return blocks[0];
  std::vector<BlockLines> parts;
  size_t height = 0;
  for (const auto& b : blocks) {
    parts.push_back(splitBlock(b));
    height = std::max(height, parts.back().Lines.size());
  }
  pos = std::clamp(pos, 0.0, 1.0);
  std::vector<std::string> rows(height);
  for (auto& p : parts) {
    size_t extra = height - p.Lines.size();
    // Shorter blocks are shifted down by lround(extra * pos) rows. Example: heights 3 and 1,
    // centred: extra 2, above = 1, so the short block sits on the middle row, with space-filled
    // rows above and below.
    auto above = static_cast<size_t>(std::lround(static_cast<double>(extra) * pos));
    for (size_t r = 0; r < height; ++r) {
      if (r < above || r >= above + p.Lines.size()) {
        rows[r].append(static_cast<size_t>(p.Width), ' ');
      } else {
        size_t i = r - above;
        rows[r] += p.Lines[i];
        // Every line is padded to its own block's widest line, so the next block starts in the
        // same column on every row.
        rows[r].append(static_cast<size_t>(p.Width - p.Widths[i]), ' ');
      }
    }
  }
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out.push_back('\n');
    out += rows[r];
  }
  return out;
}

std::string JoinVertical(Position pos, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return "";
  if (blocks.size() == 1) return blocks[0];
  std::vector<BlockLines> parts;
  int width = 0;
  for (const auto& b : blocks) {
    parts.push_back(splitBlock(b));
    width = std::max(width, parts.back().Width);
  }
  pos = std::clamp(pos, 0.0, 1.0);
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    for (size_t i = 0; i < p.Lines.size(); ++i) {
      if (!first) out.push_back('\n');
      first = false;
      int gap = width - p.Widths[i];
      // Each line, not each block, is placed within the widest line of all blocks. Example: widths
      // 3 and 1, centred: gap 2 and left 1 give " x ".
      int left = static_cast<int>(std::lround(gap * pos));
      out.append(static_cast<size_t>(left), ' ');
      out += p.Lines[i];
      out.append(static_cast<size_t>(gap - left), ' ');
    }
  }
  return out;
}

std::string StyleRanges(std::string_view line, const std::vector<Range>& ranges) {
  if (ranges.empty()) return std::string(line);
  std::vector<std::string> opens;
  opens.reserve(ranges.size());
  for (const auto& r : ranges) opens.push_back(r.Style.OpenSequence());
  std::string out;
  out.reserve(line.size() + 32 * ranges.size());
  // own follows the text's escapes as they pass, so leaving a range can reset and then reopen
  // exactly the styles the text had set so far.
  SgrState own;  // the text's own styles
  int cur = -1;  // the range being drawn
  int col = 0;
  // Returns the first range that holds the column, so where ranges overlap the earlier one wins;
  // returns -1 outside all ranges.
  auto range_at = [&](int c) {
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (c >= ranges[i].Start && c < ranges[i].End) return static_cast<int>(i);
    }
    return -1;
  };
  auto leave = [&] {
    if (cur < 0) return;
    out.append(kResetSgr);
    out.append(own.Open());
    cur = -1;
  };
  Scanner sc(line);
  Segment seg;
  while (sc.Next(seg)) {
    if (seg.Kind == Segment::Kind::Escape) {
      out.append(seg.Text);
      own.Apply(seg.Text);
      // The range's opener is sent again after each SGR in the text, so the text's own colour or
      // reset does not override the range.
      if (cur >= 0 && IsSgr(seg.Text)) out.append(opens[static_cast<size_t>(cur)]);
      continue;
    }
    // Only clusters with width move the column, and each picks its range by the column it starts
    // at. Any other segment stays inside whatever range is open. Example: in "你好吗" each character
    // is two columns wide, so range [2, 4) covers only 好.
    if (seg.Kind == Segment::Kind::Cluster && seg.Width > 0) {
      int want = range_at(col);
      if (want != cur) {
        leave();
        if (want >= 0) {
          out.append(opens[static_cast<size_t>(want)]);
          cur = want;
        }
      }
      col += seg.Width;
    }
    out.append(seg.Text);
  }
  // Closes a range that runs to the end of the line, so [1, 9) over "ab" still ends with a reset.
  leave();
  return out;
}

}  // namespace penlark::tui
