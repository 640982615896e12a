/*
 * Styled-text operations that keep ANSI styling intact across cuts and line breaks. SgrState reads
 * SGR escapes into a set of attributes and, after each Apply, rebuilds one sequence that
 * re-creates them. Truncate, Cut and the Wrapper behind WordWrap and HardWrap walk the text with
 * textwidth's Scanner, which yields escape, newline and cluster segments. They feed every escape
 * they keep into an SgrState, so at a cut or break they can append kResetSgr and later re-open
 * with Open(). forEachLine splits on '\n' for Truncate and SplitLines.
 */
#include "tui/text.h"

#include <algorithm>

namespace penlark::tui {
namespace {

constexpr char kEsc = '\x1b';

}  // namespace

// The size check makes substr(2, size - 3) valid. Only digits, ';' and ':' may sit between "\x1b["
// and 'm', so "\x1b[m" is SGR but "\x1b[?25h" is not.
bool IsSgr(std::string_view e) {
  if (e.size() < 3 || e[0] != kEsc || e[1] != '[' || e.back() != 'm') return false;
  for (char c : e.substr(2, e.size() - 3)) {
    if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return false;
  }
  return true;
}

// Only the first parameter, up to the first ';' or ':', decides. "\x1b[0;4m" and "\x1b[00m" are
// resets; "\x1b[38;5;0m" is not, because its first parameter is "38".
bool IsSgrReset(std::string_view e) {
  if (!IsSgr(e)) return false;
  std::string_view params = e.substr(2, e.size() - 3);
  std::string_view first = params.substr(0, params.find_first_of(";:"));
  return first.empty() || first.find_first_not_of('0') == std::string_view::npos;
}

namespace {

// Bits of SgrState::flags_; kFlagParams gives each bit the parameter that rebuild writes back.
enum SgrFlag : uint16_t {
  Bold = 1 << 0,
  Faint = 1 << 1,
  Italic = 1 << 2,
  Blink = 1 << 3,
  Reverse = 1 << 4,
  Conceal = 1 << 5,
  Strike = 1 << 6,
  Overline = 1 << 7,
};

// The flags in the order they are written back, with their parameters.
constexpr std::pair<SgrFlag, const char*> kFlagParams[] = {
    {Bold, "1"},    {Faint, "2"},   {Italic, "3"}, {Blink, "5"},
    {Reverse, "7"}, {Conceal, "8"}, {Strike, "9"}, {Overline, "53"},
};

// An empty parameter counts as 0, so the lone empty parameter of "\x1b[m" resets. A non-digit
// returns -1, as does a value already above 10000 when another digit follows, which keeps n far
// from int overflow. Apply stores -1 in other_ through its default branch.
int paramNumber(std::string_view p) {
  if (p.empty()) return 0;
  int n = 0;
  for (char c : p) {
    if (c < '0' || c > '9' || n > 10000) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// Clears open_ as well, so Open() is "" at once and Active() is false.
void SgrState::Reset() {
  flags_ = 0;
  underline_.clear();
  fg_.clear();
  bg_.clear();
  ul_color_.clear();
  other_.clear();
  open_.clear();
}

// Splits on ';' only, so colon sub-parameters stay inside one entry. For "\x1b[0;4m", ps is {"0",
// "4"}: 0 resets, then 4 sets the underline, giving Open() == "\x1b[4m".
void SgrState::Apply(std::string_view e) {
  if (!IsSgr(e)) return;
  std::string_view params = e.substr(2, e.size() - 3);
  std::vector<std::string_view> ps;
  size_t pos = 0;
  while (true) {
    size_t semi = params.find(';', pos);
    ps.push_back(params.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  // Unknown parameters are stored once each and are removed only by a reset.
  auto keep_other = [&](std::string_view p) {
    if (std::find(other_.begin(), other_.end(), p) == other_.end()) other_.emplace_back(p);
  };
  for (size_t i = 0; i < ps.size(); ++i) {
    std::string_view p = ps[i];
    if (p.find(':') != std::string_view::npos) {
      // Colon forms: "38:2::r:g:b", "4:3" (curly underline).
      std::string_view head = p.substr(0, p.find(':'));
      if (head == "38") {
        fg_.assign(p);
      } else if (head == "48") {
        bg_.assign(p);
      } else if (head == "58") {
        ul_color_.assign(p);
      } else if (head == "4") {
        // "4:0" turns the underline off; any other "4:n" replaces it.
        underline_ = p == "4:0" ? std::string() : std::string(p);
      } else {
        keep_other(p);
      }
      continue;
    }
    int n = paramNumber(p);
    if (n == 38 || n == 48 || n == 58) {
      // Extended colours take the following parameters: 5;n or 2;r;g;b.
      size_t take = 0;
      // "38;5;173" splits to {"38", "5", "173"}: take is 2, fg_ becomes "38;5;173", and i skips
      // past 173 so 5 and 173 are not read as blink and other parameters.
      if (i + 2 < ps.size() && ps[i + 1] == "5") take = 2;
      if (i + 4 < ps.size() && ps[i + 1] == "2") take = 4;
      std::string color(p);
      for (size_t k = 1; k <= take; ++k) {
        color += ';';
        color += ps[i + k];
      }
      i += take;
      (n == 38 ? fg_ : n == 48 ? bg_ : ul_color_) = std::move(color);
      continue;
    }
    switch (n) {
      case 0:
        Reset();
        break;
      case 1:
        flags_ |= Bold;
        break;
      case 2:
        flags_ |= Faint;
        break;
      case 3:
        flags_ |= Italic;
        break;
      case 4:
      // 21 is kept as its own underline value, so 24 clears it just as it clears 4.
      case 21:
        underline_.assign(p);
        break;
      case 5:
      case 6:
        flags_ |= Blink;
        break;
      case 7:
        flags_ |= Reverse;
        break;
      case 8:
        flags_ |= Conceal;
        break;
      case 9:
        flags_ |= Strike;
        break;
      case 22:
        // 22 clears both bold and faint.
        flags_ &= static_cast<uint16_t>(~(Bold | Faint));
        break;
      case 23:
        flags_ &= static_cast<uint16_t>(~Italic);
        break;
      case 24:
        underline_.clear();
        break;
      case 25:
        flags_ &= static_cast<uint16_t>(~Blink);
        break;
      case 27:
        flags_ &= static_cast<uint16_t>(~Reverse);
        break;
      case 28:
        flags_ &= static_cast<uint16_t>(~Conceal);
        break;
      case 29:
        flags_ &= static_cast<uint16_t>(~Strike);
        break;
      case 39:
        fg_.clear();
        break;
      case 49:
        bg_.clear();
        break;
      case 53:
        flags_ |= Overline;
        break;
      case 55:
        flags_ &= static_cast<uint16_t>(~Overline);
        break;
      case 59:
        ul_color_.clear();
        break;
      default:
        // Basic and bright foreground (30–37, 90–97) and background (40–47, 100–107) colours
        // replace the stored colour.
        if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) {
          fg_.assign(p);
        } else if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) {
          bg_.assign(p);
        } else {
          keep_other(p);
        }
    }
  }
  // Rebuilt after each SGR escape, so Open() always matches the state.
  rebuild();
}

// Order is fixed: flags in kFlagParams order, then underline, unknown parameters, foreground,
// background, underline colour. Bold then red gives "\x1b[1;31m" whichever came first in the text.
void SgrState::rebuild() {
  std::string params;
  auto add = [&](std::string_view p) {
    if (p.empty()) return;
    if (!params.empty()) params.push_back(';');
    params.append(p);
  };
  for (auto [flag, param] : kFlagParams) {
    if (flags_ & flag) add(param);
  }
  add(underline_);
  for (const auto& o : other_) add(o);
  add(fg_);
  add(bg_);
  add(ul_color_);
  open_ = params.empty() ? std::string() : "\x1b[" + params + "m";
}

namespace {

// fn gets each piece between '\n' characters, with true only for the final piece. "a\n" yields "a"
// then an empty last piece; empty text yields one empty piece.
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      fn(text.substr(pos), true);
      return;
    }
    fn(text.substr(pos, nl - pos), false);
    pos = nl + 1;
  }
}

}  // namespace

// A tail wider than width is itself truncated, with an empty tail so the recursion ends. For width
// 1 and tail "..", the tail becomes "." and the whole budget goes to it. Lines that already fit
// are copied unchanged, escapes included.
std::string Truncate(std::string_view text, int width, std::string_view tail) {
  width = std::max(width, 0);
  std::string out;
  out.reserve(text.size());
  int tail_width = StringWidth(tail);
  std::string fitted_tail;
  if (tail_width > width) {
    fitted_tail = Truncate(tail, width, "");
    tail = fitted_tail;
    tail_width = width;
  }
  forEachLine(text, [&](std::string_view line, bool last) {
    if (StringWidth(line) <= width) {
      out.append(line);
    } else {
      // "hello world" at width 6 with tail "…" leaves a budget of 5, giving "hello…".
      int budget = width - tail_width;
      int col = 0;
      SgrState st;
      Scanner sc(line);
      Segment seg;
      while (sc.Next(seg)) {
        if (seg.Kind == Segment::Kind::Escape) {
          st.Apply(seg.Text);
          out.append(seg.Text);
          continue;
        }
        // The walk stops at the first cluster that overflows, so no narrower later cluster slips
        // in. For "ab你好" at width 5, 好 would end at column 6, so the result is "ab你". Escapes
        // after the cut are dropped.
        if (col + seg.Width > budget) break;
        col += seg.Width;
        out.append(seg.Text);
      }
      out.append(tail);
      // st has seen only the escapes up to the cut, so the reset is added only when a style is
      // still open there.
      if (st.Active()) out.append(kResetSgr);
    }
    if (!last) out.push_back('\n');
  });
  return out;
}

// in_state follows every escape from the line start; out_state follows only what has been written
// to out. The first visible cluster in range calls open(), which writes in_state.Open(), so any
// number of escapes before left collapse into one sequence. The final reset depends on out_state,
// so a reset already copied inside the range is not repeated.
std::string Cut(std::string_view line, int left, int right) {
  std::string out;
  if (right <= left) return out;
  SgrState in_state, out_state;
  bool opened = false;
  int col = 0;
  Scanner sc(line);
  Segment seg;
  auto open = [&] {
    if (opened) return;
    opened = true;
    out.append(in_state.Open());
    out_state = in_state;
  };
  while (sc.Next(seg)) {
    if (seg.Kind == Segment::Kind::Newline) break;
    if (seg.Kind == Segment::Kind::Escape) {
      in_state.Apply(seg.Text);
      if (opened) {
        out.append(seg.Text);
        out_state.Apply(seg.Text);
      }
      continue;
    }
    int start = col, end = col + seg.Width;
    col = end;
    // Zero-width clusters belong to the column where they start and are kept only when that column
    // lies in the range.
    if (seg.Width == 0) {
      if (start >= left && start < right) {
        open();
        out.append(seg.Text);
      }
      continue;
    }
    if (end <= left) continue;
    if (start >= right) break;
    open();
    // A cluster crossing an edge becomes one space per column inside the range. For "a你b" over [2,
    // 4), 你 covers columns 1–2, so one space is written, then "b".
    if (start < left || end > right) {
      out.append(static_cast<size_t>(std::min(end, right) - std::max(start, left)), ' ');
    } else {
      out.append(seg.Text);
    }
  }
  if (out_state.Active()) out.append(kResetSgr);
  return out;
}

namespace {

// Word mode holds clusters in word_ and spaces in spaces_ until a space, newline or the end
// decides whether they fit on the current line. Hard mode writes clusters directly. line_width_
// counts visible columns on the current output line; state_ follows the escapes written, so
// breakLine can close and re-open the styles.
class Wrapper {
 public:
  Wrapper(int width, bool words) : width_(width), words_(words) {}

