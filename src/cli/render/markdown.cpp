/*
 * Renders Markdown as styled terminal text at a fixed width. Render joins CRLF line ends, passes
 * the text through the terminal sanitiser, the maths normaliser and the CJK emphasis fix, then
 * parses it with cmark-gfm. The parse uses the library's table extension and an own inline "math"
 * extension triggered by '$'. A Walker then turns the tree into lines: wrapped paragraphs,
 * headings, lists, fenced code behind a gutter, quotes, and tables whose columns shrink to fit.
 * Every parse, including a lazy second parse used to recognise autolinks, runs under one
 * process-wide lock.
 */
#include "cli/render/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <cmark-gfm/chunk.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/strings.h"
#include "base/term.h"
#include "base/utf8.h"
#include "cli/render/tex.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "textwidth/textwidth.h"

namespace penlark::cli {
namespace {

// The parser library keeps process-wide tables that attaching and freeing extensions change:
// every parse, from creating the parser to freeing it, holds this lock.
std::mutex& parserLock() {
  static std::mutex mu;
  return mu;
}

// Ext is the own extension and Kind the node type it registered. Table is the library's table
// extension, or null when the lookup fails.
struct MathExtension {
  cmark_syntax_extension* Ext = nullptr;
  cmark_node_type Kind = CMARK_NODE_NONE;
  cmark_syntax_extension* Table = nullptr;
};

MathExtension& mathExtension();

const char* mathTypeString(cmark_syntax_extension*, cmark_node*) { return "math"; }

// Math nodes never take children.
int mathCanContain(cmark_syntax_extension*, cmark_node*, cmark_node_type) { return 0; }

bool isTableCell(cmark_node* node) {
  const char* t = cmark_node_get_type_string(node);
  return t != nullptr && std::strcmp(t, "table_cell") == 0;
}

// The parser calls this only at '$', the one special character registered. When FindMathSpan finds
// no span in the rest of the chunk, nullptr leaves the '$' as ordinary text. Otherwise the
// parser's offset moves past span->Length bytes, so parsing resumes after the closing delimiter.
cmark_node* matchMath(cmark_syntax_extension* ext, cmark_parser*, cmark_node* parent, unsigned char character,
                      cmark_inline_parser* inline_parser) {
  if (character != '$') return nullptr;
  const cmark_chunk* chunk = cmark_inline_parser_get_chunk(inline_parser);
  const int offset = cmark_inline_parser_get_offset(inline_parser);
  // Guards the byte range before a view is built over the chunk.
  if (chunk == nullptr || offset < 0 || offset >= chunk->len) return nullptr;
  const std::string_view rest(reinterpret_cast<const char*>(chunk->data) + offset,
                              static_cast<size_t>(chunk->len - offset));
  auto span = FindMathSpan(rest);
  if (!span) return nullptr;
  cmark_node* node = nullptr;
  if (isTableCell(parent)) {
    // Table cells refuse inline nodes of other extensions: a code span marked as ours carries
    // the maths there.
    node = cmark_node_new_with_mem(CMARK_NODE_CODE, cmark_get_default_mem_allocator());
    cmark_node_set_literal(node, span->Value.c_str());
    cmark_node_set_syntax_extension(node, ext);
  } else {
    node = cmark_node_new_with_mem(mathExtension().Kind, cmark_get_default_mem_allocator());
    cmark_node_set_syntax_extension(node, ext);
    cmark_node_set_string_content(node, span->Value.c_str());
  }
  cmark_inline_parser_set_offset(inline_parser, offset + static_cast<int>(span->Length));
  return node;
}

// Built once, under the parser lock.
MathExtension& mathExtension() {
  // The lambda runs once. The core extensions must be registered before "table" can be found, and
  // '$' is stored in the list as an integer cast to a pointer.
  static MathExtension m = [] {
    MathExtension x;
    cmark_gfm_core_extensions_ensure_registered();
    x.Table = cmark_find_syntax_extension("table");
    x.Ext = cmark_syntax_extension_new("math");
    // Registers a new inline node kind; math nodes outside tables get this kind.
    x.Kind = cmark_syntax_extension_add_node(1);
    cmark_syntax_extension_set_match_inline_func(x.Ext, matchMath);
    cmark_syntax_extension_set_get_type_string_func(x.Ext, mathTypeString);
    cmark_syntax_extension_set_can_contain_func(x.Ext, mathCanContain);
    cmark_mem* mem = cmark_get_default_mem_allocator();
    cmark_syntax_extension_set_special_inline_chars(
        x.Ext, cmark_llist_append(mem, nullptr, reinterpret_cast<void*>(static_cast<uintptr_t>('$'))));
    return x;
  }();
  return m;
}

struct DocDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
using Doc = std::unique_ptr<cmark_node, DocDeleter>;

// The table extension is attached only when it was found. The parser is freed right after
// finishing, while the tree stays owned by the returned Doc.
Doc parse(std::string_view text) {
  std::lock_guard lock(parserLock());
  MathExtension& m = mathExtension();
  cmark_parser* p = cmark_parser_new(CMARK_OPT_DEFAULT);
  if (m.Table != nullptr) cmark_parser_attach_syntax_extension(p, m.Table);
  cmark_parser_attach_syntax_extension(p, m.Ext);
  cmark_parser_feed(p, text.data(), text.size());
  Doc doc(cmark_parser_finish(p));
  cmark_parser_free(p);
  return doc;
}

// A null literal becomes an empty view, so callers need no null checks.
std::string_view literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s == nullptr ? std::string_view() : std::string_view(s);
}

std::string_view typeString(cmark_node* n) {
  const char* s = cmark_node_get_type_string(n);
  return s == nullptr ? std::string_view() : std::string_view(s);
}

// Always returns at least one element. "" gives {""}, and "a\n" gives {"a", ""}.
std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    out.emplace_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Returns "" for n <= 0.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Where a link's text stands: the line and the first and last column of its first text node.
using TextPlace = std::tuple<int, int, int>;

// Only a link whose first child is a text node has a place. A link beginning with emphasis or code
// gets none and so never counts as an angle link.
std::optional<TextPlace> textPlace(cmark_node* link) {
  cmark_node* t = cmark_node_first_child(link);
  if (t == nullptr || cmark_node_get_type(t) != CMARK_NODE_TEXT) return std::nullopt;
  return TextPlace{cmark_node_get_start_line(t), cmark_node_get_start_column(t),
                   cmark_node_get_end_column(t)};
}

// The places of the links written "<address>" in text. The tree does not tell an autolink from a
// bracketed link whose text is its address, and the columns the parser gives a link are offset
// inside some blocks, so the source cannot be read at them. A second parse of the text with
// every "[" turned into a letter finds exactly the links written in angles (nothing else can
// form one), and as the bytes keep their places, their texts get the same columns as in the
// first parse, offsets and all.
std::set<TextPlace> angleLinks(std::string text) {
  // Swapping one byte for one byte keeps every offset, which is what lets the places match. parse
  // takes the lock again, and the Walker calls this only after the first parse has released it.
  std::replace(text.begin(), text.end(), '[', 'x');
  Doc doc = parse(text);
  std::set<TextPlace> out;
  cmark_iter* it = cmark_iter_new(doc.get());
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(n) != CMARK_NODE_LINK) continue;
    if (auto place = textPlace(n)) out.insert(*place);
  }
  cmark_iter_free(it);
  return out;
}

