// Editing one configuration file in place. The change is worked out on configuration trees (the
// file's tree before and after it, both rendered in full), and only the statements of the keys it
// altered are rewritten in the file's text: a changed value is replaced where it stands, a new key
// goes after the last key of its table, a removed key's lines go, a new table or array entry is
// appended at the end. Comments, blank lines, key order and every other byte stay as they were.

#include <toml++/toml.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "base/format.h"
#include "base/log.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/internal.h"

namespace penlark::config::internal {
namespace {

// One step of a path into a TOML document: a key, and for an element of an array of tables its
// position in the array.
struct Seg {
  std::string Key;
  int Index = -1;
  bool operator==(const Seg&) const = default;
};
using Path = std::vector<Seg>;

// A step without an index in prefix stands for the whole array: it matches every element.
bool hasPrefix(const Path& p, const Path& prefix) {
  return p.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), p.begin(), [](const Seg& want, const Seg& got) {
           return want.Key == got.Key && (want.Index < 0 || want.Index == got.Index);
         });
}

Path child(Path p, std::string_view key) {
  p.push_back({std::string(key), -1});
  return p;
}

Path element(Path p, int index) {
  p.back().Index = index;
  return p;
}

std::string pathText(const Path& p) {
  std::string out;
  for (const auto& s : p) {
    if (!out.empty()) out += '.';
    out += KeyTOML(s.Key);
  }
  return out;
}

enum class StmtKind { Table, ArrayTable, KeyValue, Member };

// A statement of the text: a table header, a key-value line or a member of an inline table.
struct Stmt {
  StmtKind Kind = StmtKind::KeyValue;
  Path At;           // the table's path (an array element's with its index), or the key's
  size_t Begin = 0;  // headers and key-values: the start of the first line; members: the key
  size_t End = 0;    // headers and key-values: after the last line's break; members: the value's end
  size_t ValueBegin = 0;
  size_t ValueEnd = 0;
  int Section = -1;                              // key-values: the header they follow (-1: the root table)
  int Parent = -1;                               // members: the inline table holding them
  bool Inline = false;                           // the value is an inline table
  std::vector<std::pair<size_t, size_t>> Items;  // the items of an array value, where each begins and ends
};