  std::string Run(std::string_view text) {
    out_.reserve(text.size() + text.size() / 8);
    Scanner sc(text);
    Segment seg;
    while (sc.Next(seg)) {
      switch (seg.Kind) {
        case Segment::Kind::Escape:
          // In word mode escapes travel with the pending word, so they land on the same side of a
          // break as the text after them.
          if (words_) {
            word_.push_back(seg);
          } else {
            emit(seg);
          }
          break;
        case Segment::Kind::Newline:
          flushWord();
          breakLine();
          break;
        case Segment::Kind::Cluster:
          if (!words_) {
            // Breaks only before a cluster with width on a non-empty line. A cluster wider than
            // width_ therefore gets a line of its own instead of looping.
            if (seg.Width > 0 && line_width_ > 0 && line_width_ + seg.Width > width_) breakLine();
            emit(seg);
          } else if (seg.Text == " ") {
            if (word_width_ > 0) {
              flushWord();
            } else {
              // Escapes seen since the last space stay in order before this space.
              spaces_.insert(spaces_.end(), word_.begin(), word_.end());
              word_.clear();
            }
            spaces_.push_back(seg);
            space_width_ += seg.Width;
          } else {
            word_.push_back(seg);
            word_width_ += seg.Width;
          }
          break;
      }
    }
    // Flushes the last word. Trailing spaces with no word after them are written while they fit.
    flushWord();
    return std::move(out_);
  }