// Walks one parsed tree and appends its lines at width_. Most blocks end with a blank line.
// source_ must outlive the Walker, because angleLinks reparses it when a link first needs that.
class Walker {
 public:
  // source is the text the tree was parsed from.
  Walker(int width, std::string_view source) : width_(width), source_(source) {}

  void renderBlocks(std::string& out, cmark_node* node, int indent) {
    for (cmark_node* c = cmark_node_first_child(node); c != nullptr; c = cmark_node_next(c)) {
      renderBlock(out, c, indent);
    }
  }

  // HTML blocks are dropped. Tables are recognised by their type string because the extension
  // gives them no fixed node type. Any other unknown block renders its children.
  void renderBlock(std::string& out, cmark_node* node, int indent) {
    const std::string pad(static_cast<size_t>(indent), ' ');
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_THEMATIC_BREAK:
        // The rule is at least 8 columns wide, even when the indent leaves less room.
        out += pad + Dim(repeat("─", std::max(width_ - indent, 8))) + "\n\n";
        return;
      case CMARK_NODE_HEADING:
        renderHeading(out, node, indent);
        return;
      case CMARK_NODE_PARAGRAPH:
        // A paragraph in a tight list item gets no blank line after it.
        renderInlineBlock(out, node, indent, !inTightList(node));
        return;
      case CMARK_NODE_LIST:
        renderList(out, node, indent);
        return;
      case CMARK_NODE_CODE_BLOCK:
        renderFenced(out, node, indent);
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        renderBlockquote(out, node, indent);
        return;
      case CMARK_NODE_HTML_BLOCK:
        return;
      default:
        break;
    }
    if (typeString(node) == "table") {
      renderTable(out, node, indent);
      return;
    }
    renderBlocks(out, node, indent);
  }

  std::string collectInline(cmark_node* node) {
    std::string buf;
    appendInline(buf, node);
    return buf;
  }

  // A block's inline text as it is laid out: tabs stand for the blanks up to the next tab stop,
  // counted from the start of the text, so that wrapping and widths count them and no tab
  // reaches the terminal.
  std::string layoutInline(cmark_node* node) {
    return textwidth::ExpandTabs(collectInline(node), textwidth::kTerminalTabStop);
  }

 private:
  static bool inTightList(cmark_node* paragraph) {
    cmark_node* item = cmark_node_parent(paragraph);
    if (item == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
    cmark_node* list = cmark_node_parent(item);
    return list != nullptr && cmark_node_get_list_tight(list) != 0;
  }

  // True for math nodes and for the code nodes matchMath makes inside table cells, since both
  // carry the extension.
  bool isMathCode(cmark_node* n) const {
    return cmark_node_get_syntax_extension(n) != nullptr && cmark_node_get_syntax_extension(n) == mathExtension().Ext;
  }

  // Inline HTML is dropped. A soft break becomes a blank and a hard break becomes '\n'.
  void appendInline(std::string& buf, cmark_node* node) {
    for (cmark_node* c = cmark_node_first_child(node); c != nullptr; c = cmark_node_next(c)) {
      const cmark_node_type t = cmark_node_get_type(c);
      switch (t) {
        case CMARK_NODE_TEXT:
          buf += literal(c);
          continue;
        case CMARK_NODE_SOFTBREAK:
          buf += ' ';
          continue;
        case CMARK_NODE_LINEBREAK:
          buf += '\n';
          continue;
        case CMARK_NODE_CODE:
          buf += isMathCode(c) ? Italic(literal(c)) : Accent(literal(c));
          continue;
        case CMARK_NODE_STRONG:
          buf += Bold(collectInline(c));
          continue;
        case CMARK_NODE_EMPH:
          buf += Italic(collectInline(c));
          continue;
        case CMARK_NODE_HTML_INLINE:
          continue;
        case CMARK_NODE_LINK: {
          const std::string text = collectInline(c);
          const char* url_c = cmark_node_get_url(c);
          const std::string url = url_c == nullptr ? std::string() : std::string(url_c);
          // An autolink ("<url>") is shown as the address alone; a link written with brackets
          // (inline or by reference) keeps its destination, even when its text is the same address.
          if (!url.empty() && (text == url || "mailto:" + text == url) && writtenInAngles(c)) {
            buf += text;
          } else {
            buf += text;
            buf += Dim(" (" + url + ")");
          }
          continue;
        }
        default:
          break;
      }
      if (t == mathExtension().Kind) {
        const char* v = cmark_node_get_string_content(c);
        buf += Italic(v == nullptr ? std::string_view() : std::string_view(v));
        continue;
      }
      appendInline(buf, c);  // images show their alt text; unknown kinds their children
    }
  }

  // Whether a link was written "<address>"; the second parse runs only when a link needs it.
  bool writtenInAngles(cmark_node* link) {
    // Links without a text place return false before any second parse runs.
    const auto place = textPlace(link);
    if (!place) return false;
    if (!angles_) angles_ = angleLinks(std::string(source_));
    return angles_->contains(*place);
  }

  void renderInlineBlock(std::string& out, cmark_node* node, int indent, bool paragraph) {
    const std::string text = layoutInline(node);
    const std::string pad(static_cast<size_t>(indent), ' ');
    // The wrap width never falls below 4 columns, whatever the indent.
    for (const std::string& line : splitLines(WrapAnsi(text, std::max(width_ - indent, 4)))) {
      out += pad + line + "\n";
    }
    if (paragraph) out += "\n";
  }

  void renderHeading(std::string& out, cmark_node* node, int indent) {
    const std::string text = layoutInline(node);
    const std::string pad(static_cast<size_t>(indent), ' ');
    out += pad + Bold(Accent(text)) + "\n";
    // Only level-1 headings get an underline, as wide as the heading text.
    if (cmark_node_get_heading_level(node) == 1) out += pad + Accent(repeat("─", VisibleWidth(text))) + "\n";
    out += "\n";
  }

  // Ordered lists always number from 1, whatever start the source gave. Continuation lines align
  // under the text: with indent 0 and marker "10.", they start after 4 blanks. An item that does
  // not begin with a paragraph gets a line break after its marker, and its blocks are indented by
  // 2.
  void renderList(std::string& out, cmark_node* list, int indent) {
    const bool ordered = cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
    const std::string pad(static_cast<size_t>(indent), ' ');
    int counter = 1;
    for (cmark_node* item = cmark_node_first_child(list); item != nullptr; item = cmark_node_next(item)) {
      if (cmark_node_get_type(item) != CMARK_NODE_ITEM) continue;
      const std::string marker = ordered ? std::to_string(counter++) + "." : std::string("•");
      out += pad + Accent(marker) + " ";
      const int m = VisibleWidth(marker);
      cmark_node* first = cmark_node_first_child(item);
      if (first != nullptr && cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH) {
        const std::string text = layoutInline(first);
        const std::string cont(static_cast<size_t>(indent + m + 1), ' ');
        bool first_line = true;
        for (const std::string& line : splitLines(WrapAnsi(text, std::max(width_ - indent - m - 1, 4)))) {
          out += (first_line ? std::string() : cont) + line + "\n";
          first_line = false;
        }
        for (cmark_node* c = cmark_node_next(first); c != nullptr; c = cmark_node_next(c)) {
          renderBlock(out, c, indent + m + 1);
        }
      } else {
        out += "\n";
        renderBlocks(out, item, indent + 2);
      }
    }
    out += "\n";
  }

  // One trailing newline is dropped. An empty literal prints no code lines, only the blank after.
  // A literal of "\n" prints one empty gutter line.
  void renderFenced(std::string& out, cmark_node* node, int indent) {
    const std::string gutter = std::string(static_cast<size_t>(indent), ' ') + Dim("│ ");
    std::string_view code = literal(node);
    if (!code.empty() && code.back() == '\n') code.remove_suffix(1);
    if (!code.empty() || !literal(node).empty()) {
      for (const std::string& line : splitLines(textwidth::ExpandTabs(code, textwidth::kTerminalTabStop))) {
        out += gutter + Accent(line) + "\n";
      }
    }
    out += "\n";
  }

  // Children render at indent 0 into a separate buffer. Trailing newlines are trimmed, then every
  // line, blank separators included, gets the dimmed bar.
  void renderBlockquote(std::string& out, cmark_node* node, int indent) {
    std::string inner;
    renderBlocks(inner, node, 0);
    while (!inner.empty() && inner.back() == '\n') inner.pop_back();
    const std::string pad(static_cast<size_t>(indent), ' ');
    for (const std::string& line : splitLines(inner)) out += pad + Dim("▎ ") + Dim(line) + "\n";
    out += "\n";
  }

  using Row = std::vector<std::string>;

  Row collectCells(cmark_node* row) {
    Row cells;
    for (cmark_node* c = cmark_node_first_child(row); c != nullptr; c = cmark_node_next(c)) {
      cells.emplace_back(base::strings::TrimSpace(layoutInline(c)));
    }
    return cells;
  }

  // The column count is the widest of the header and the rows. avail subtracts 3 columns per " │ "
  // separator and keeps at least 3 per column. Widths over avail shrink in proportion, rounded
  // down with a floor of 3. Example: width 40, indent 0, columns of 30 and 50 give avail 37, total
  // 80, widths 13 and 23, so 39 columns with the separator.
  void renderTable(std::string& out, cmark_node* table, int indent) {
    Row header;
    std::vector<Row> rows;
    for (cmark_node* r = cmark_node_first_child(table); r != nullptr; r = cmark_node_next(r)) {
      if (cmark_gfm_extensions_get_table_row_is_header(r) != 0) {
        header = collectCells(r);
      } else {
        rows.push_back(collectCells(r));
      }
    }
    if (header.empty() && rows.empty()) return;
    size_t ncols = header.size();
    for (const Row& r : rows) ncols = std::max(ncols, r.size());
    if (ncols == 0) return;
    const int n = static_cast<int>(ncols);
    std::vector<int> widths(ncols, 0);
    auto measure = [&](const Row& r) {
      for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], VisibleWidth(r[i]));
    };
    measure(header);
    for (const Row& r : rows) measure(r);
    const int avail = std::max(width_ - indent - 3 * (n - 1), 3 * n);
    int total = 0;
    for (int w : widths) total += w;
    if (total > avail) {
      for (int& w : widths) w = std::max(w * avail / total, 3);
    }
    const std::string prefix(static_cast<size_t>(indent), ' ');
    if (!header.empty()) {
      renderTableRow(out, header, widths, prefix, true);
      out += prefix;
      for (size_t i = 0; i < ncols; ++i) {
        if (i > 0) out += Dim("─┼─");
        out += Dim(repeat("─", widths[i]));
      }
      out += "\n";
    }
    for (const Row& r : rows) renderTableRow(out, r, widths, prefix, false);
    out += "\n";
  }

  // Each cell wraps separately, and the row is as tall as its tallest cell. Shorter cells and
  // missing cells are padded with blanks, so the separators stay in line.
  static void renderTableRow(std::string& out, const Row& row, const std::vector<int>& widths,
                             const std::string& prefix, bool header) {
    std::vector<std::vector<std::string>> cells;
    size_t height = 0;
    for (size_t i = 0; i < widths.size(); ++i) {
      const std::string text = i < row.size() ? row[i] : std::string();
      cells.push_back(splitLines(WrapAnsi(text, std::max(widths[i], 4))));
      height = std::max(height, cells.back().size());
    }
    for (size_t line = 0; line < height; ++line) {
      out += prefix;
      for (size_t i = 0; i < widths.size(); ++i) {
        if (i > 0) out += Dim(" │ ");
        std::string cell = PadRight(line < cells[i].size() ? cells[i][line] : std::string(), widths[i]);
        out += header ? Bold(cell) : cell;
      }
      out += "\n";
    }
  }

  int width_;
  std::string_view source_;
  // Stays empty until the first link whose text equals its address.
  std::optional<std::set<TextPlace>> angles_;  // the places of the "<address>" links, once needed
};

}  // namespace