// Finds the statements of a TOML text that the TOML reader has accepted already; it follows the
// grammar only as far as telling where each statement and value begins and ends.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  base::Result<std::vector<Stmt>> Run() {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    int section = -1;
    Path section_path;
    while (i_ < s_.size()) {
      const size_t line = i_;
      skipBlanks();
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (c == '\n' || c == '\r' || c == '#') {
        skipLine();
        continue;
      }
      if (c == '[') {
        const bool array = at("[[");
        i_ += array ? 2 : 1;
        PL_ASSIGN_OR_RETURN(auto keys, dottedKey());
        skipBlanks();
        if (!consume(array ? "]]" : "]")) return base::Fail(fail());
        skipLine();
        Stmt h;
        h.Kind = array ? StmtKind::ArrayTable : StmtKind::Table;
        h.At = headerPath(keys, array);
        h.Begin = line;
        h.End = i_;
        section = static_cast<int>(out_.size());
        section_path = h.At;
        out_.push_back(std::move(h));
        continue;
      }
      PL_ASSIGN_OR_RETURN(size_t kv, keyValue(line, section_path, section, -1));
      skipLine();
      out_[kv].End = i_;
    }
    return std::move(out_);
  }

 private:
  base::Error fail() const { return base::Error(base::Sprintf("unexpected text at byte %d", i_)); }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool at(std::string_view t) const { return s_.substr(i_).starts_with(t); }
  bool consume(std::string_view t) {
    if (!at(t)) return false;
    i_ += t.size();
    return true;
  }
  void skipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // To the start of the next line.
  void skipLine() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    if (i_ < s_.size()) ++i_;
  }

  // The table a header names; an array's elements are counted so that a later header inside the
  // last element finds it.
  Path headerPath(const std::vector<std::string>& keys, bool array) {
    Path p;
    std::string id;
    for (size_t k = 0; k < keys.size(); ++k) {
      p.push_back({keys[k], -1});
      id += '\x1e' + keys[k];
      if (k + 1 == keys.size() && array) {
        p.back().Index = arrays_[id]++;
      } else if (auto it = arrays_.find(id); it != arrays_.end()) {
        p.back().Index = it->second - 1;
      }
      if (p.back().Index >= 0) id += '\x1f' + std::to_string(p.back().Index);
    }
    return p;
  }

  base::Result<std::vector<std::string>> dottedKey() {
    std::vector<std::string> keys;
    for (;;) {
      skipBlanks();
      PL_ASSIGN_OR_RETURN(std::string k, simpleKey());
      keys.push_back(std::move(k));
      skipBlanks();
      if (!consume(".")) return keys;
    }
  }

  base::Result<std::string> simpleKey() {
    if (consume("'")) {
      const size_t end = s_.find('\'', i_);
      if (end == std::string_view::npos) return base::Fail(fail());
      std::string k(s_.substr(i_, end - i_));
      i_ = end + 1;
      return k;
    }
    if (consume("\"")) return basicKey();
    const size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-'))
        break;
      ++i_;
    }
    if (i_ == start) return base::Fail(fail());
    return std::string(s_.substr(start, i_ - start));
  }

  // A quoted key after its opening quote, escapes decoded.
  base::Result<std::string> basicKey() {
    std::string k;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return k;
      if (c != '\\') {
        k += c;
        continue;
      }
      const char e = peek();
      ++i_;
      switch (e) {
        case 'b':
          k += '\b';
          break;
        case 't':
          k += '\t';
          break;
        case 'n':
          k += '\n';
          break;
        case 'f':
          k += '\f';
          break;
        case 'r':
          k += '\r';
          break;
        case 'e':
          k += '\x1b';
          break;
        case 'u':
        case 'U': {
          const size_t n = e == 'u' ? 4 : 8;
          if (i_ + n > s_.size()) return base::Fail(fail());
          base::utf8::AppendRune(
              k, static_cast<char32_t>(std::stoul(std::string(s_.substr(i_, n)), nullptr, 16)));
          i_ += n;
          break;
        }
        default:
          k += e;
          break;
      }
    }
    return base::Fail(fail());
  }

  // A key, "=" and a value; the statement's index. Members of an inline table follow it.
  base::Result<size_t> keyValue(size_t begin, const Path& base, int section, int parent) {
    PL_ASSIGN_OR_RETURN(auto keys, dottedKey());
    skipBlanks();
    if (!consume("=")) return base::Fail(fail());
    skipBlanks();
    const size_t idx = out_.size();
    Stmt st;
    st.Kind = parent < 0 ? StmtKind::KeyValue : StmtKind::Member;
    st.At = base;
    for (auto& k : keys) st.At.push_back({std::move(k), -1});
    st.Begin = begin;
    st.Section = section;
    st.Parent = parent;
    st.ValueBegin = i_;
    st.Inline = peek() == '{';
    const Path at = st.At;
    out_.push_back(std::move(st));
    if (out_[idx].Inline) {
      PL_RETURN_IF_ERROR(inlineTable(at, section, static_cast<int>(idx)));
    } else if (peek() == '[') {
      std::vector<std::pair<size_t, size_t>> items;
      PL_RETURN_IF_ERROR(array(items));
      out_[idx].Items = std::move(items);
    } else {
      PL_RETURN_IF_ERROR(value());
    }
    out_[idx].ValueEnd = i_;
    out_[idx].End = i_;
    return idx;
  }

  base::Status inlineTable(const Path& at, int section, int idx) {
    ++i_;
    skipBlanks();
    if (consume("}")) return base::Ok();
    for (;;) {
      skipBlanks();
      PL_RETURN_IF_ERROR(keyValue(i_, at, section, idx));
      skipBlanks();
      if (consume(",")) continue;
      if (consume("}")) return base::Ok();
      return base::Fail(fail());
    }
  }

  // Blanks, line breaks and comments between the items of an array.
  void skipGaps() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
      } else {
        break;
      }
    }
  }

  base::Status array(std::vector<std::pair<size_t, size_t>>& items) {
    ++i_;
    for (;;) {
      skipGaps();
      if (consume("]")) return base::Ok();
      const size_t begin = i_;
      PL_RETURN_IF_ERROR(value());
      items.emplace_back(begin, i_);
      skipGaps();
      if (consume(",")) continue;
      if (consume("]")) return base::Ok();
      return base::Fail(fail());
    }
  }

  base::Status value() {
    if (at("\"\"\"") || at("'''")) return multiline(s_[i_]);
    const char c = peek();
    if (c == '"') {
      for (++i_; i_ < s_.size(); ++i_) {
        if (s_[i_] == '\\') {
          ++i_;
        } else if (s_[i_] == '"') {
          ++i_;
          return base::Ok();
        }
      }
      return base::Fail(fail());
    }
    if (c == '\'') {
      const size_t end = s_.find('\'', i_ + 1);
      if (end == std::string_view::npos) return base::Fail(fail());
      i_ = end + 1;
      return base::Ok();
    }
    if (c == '[' || c == '{') return bracketed();
    const size_t start = i_;
    auto scalar_end = [&] {
      while (i_ < s_.size() && std::string_view(" \t\r\n#,]}").find(s_[i_]) == std::string_view::npos) ++i_;
    };
    scalar_end();
    // A date and a time may be separated by a space.
    if (i_ - start == 10 && s_[start + 4] == '-' && i_ + 1 < s_.size() && s_[i_] == ' ' &&
        s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
      ++i_;
      scalar_end();
    }
    if (i_ == start) return base::Fail(fail());
    return base::Ok();
  }

  base::Status multiline(char q) {
    const std::string delim(3, q);
    for (i_ += 3; i_ < s_.size();) {
      if (q == '"' && s_[i_] == '\\') {
        i_ += 2;
      } else if (at(delim)) {
        i_ += 3;
        // Up to two quotes more belong to the text.
        for (int extra = 0; extra < 2 && peek() == q; ++extra) ++i_;
        return base::Ok();
      } else {
        ++i_;
      }
    }
    return base::Fail(fail());
  }

  // An array (or an inline table inside one), with comments and line breaks between its items.
  base::Status bracketed() {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ']' || c == '}') {
        ++i_;
        return base::Ok();
      }
      if (c == '"' || c == '\'') {
        PL_RETURN_IF_ERROR(value());
      } else if (c == '[' || c == '{') {
        PL_RETURN_IF_ERROR(bracketed());
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        ++i_;
      }
    }
    return base::Fail(fail());
  }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<Stmt> out_;
  std::map<std::string, int> arrays_;
};