 private:
  // Only clusters add to the line width; escapes only update state_.
  void emit(const Segment& s) {
    out_.append(s.Text);
    if (s.Kind == Segment::Kind::Escape) {
      state_.Apply(s.Text);
    } else {
      line_width_ += s.Width;
    }
  }

  // Also handles the text's own line feeds, so every output line closes its styles and the next
  // line re-opens them.
  void breakLine() {
    if (state_.Active()) out_.append(kResetSgr);
    out_.push_back('\n');
    out_.append(state_.Open());
    line_width_ = 0;
  }

  // Emits the pending spaces, or drops them (keeping their escapes) at a break. Spaces that
  // would run past the width are dropped too.
  void flushSpaces(bool drop) {
    for (const auto& s : spaces_) {
      if (s.Kind == Segment::Kind::Escape) {
        emit(s);
      } else if (!drop && line_width_ + s.Width <= width_) {
        emit(s);
      }
    }
    spaces_.clear();
    space_width_ = 0;
  }

  void flushWord() {
    // A word never breaks a line it would start, so "  ab cd" keeps its indentation. A word wider
    // than the line is split cluster by cluster in the loop below. For "abcdefghij xy" at width 4
    // this gives "abcd", "efgh", "ij", then "xy" on a new line, because 2 + 1 + 2 exceeds 4.
    if (word_width_ > 0 && line_width_ > 0 && line_width_ + space_width_ + word_width_ > width_) {
      flushSpaces(true);
      breakLine();
    } else {
      flushSpaces(false);
    }
    for (const auto& s : word_) {
      if (s.Kind == Segment::Kind::Cluster && s.Width > 0 && line_width_ > 0 &&
          line_width_ + s.Width > width_) {
        breakLine();
      }
      emit(s);
    }
    word_.clear();
    word_width_ = 0;
  }

  int width_;
  bool words_;
  std::string out_;
  SgrState state_;
  int line_width_ = 0;
  // Held segments include escapes; word_width_ and space_width_ count cluster columns only.
  std::vector<Segment> word_, spaces_;
  int word_width_ = 0, space_width_ = 0;
};

}  // namespace

// A width of zero or less returns the text unchanged, escapes and all.
std::string WordWrap(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  return Wrapper(width, true).Run(text);
}

std::string HardWrap(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  return Wrapper(width, false).Run(text);
}

// "a\n" gives {"a", ""}, and empty text gives one empty line.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  forEachLine(text, [&](std::string_view line, bool) { out.emplace_back(line); });
  return out;
}

}  // namespace penlark::tui