// ASCII is never counted. The CJK symbols block and the punctuation parts of the fullwidth forms
// count directly. Any other code point counts when utf8proc puts it in a punctuation category.
bool IsCjkPunct(char32_t c) {
  if (c <= 0x7F) return false;
  if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
      (c >= 0xFF3B && c <= 0xFF3F) || (c >= 0xFF5B && c <= 0xFF65)) {
    return true;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// After a closing "**" whose previous character is non-ASCII punctuation, a blank is inserted. For
// example, "**重要。**後" becomes "**重要。** 後". Under the CommonMark flanking rules, a run that follows
// punctuation and precedes a letter does not close, and the blank lets it close. Fences, code
// spans and the bytes inside them are copied untouched. The strong state resets at each newline.
std::string FixCjkEmphasis(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool fence = false, code = false, strong = false;
  // The character just before position i of the input.
  auto before = [&](size_t i) {
    // Steps back over at most 3 continuation bytes, to the lead byte of the previous UTF-8
    // sequence.
    size_t start = i - 1;
    while (start > 0 && i - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return base::utf8::Decode(text.substr(start, i - start)).Rune;
  };
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '`' && text.compare(i, 3, "```") == 0) {
      out += "```";
      fence = !fence;
      i += 3;
      continue;
    }
    if (text[i] == '`' && !fence) {
      out += '`';
      code = !code;
      ++i;
      continue;
    }
    const auto d = base::utf8::Decode(text.substr(i));
    if (fence || code) {
      out.append(text.substr(i, d.Width));
      i += d.Width;
      continue;
    }
    if (text[i] == '\n') {
      out += '\n';
      strong = false;
      ++i;
      continue;
    }
    if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      out += "**";
      // The i > 0 test keeps before from reading at i - 1 when i is 0.
      if (strong && i > 0) {
        const char32_t prev = before(i);
        if (prev != ' ' && prev != '\t' && prev != '\n' && prev != '\r' && IsCjkPunct(prev)) out += ' ';
      }
      strong = !strong;
      i += 2;
      continue;
    }
    out.append(text.substr(i, d.Width));
    i += d.Width;
  }
  return out;
}

// A width of 0 or less falls back to 80 columns.
MdRenderer::MdRenderer(int width) : width_(width <= 0 ? 80 : width) {}

// Whitespace-only input returns "". Only CRLF pairs are joined; a lone '\r' is kept. The Walker
// gets exactly the text that was parsed, so angleLinks finds the same columns. A non-empty result
// ends in exactly one newline.
std::string MdRenderer::Render(std::string_view markdown) {
  if (base::strings::TrimSpace(markdown).empty()) return "";
  // Line ends of either kind, then control sequences made visible before any styling of ours.
  std::string text;
  text.reserve(markdown.size());
  for (size_t i = 0; i < markdown.size(); ++i) {
    if (markdown[i] == '\r' && i + 1 < markdown.size() && markdown[i + 1] == '\n') continue;
    text += markdown[i];
  }
  text = FixCjkEmphasis(NormalizeMath(base::SanitizeTerminal(text)));
  Doc doc = parse(text);
  std::string out;
  out.reserve(text.size() * 2);
  Walker(width_, text).renderBlocks(out, doc.get(), 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) return "";
  out += '\n';
  return out;
}

}  // namespace penlark::cli