// A node's TOML text, for comparing two nodes of any kind.
std::string nodeText(const toml::node& n) {
  toml::table t;
  n.visit([&](const auto& x) { t.insert_or_assign("v", x); });
  std::ostringstream os;
  os << toml::toml_formatter{t};
  return os.str();
}

bool sameNode(const toml::node* a, const toml::node* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->type() == b->type() && nodeText(*a) == nodeText(*b);
}

// The string "name" of a table in an array, or nullopt.
std::optional<std::string> entryName(const toml::node& n) {
  const toml::table* t = n.as_table();
  if (t == nullptr) return std::nullopt;
  return t->get("name") != nullptr ? t->get("name")->value<std::string>() : std::nullopt;
}

// An array of tables each with a string "name" (an empty array too): [[providers]], [[plugins]].
bool namedArray(const toml::node* n) {
  const toml::array* a = n != nullptr ? n->as_array() : nullptr;
  if (a == nullptr) return false;
  return std::all_of(a->begin(), a->end(), [](const toml::node& e) { return entryName(e).has_value(); });
}

const toml::table kEmptyTable;

// The change between two rendered trees, written into the file's text. Paths into the rendered
// text ("now" paths) and into the file ("file" paths) are walked side by side: the file may spell
// a key in another case and hold an array's entries at other positions.
class Editor {
 public:
  Editor(std::string_view text, std::vector<Stmt> stmts, std::string_view rendered,
         std::vector<Stmt> rendered_stmts)
      : text_(text),
        stmts_(std::move(stmts)),
        rendered_(rendered),
        rendered_stmts_(std::move(rendered_stmts)) {
    eol_ = text_.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  }

