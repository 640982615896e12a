#include "textwidth/textwidth.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>

namespace penlark::textwidth {
namespace {

constexpr char kEsc = '\x1b';

bool isRegionalIndicator(int32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// Width of one code point as the cluster rules see it (controls and invalid code points are 0).
int codepointWidth(int32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  return std::clamp(utf8proc_charwidth(cp), 0, 2);
}

// The end of the escape sequence that starts at pos (text[pos] is ESC).
size_t escapeEnd(std::string_view text, size_t pos) {
  size_t n = text.size();
  if (pos + 1 >= n) return n;
  char kind = text[pos + 1];
  if (kind == '[') {
    for (size_t i = pos + 2; i < n; ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x40 && c <= 0x7E) return i + 1;
    }
    return n;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // String sequences end with BEL or with ST (ESC \).
    for (size_t i = pos + 2; i < n; ++i) {
      if (text[i] == '\a') return i + 1;
      if (text[i] == kEsc && i + 1 < n && text[i + 1] == '\\') return i + 2;
    }
    return n;
  }
  // ESC, any intermediate bytes (0x20-0x2F), then one final byte.
  size_t i = pos + 1;
  while (i < n && static_cast<unsigned char>(text[i]) >= 0x20 && static_cast<unsigned char>(text[i]) <= 0x2F)
    ++i;
  return std::min(i + 1, n);
}

// The end of the grapheme cluster that starts at pos, and its width. A cluster never takes in
// a line feed or an ESC, so escape sequences and line breaks stay separate segments.
size_t clusterEnd(std::string_view text, size_t pos, int* width) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto n = static_cast<utf8proc_ssize_t>(text.size());
  auto c = static_cast<unsigned char>(text[pos]);
  // Fast path: an ASCII character followed by ASCII (or the end) is a cluster of its own.
  if (c < 0x80 && (pos + 1 >= text.size() || static_cast<unsigned char>(text[pos + 1]) < 0x80) &&
      !(c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n')) {
    *width = (c >= 0x20 && c < 0x7F) ? 1 : 0;
    return pos + 1;
  }
  int32_t cp = 0;
  utf8proc_ssize_t len = utf8proc_iterate(bytes + pos, n - static_cast<utf8proc_ssize_t>(pos), &cp);
  if (len <= 0) {
    *width = 1;  // an invalid byte: drawn as one replacement character
    return pos + 1;
  }
  // Fast path: a code point with no joining behaviour, followed by ASCII, a line break, ESC, the
  // end, or another code point with none, is a cluster of its own (box drawing, most CJK text).
  const size_t after = pos + static_cast<size_t>(len);
  if (utf8proc_get_property(cp)->boundclass == UTF8PROC_BOUNDCLASS_OTHER) {
    bool alone = after >= text.size() || static_cast<unsigned char>(text[after]) < 0x80;
    if (!alone) {
      int32_t next = 0;
      if (utf8proc_iterate(bytes + after, n - static_cast<utf8proc_ssize_t>(after), &next) <= 0) {
        alone = true;  // an invalid byte ends the cluster
      } else {
        const auto bc = utf8proc_get_property(next)->boundclass;
        alone = bc == UTF8PROC_BOUNDCLASS_OTHER || bc == UTF8PROC_BOUNDCLASS_CONTROL;
      }
    }
    if (alone) {
      *width = codepointWidth(cp);
      return after;
    }
  }
  int first = codepointWidth(cp);
  bool emoji_presentation = false;
  int regional = isRegionalIndicator(cp) ? 1 : 0;
  utf8proc_int32_t state = 0;
  int32_t prev = cp;
  size_t i = after;
  // Prime the break state with the first code point.
  utf8proc_grapheme_break_stateful(0, prev, &state);
  while (i < text.size()) {
    if (text[i] == '\n' || text[i] == kEsc) break;
    int32_t next = 0;
    utf8proc_ssize_t l = utf8proc_iterate(bytes + i, n - static_cast<utf8proc_ssize_t>(i), &next);
    if (l <= 0) break;
    if (utf8proc_grapheme_break_stateful(prev, next, &state)) break;
    if (next == 0xFE0F) emoji_presentation = true;
    if (isRegionalIndicator(next)) ++regional;
    if (first == 0) first = codepointWidth(next);
    prev = next;
    i += static_cast<size_t>(l);
  }
  int w = first;
  if (w > 0 && emoji_presentation) w = 2;
  if (regional >= 2) w = 2;
  *width = w;
  return i;
}

}  // namespace

bool Scanner::Next(Segment& seg) {
  if (pos_ >= text_.size()) return false;
  char c = text_[pos_];
  size_t end;
  if (c == kEsc) {
    end = escapeEnd(text_, pos_);
    seg.Kind = Segment::Kind::Escape;
    seg.Width = 0;
  } else if (c == '\n') {
    end = pos_ + 1;
    seg.Kind = Segment::Kind::Newline;
    seg.Width = 0;
  } else {
    int w = 0;
    end = clusterEnd(text_, pos_, &w);
    seg.Kind = Segment::Kind::Cluster;
    seg.Width = w;
  }
  seg.Text = text_.substr(pos_, end - pos_);
  pos_ = end;
  return true;
}

int ClusterWidth(std::string_view cluster) {
  if (cluster.empty()) return 0;
  int w = 0;
  clusterEnd(cluster, 0, &w);
  return w;
}

int StringWidth(std::string_view text) {
  int widest = 0, cur = 0;
  const size_t n = text.size();
  size_t pos = 0;
  auto printable = [&](size_t i) { return text[i] >= 0x20 && text[i] < 0x7F; };
  while (pos < n) {
    if (printable(pos)) {
      // A run of printable ASCII is one column a byte. Its last byte may begin a cluster with a
      // mark that follows, so that one is left to the cluster rules.
      size_t end = pos + 1;
      while (end < n && printable(end)) ++end;
      if (end < n && static_cast<unsigned char>(text[end]) >= 0x80) --end;
      if (end > pos) {
        cur += static_cast<int>(end - pos);
        pos = end;
        continue;
      }
    }
    if (text[pos] == kEsc) {
      pos = escapeEnd(text, pos);
    } else if (text[pos] == '\n') {
      widest = std::max(widest, cur);
      cur = 0;
      ++pos;
    } else {
      int w = 0;
      pos = clusterEnd(text, pos, &w);
      cur += w;
    }
  }
  return std::max(widest, cur);
}

std::vector<std::string_view> Graphemes(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end;
    if (text[pos] == '\n' || text[pos] == kEsc) {
      end = pos + 1;
    } else {
      int w = 0;
      end = clusterEnd(text, pos, &w);
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string ExpandTabs(std::string_view text, int stop, int& col) {
  stop = std::max(stop, 1);
  std::string out;
  out.reserve(text.size());
  Scanner scanner(text);
  for (Segment seg; scanner.Next(seg);) {
    if (seg.Kind == Segment::Kind::Newline) {
      col = 0;
    } else if (seg.Kind == Segment::Kind::Cluster && seg.Text == "\t") {
      const int n = stop - col % stop;
      out.append(static_cast<size_t>(n), ' ');
      col += n;
      continue;
    } else {
      col += seg.Width;
    }
    out.append(seg.Text);
  }
  return out;
}

std::string ExpandTabs(std::string_view text, int stop) {
  if (text.find('\t') == std::string_view::npos) return std::string(text);
  int col = 0;
  return ExpandTabs(text, stop, col);
}

std::string StripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t esc = text.find(kEsc, pos);
    if (esc == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, esc - pos));
    pos = escapeEnd(text, esc);
  }
  return out;
}

}  // namespace penlark::textwidth