  void Walk(const toml::table& was, const toml::table& now, const Path& np, const Path& fp,
            const toml::table* file) {
    for (const auto& [k, v] : now) {
      const toml::node* w = was.get(k.str());
      if (sameNode(w, &v)) continue;
      const auto [fkey, fnode] = spell(file, k.str());
      const Path np2 = child(np, k.str());
      const Path fp2 = child(fp, fkey);
      const toml::table* nt = v.as_table();
      const toml::table* ft = fnode != nullptr ? fnode->as_table() : nullptr;
      if (nt != nullptr && (ft != nullptr || !nt->is_inline())) {
        Walk(w != nullptr && w->is_table() ? *w->as_table() : kEmptyTable, *nt, np2, fp2, ft);
      } else if (namedArray(&v) && (w == nullptr || namedArray(w))) {
        named(w != nullptr ? w->as_array() : nullptr, *v.as_array(), np2, fp2, fnode);
      } else {
        setValue(np2, fp2, w, &v, fnode);
      }
    }
    for (const auto& [k, w] : was) {
      if (now.get(k.str()) != nullptr) continue;
      const auto [fkey, fnode] = spell(file, k.str());
      if (fnode != nullptr) remove(child(fp, fkey));
    }
  }

  base::Result<std::string> Finish() {
    if (failure_) return base::Fail(*failure_);
    for (int f : dirty_) {
      if (stmts_[f].Kind == StmtKind::KeyValue) {
        edits_.push_back({stmts_[f].ValueBegin, stmts_[f].ValueEnd, inlineText(f), 0, false});
      }
    }
    std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
      if (a.Begin != b.Begin) return a.Begin < b.Begin;
      if ((a.End == a.Begin) != (b.End == b.Begin)) return a.End == a.Begin;  // insertions first
      return a.Order < b.Order;
    });
    std::string out;
    size_t pos = 0;
    bool deleting = false;
    for (const auto& e : edits_) {
      if (e.Begin < pos) {
        // Only removals may overlap: a removed table's lines hold its removed keys.
        if (!deleting || !e.Text.empty()) return base::Fail("edits overlap");
        pos = std::max(pos, e.End);
        continue;
      }
      out.append(text_.substr(pos, e.Begin - pos));
      if (e.Line && !out.empty() && out.back() != '\n') out += eol_;
      out += e.Text;
      pos = e.End;
      deleting = e.Text.empty();
    }
    out.append(text_.substr(pos));
    std::stable_sort(blocks_.begin(), blocks_.end(),
                     [](const Block& a, const Block& b) { return a.Order < b.Order; });
    for (auto& b : blocks_) {
      if (!out.empty()) {
        if (out.back() != '\n') out += eol_;
        if (!out.ends_with(eol_ + eol_) && out != eol_) out += eol_;
      }
      if (b.Text.empty()) {
        std::stable_sort(b.Lines.begin(), b.Lines.end());
        b.Text = "[" + pathText(b.Table) + "]" + eol_;
        for (const auto& [order, line] : b.Lines) b.Text += line + eol_;
      }
      out += b.Text;
    }
    return out;
  }

 private:
  struct Edit {
    size_t Begin;
    size_t End;
    std::string Text;
    size_t Order;
    bool Line;  // whole lines inserted: they start on a line of their own
  };
  // A table or array entry appended at the end of the text.
  struct Block {
    Path Table;
    size_t Order = 0;
    std::vector<std::pair<size_t, std::string>> Lines;  // a new table's keys, in rendered order
    std::string Text;                                   // an array entry's lines
  };

  void fail(std::string why) {
    if (!failure_) failure_ = std::move(why);
  }

  // The file's own spelling of a key (the loader matches keys ignoring case when none matches
  // exactly) and its node there.
  static std::pair<std::string, const toml::node*> spell(const toml::table* t, std::string_view key) {
    if (t == nullptr) return {std::string(key), nullptr};
    if (const toml::node* n = t->get(key)) return {std::string(key), n};
    for (const auto& [k, v] : *t) {
      if (EqualFold(k.str(), key)) return {std::string(k.str()), &v};
    }
    return {std::string(key), nullptr};
  }

  static int find(const std::vector<Stmt>& stmts, const Path& p, bool value) {
    for (size_t i = 0; i < stmts.size(); ++i) {
      const bool is_value = stmts[i].Kind == StmtKind::KeyValue || stmts[i].Kind == StmtKind::Member;
      if (is_value == value && stmts[i].At == p) return static_cast<int>(i);
    }
    return -1;
  }

  std::string_view valueOf(const Stmt& st, std::string_view text) const {
    return text.substr(st.ValueBegin, st.ValueEnd - st.ValueBegin);
  }

  void markDirty(int f) {
    for (; f >= 0; f = stmts_[f].Parent) dirty_.insert(f);
  }

  // Whether now is the file's array with items added at its end.
  static bool appended(const toml::node* was, const toml::node* now, const toml::node* file) {
    const toml::array* w = was != nullptr ? was->as_array() : nullptr;
    const toml::array* n = now != nullptr ? now->as_array() : nullptr;
    if (w == nullptr || n == nullptr || w->empty() || n->size() <= w->size() || !sameNode(was, file))
      return false;
    for (size_t i = 0; i < w->size(); ++i) {
      if (!sameNode(&(*w)[i], &(*n)[i])) return false;
    }
    return true;
  }

  // The value at np in the rendered text, written at fp in the file. An array that only grew
  // keeps its own lines (and the comments between its items): the new items follow its last one.
  void setValue(const Path& np, const Path& fp, const toml::node* was = nullptr,
                const toml::node* now = nullptr, const toml::node* file = nullptr) {
    const int r = find(rendered_stmts_, np, true);
    if (r < 0) return fail("no rendered value for " + pathText(np));
    const Stmt& rendered = rendered_stmts_[r];
    const std::string value(valueOf(rendered, rendered_));
    const auto order = static_cast<size_t>(r);
    if (const int f = find(stmts_, fp, true); f >= 0) {
      const Stmt& own = stmts_[f];
      if (own.Kind == StmtKind::KeyValue && !own.Items.empty() && appended(was, now, file) &&
          rendered.Items.size() == now->as_array()->size()) {
        std::string more;
        for (size_t i = was->as_array()->size(); i < rendered.Items.size(); ++i) {
          const auto [b, e] = rendered.Items[i];
          more += ", " + std::string(rendered_.substr(b, e - b));
        }
        edits_.push_back({own.Items.back().second, own.Items.back().second, more, order, false});
        return;
      }
      if (stmts_[f].Kind == StmtKind::Member) {
        member_values_[f] = value;
        markDirty(stmts_[f].Parent);
      } else {
        edits_.push_back({stmts_[f].ValueBegin, stmts_[f].ValueEnd, value, order, false});
      }
      return;
    }
    Path table(fp.begin(), fp.end() - 1);
    addKey(table, fp.back().Key, value, order);
  }

  // The end of a header's keys: after its last key-value, or the header itself.
  size_t sectionEnd(int h) const {
    size_t end = stmts_[h].End;
    for (const auto& st : stmts_) {
      if (st.Kind == StmtKind::KeyValue && st.Section == h) end = std::max(end, st.End);
    }
    return end;
  }

  void insertLine(size_t at, std::string line, size_t order) {
    edits_.push_back({at, at, std::move(line) + eol_, order, true});
  }

  void addKey(const Path& table, const std::string& key, const std::string& value, size_t order) {
    const std::string line = KeyTOML(key) + " = " + value;
    if (const int f = find(stmts_, table, true); f >= 0) {
      if (!stmts_[f].Inline) return fail(pathText(table) + " is not a table");
      added_[f].emplace_back(order, line);
      markDirty(f);
      return;
    }
    if (const int h = find(stmts_, table, false); h >= 0) return insertLine(sectionEnd(h), line, order);
    // A table that dotted keys made: the new key joins them, spelt the same way.
    int last = -1;
    size_t base = 0;
    for (size_t i = 0; i < stmts_.size(); ++i) {
      const Stmt& st = stmts_[i];
      if (st.Kind != StmtKind::KeyValue || st.At.size() <= table.size() || !hasPrefix(st.At, table)) continue;
      const Path section = st.Section >= 0 ? stmts_[st.Section].At : Path{};
      if (section.size() < table.size() && hasPrefix(table, section)) {
        last = static_cast<int>(i);
        base = section.size();
      }
    }
    if (last >= 0) {
      const Path rel(table.begin() + static_cast<std::ptrdiff_t>(base), table.end());
      return insertLine(stmts_[last].End, pathText(rel) + "." + line, order);
    }
    if (table.empty()) return insertRoot(line, order);
    if (std::any_of(table.begin(), table.end(), [](const Seg& s) { return s.Index >= 0; })) {
      return fail("no table " + pathText(table));
    }
    auto it = std::find_if(blocks_.begin(), blocks_.end(),
                           [&](const Block& b) { return b.Text.empty() && b.Table == table; });
    if (it == blocks_.end()) {
      blocks_.push_back({table, order, {}, {}});
      it = blocks_.end() - 1;
    }
    it->Order = std::min(it->Order, order);
    it->Lines.emplace_back(order, line);
  }

  // A top-level key: after the last one, else above the first table (and the comment lines
  // right above its header), else at the end.
  void insertRoot(const std::string& line, size_t order) {
    int last = -1;
    int first_header = -1;
    for (size_t i = 0; i < stmts_.size(); ++i) {
      if (stmts_[i].Kind == StmtKind::KeyValue && stmts_[i].Section < 0) last = static_cast<int>(i);
      if (first_header < 0 && (stmts_[i].Kind == StmtKind::Table || stmts_[i].Kind == StmtKind::ArrayTable)) {
        first_header = static_cast<int>(i);
      }
    }
    if (last >= 0) return insertLine(stmts_[last].End, line, order);
    if (first_header < 0) return insertLine(text_.size(), line, order);
    size_t at = stmts_[first_header].Begin;
    const size_t floor = text_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (at > floor) {
      const size_t nl = at - 1;  // the break that ends the line above
      const size_t prev = nl > floor ? text_.rfind('\n', nl - 1) : std::string_view::npos;
      const size_t start = prev == std::string_view::npos || prev < floor ? floor : prev + 1;
      if (!TrimSpace(text_.substr(start, nl - start)).starts_with("#")) break;
      at = start;
    }
    edits_.push_back({at, at, line + eol_ + eol_, order, true});
  }

  // [[name]] entries matched by name: changed ones edited where they stand, new ones appended,
  // removed ones dropped. A file that holds no such entries gets the whole new list, since a
  // [[providers]] list in a file replaces the built-in one.
  void named(const toml::array* was, const toml::array& now, const Path& np, const Path& fp,
             const toml::node* file) {
    const bool blocks = file != nullptr && file->is_array() && find(stmts_, fp, true) < 0;
    if (!blocks) {
      if (now.empty()) return setValue(np, fp);
      if (file != nullptr) remove(fp);
      for (size_t j = 0; j < now.size(); ++j) appendEntry(element(np, static_cast<int>(j)));
      return;
    }
    const toml::array& own = *file->as_array();
    std::vector<bool> used(was != nullptr ? was->size() : 0, false);
    for (size_t j = 0; j < now.size(); ++j) {
      const auto name = entryName(now[j]);
      int i = -1;
      for (size_t k = 0; k < used.size(); ++k) {
        if (!used[k] && entryName((*was)[k]) == name) {
          i = static_cast<int>(k);
          break;
        }
      }
      if (i < 0 || static_cast<size_t>(i) >= own.size()) {
        appendEntry(element(np, static_cast<int>(j)));
        continue;
      }
      used[i] = true;
      if (sameNode(&(*was)[i], &now[j])) continue;
      Walk(*(*was)[i].as_table(), *now[j].as_table(), element(np, static_cast<int>(j)), element(fp, i),
           own[i].as_table());
    }
    for (size_t k = 0; k < used.size(); ++k) {
      if (!used[k]) remove(element(fp, static_cast<int>(k)));
    }
    if (now.empty()) setValue(np, fp);
  }

  // A new array entry: the rendered entry's lines.
  void appendEntry(const Path& np) {
    const int h = find(rendered_stmts_, np, false);
    if (h < 0) return fail("no rendered entry " + pathText(np));
    size_t end = rendered_stmts_[h].End;
    for (const auto& st : rendered_stmts_) {
      if (st.Kind == StmtKind::KeyValue && st.Section == h) end = std::max(end, st.End);
    }
    std::string block(rendered_.substr(rendered_stmts_[h].Begin, end - rendered_stmts_[h].Begin));
    if (eol_ != "\n") {
      std::string crlf;
      for (char c : block) crlf += c == '\n' ? eol_ : std::string(1, c);
      block = std::move(crlf);
    }
    blocks_.push_back({{}, static_cast<size_t>(h), {}, std::move(block)});
  }

  // Everything at or below fp.
  void remove(const Path& fp) {
    for (size_t i = 0; i < stmts_.size(); ++i) {
      const Stmt& st = stmts_[i];
      if (!hasPrefix(st.At, fp)) continue;
      switch (st.Kind) {
        case StmtKind::KeyValue:
          edits_.push_back({st.Begin, st.End, "", 0, false});
          break;
        case StmtKind::Table:
        case StmtKind::ArrayTable:
          edits_.push_back({st.Begin, sectionEnd(static_cast<int>(i)), "", 0, false});
          break;
        case StmtKind::Member:
          if (hasPrefix(stmts_[st.Parent].At, fp)) break;  // its table goes as a whole
          removed_.insert(static_cast<int>(i));
          markDirty(st.Parent);
          break;
      }
    }
  }

  // An inline table written anew from its members' own texts, with the changed values, without
  // the removed members and with the added ones.
  std::string inlineText(int f) {
    std::vector<std::string> parts;
    for (size_t i = 0; i < stmts_.size(); ++i) {
      const Stmt& st = stmts_[i];
      const int m = static_cast<int>(i);
      if (st.Kind != StmtKind::Member || st.Parent != f || removed_.contains(m)) continue;
      std::string part(text_.substr(st.Begin, st.ValueBegin - st.Begin));
      if (auto it = member_values_.find(m); it != member_values_.end()) {
        part += it->second;
      } else if (dirty_.contains(m)) {
        part += inlineText(m);
      } else {
        part += valueOf(st, text_);
      }
      parts.push_back(std::move(part));
    }
    auto added = added_[f];
    std::stable_sort(added.begin(), added.end());
    for (auto& [order, line] : added) parts.push_back(line);
    if (parts.empty()) return "{}";
    std::string out = "{ ";
    for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? ", " : "") + parts[i];
    return out + " }";
  }

  std::string_view text_;
  std::vector<Stmt> stmts_;
  std::string_view rendered_;
  std::vector<Stmt> rendered_stmts_;
  std::string eol_;
  std::vector<Edit> edits_;
  std::vector<Block> blocks_;
  std::set<int> dirty_;
  std::set<int> removed_;
  std::map<int, std::string> member_values_;
  std::map<int, std::vector<std::pair<size_t, std::string>>> added_;
  std::optional<std::string> failure_;
};

base::Result<toml::table> parse(std::string_view text, std::string_view source) {
  try {
    return toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return base::Fail(base::Sprintf("%s: %s", source, std::string(e.description())));
  }
}

}  // namespace

base::Result<std::string> EditedText(std::string_view text, const std::string& source, LayerKind layer,
                                     const Config& before, const Config& after) {
  const std::string was_text = RenderTOMLForScope(&before, "full");
  const std::string now_text = RenderTOMLForScope(&after, "full");
  PL_ASSIGN_OR_RETURN(toml::table file, parse(text, source));
  PL_ASSIGN_OR_RETURN(toml::table was, parse(was_text, "before"));
  PL_ASSIGN_OR_RETURN(toml::table now, parse(now_text, "after"));
  auto stmts = Scanner(text).Run();
  if (!stmts) return base::Fail(base::Errorf("%s: %w", source, stmts.error()));
  PL_ASSIGN_OR_RETURN(auto rendered_stmts, Scanner(now_text).Run());
  Editor ed(text, std::move(*stmts), now_text, std::move(rendered_stmts));
  ed.Walk(was, now, {}, {}, &file);
  auto out = ed.Finish();
  // The text must load as the changed tree; anything else would save a setting nobody chose.
  Config check = Default();
  if (out && DecodeLayer(*out, source, check, layer, nullptr) &&
      RenderTOMLForScope(&check, "full") == now_text) {
    return out;
  }
  base::log::Warn("config: an edit could not be written in place",
                  {{"path", source},
                   {"err", out ? std::string("the edited file reads differently") : out.error().Message()}});
  return base::Fail(
      base::Sprintf("save: %s: the change cannot be written without rewriting the file", source));
}

}  // namespace penlark::config::internal
