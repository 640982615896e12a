#include "tool/builtin/gosource.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/format.h"

extern "C" const TSLanguage* tree_sitter_go(void);  // NOLINT(readability-identifier-naming)

namespace penlark::tool::builtin {

namespace {

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};

// One token of the file, as the Go scanner would see it: comments included, the grammar's
// newline terminators left out.
struct Token {
  uint32_t Start = 0, End = 0;
  uint32_t StartRow = 0, EndRow = 0;
  bool Comment = false;
  TSNode Node{};
};

// Go's operators and punctuation, for the scanner's longest match.
constexpr std::string_view kOperators[] = {
    "+",  "-",  "*",  "/",   "%",   "&",   "|",  "^",  "<<", ">>", "&^", "+=", "-=", "*=", "/=", "%=",
    "&=", "|=", "^=", "<<=", ">>=", "&^=", "&&", "||", "<-", "++", "--", "==", "<",  ">",  "=",  "!",
    "~",  "!=", "<=", ">=",  ":=",  "...", "(",  ")",  "[",  "]",  "{",  "}",  ",",  ";",  ".",  ":"};

bool isOperator(std::string_view s) {
  return std::find(std::begin(kOperators), std::end(kOperators), s) != std::end(kOperators);
}

// The lists whose elements a ";" may end: statements, declarations, the lines of a group, fields,
// interface elements and case clauses.
bool closesList(std::string_view parent) {
  static constexpr std::string_view kLists[] = {"source_file",
                                                "block",
                                                "expression_case",
                                                "default_case",
                                                "type_case",
                                                "communication_case",
                                                "expression_switch_statement",
                                                "type_switch_statement",
                                                "select_statement",
                                                "field_declaration_list",
                                                "interface_type",
                                                "var_spec_list",
                                                "const_declaration",
                                                "type_declaration",
                                                "import_spec_list"};
  return std::find(std::begin(kLists), std::end(kLists), parent) != std::end(kLists);
}

std::string_view typeOf(TSNode n) { return ts_node_type(n); }

base::Error errorAt(TSPoint p, std::string_view what) {
  return base::Error(
      base::Sprintf("%d:%d: %s", static_cast<int64_t>(p.row) + 1, static_cast<int64_t>(p.column) + 1, what));
}

// The offset of the first byte that is not valid UTF-8, or npos. The Go scanner refuses such
// bytes, and NUL, anywhere in a file.
size_t badByte(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return i;
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return i;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return i;
      cp = (cp << 6) | (d & 0x3F);
    }
    const uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (n > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) return i;
    i += n;
  }
  return std::string_view::npos;
}

TSPoint pointOf(std::string_view s, size_t off) {
  TSPoint p{0, 0};
  for (size_t i = 0; i < off; ++i) {
    if (s[i] == '\n') {
      ++p.row;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

class Reader {
 public:
  explicit Reader(std::string_view src) : src_(src) {}

  base::Result<std::vector<GoSymbol>> Run() {
    if (size_t bad = badByte(src_); bad != std::string_view::npos) {
      return base::Fail(
          errorAt(pointOf(src_, bad), src_[bad] == 0 ? "illegal character NUL" : "illegal UTF-8 encoding"));
    }
    std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
    if (!ts_parser_set_language(parser.get(), tree_sitter_go())) {
      return base::Fail(
          base::Error(base::Sprintf("the Go grammar (language version %d) does not fit the "
                                    "parser runtime",
                                    static_cast<int64_t>(GoGrammarVersion()))));
    }
    std::unique_ptr<TSTree, TreeDeleter> tree(
        ts_parser_parse_string(parser.get(), nullptr, src_.data(), static_cast<uint32_t>(src_.size())));
    if (!tree) return base::Fail(base::Error("the parser gave no tree"));
    const TSNode root = ts_tree_root_node(tree.get());
    PL_RETURN_IF_ERROR(scan(root));
    PL_RETURN_IF_ERROR(checkTopLevel(root));
    PL_RETURN_IF_ERROR(checkGoRules());

    std::vector<GoSymbol> out;
    for (uint32_t i = 0; i < ts_node_named_child_count(root); ++i) {
      const TSNode d = ts_node_named_child(root, i);
      const std::string_view t = typeOf(d);
      if (t == "function_declaration" || t == "method_declaration") {
        function(d, out);
      } else if (t == "type_declaration" || t == "const_declaration" || t == "var_declaration") {
        general(d, out);
      }
    }
    return out;
  }

 private:
  // Walks the whole tree once: the first ERROR or MISSING node is the file's syntax error; the
  // leaves become the token list.
  base::Status scan(TSNode root) {
    std::optional<base::Error> first;
    TSTreeCursor c = ts_tree_cursor_new(root);
    for (bool more = true; more;) {
      const TSNode n = ts_tree_cursor_current_node(&c);
      if (!first && ts_node_is_missing(n)) {
        first = errorAt(ts_node_start_point(n), base::Sprintf("missing %s", typeOf(n)));
      } else if (!first && typeOf(n) == "ERROR") {
        first = errorAt(ts_node_start_point(n), "syntax error");
      }
      if (!first && ts_node_child_count(n) == 0 && ts_node_is_named(n) && isKeyword(n)) {
        first = errorAt(ts_node_start_point(n), base::Sprintf("unexpected keyword %s", text(n)));
      }
      if (ts_node_child_count(n) == 0) addToken(n);
      const std::string_view t = typeOf(n);
      if (t == "parameter_list" || t == "short_var_declaration" || t == "range_clause" ||
          t == "receive_statement" || t == "block" || t.ends_with("_case")) {
        checked_.push_back(n);
      }
      if (ts_tree_cursor_goto_first_child(&c)) continue;
      while (!ts_tree_cursor_goto_next_sibling(&c)) {
        if (!ts_tree_cursor_goto_parent(&c)) {
          more = false;
          break;
        }
      }
    }
    ts_tree_cursor_delete(&c);
    if (first) return base::Fail(*first);
    return base::Ok();
  }

  // A name that is one of Go's keywords (the grammar takes some of them as names).
  bool isKeyword(TSNode n) const {
    static constexpr std::string_view kKeywords[] = {
        "break", "case",   "chan",   "const",  "continue", "default", "defer",     "else", "fallthrough",
        "for",   "func",   "go",     "goto",   "if",       "import",  "interface", "map",  "package",
        "range", "return", "select", "struct", "switch",   "type",    "var"};
    const std::string_view t = typeOf(n);
    if (!t.ends_with("identifier") && t != "label_name") return false;
    const uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
    return std::find(std::begin(kKeywords), std::end(kKeywords), src_.substr(a, b - a)) !=
           std::end(kKeywords);
  }

  void addToken(TSNode n) {
    const uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
    if (b <= a) return;
    bool blank = true;
    for (uint32_t i = a; i < b && blank; ++i)
      blank = src_[i] == ' ' || src_[i] == '\t' || src_[i] == '\n' || src_[i] == '\r';
    if (blank) return;
    tokens_.push_back(Token{.Start = a,
                            .End = b,
                            .StartRow = ts_node_start_point(n).row,
                            .EndRow = ts_node_end_point(n).row,
                            .Comment = typeOf(n) == "comment",
                            .Node = n});
  }

  // The grammar also takes snippets: statements at top level and files without a package clause.
  // A Go file is a package clause, its imports, then declarations.
  // The grammar also lets two declarations share a line without a ";" between them.
  base::Status checkTopLevel(TSNode root) const {
    int stage = 0;  // 0: before the package clause, 1: imports, 2: declarations
    std::optional<TSNode> prev;
    for (uint32_t i = 0; i < ts_node_named_child_count(root); ++i) {
      const TSNode n = ts_node_named_child(root, i);
      const std::string_view t = typeOf(n);
      if (t == "comment") continue;
      if (prev && !separated(*prev, n)) return base::Fail(errorAt(ts_node_start_point(n), "expected ';'"));
      prev = n;
      if (stage == 0) {
        if (t != "package_clause") return base::Fail(errorAt(ts_node_start_point(n), "expected 'package'"));
        stage = 1;
      } else if (t == "import_declaration") {
        if (stage == 2) {
          return base::Fail(errorAt(ts_node_start_point(n), "imports must appear before other declarations"));
        }
      } else if (t == "function_declaration" || t == "method_declaration" || t == "type_declaration" ||
                 t == "const_declaration" || t == "var_declaration") {
        stage = 2;
      } else {
        return base::Fail(errorAt(ts_node_start_point(n), "expected declaration"));
      }
    }
    if (stage == 0) return base::Fail(base::Error("1:1: expected 'package'"));
    return base::Ok();
  }

  // Rules of Go's scanner and parser that the grammar does not hold; the error that comes first
  // in the file.
  base::Status checkGoRules() const {
    std::optional<std::pair<uint32_t, base::Error>> first;
    auto fail = [&](uint32_t at, std::string_view what) {
      if (!first || at < first->first) first.emplace(at, errorAt(pointOf(src_, at), what));
    };
    std::optional<size_t> prev;  // the last token that is not a comment
    for (size_t i = 0; i < tokens_.size(); ++i) {
      const Token& tk = tokens_[i];
      if (tk.Comment) continue;
      const std::string_view text = src_.substr(tk.Start, tk.End - tk.Start);
      // The scanner takes the longest operator: "<-" is never "<" and "-".
      if (!ts_node_is_named(tk.Node) && isOperator(text)) {
        for (size_t k = 1; k <= 2 && tk.End + k <= src_.size(); ++k) {
          if (isOperator(src_.substr(tk.Start, text.size() + k)))
            fail(tk.Start, base::Sprintf("unexpected %s", text));
        }
      }
      if (prev) lineBreak(tokens_[*prev], tk, fail);
      prev = i;
    }
    for (const TSNode n : checked_) {
      const std::string_view t = typeOf(n);
      if (t == "parameter_list") {
        mixedParameters(n, fail);
      } else if (t == "block" || t.ends_with("_case")) {
        statementsEnded(n, fail);
      } else {
        bool define = t == "short_var_declaration";
        for (uint32_t i = 0; i < ts_node_child_count(n); ++i)
          define = define || typeOf(ts_node_child(n, i)) == ":=";
        const TSNode left = ts_node_child_by_field_name(n, "left", 4);
        if (!define || ts_node_is_null(left)) continue;
        for (uint32_t i = 0; i < ts_node_named_child_count(left); ++i) {
          const TSNode e = ts_node_named_child(left, i);
          const std::string_view et = typeOf(e);
          if (et != "identifier" && et != "comment" && et != "iota" && et != "nil" && et != "true" &&
              et != "false") {
            fail(ts_node_start_byte(e), "expected identifier on left side of :=");
          }
        }
      }
    }
    if (first) return base::Fail(first->second);
    return base::Ok();
  }

  // Go names either every parameter of a list or none. The grammar may read a name alone as an
  // unnamed parameter of that type; Go gives it the type of the next named group instead, so
  // only an unnamed parameter that is not a plain name, or one with no named group after it,
  // mixes the two forms.
  template <typename Fail>
  void mixedParameters(TSNode n, Fail& fail) const {
    std::vector<TSNode> params;
    for (uint32_t i = 0; i < ts_node_named_child_count(n); ++i) {
      const TSNode p = ts_node_named_child(n, i);
      if (typeOf(p) == "parameter_declaration" || typeOf(p) == "variadic_parameter_declaration")
        params.push_back(p);
    }
    bool named_after = false;
    bool any_named = false;
    for (const TSNode p : params)
      any_named = any_named || !ts_node_is_null(ts_node_child_by_field_name(p, "name", 4));
    if (!any_named) return;
    for (auto it = params.rbegin(); it != params.rend(); ++it) {
      if (!ts_node_is_null(ts_node_child_by_field_name(*it, "name", 4))) {
        named_after = true;
        continue;
      }
      const TSNode type = ts_node_child_by_field_name(*it, "type", 4);
      const bool plain = typeOf(*it) == "parameter_declaration" && !ts_node_is_null(type) &&
                         typeOf(type) == "type_identifier";
      if (!plain || !named_after) fail(ts_node_start_byte(n), "mixed named and unnamed parameters");
    }
  }

  // Go's scanner ends a line after a name, a literal, one of the keywords break, continue,
  // fallthrough and return, "++", "--", ")", "]" or "}" with a ";", which must then end an
  // element of a list. The grammar instead reads on across the line break where its rules allow.
  template <typename Fail>
  void lineBreak(const Token& a, const Token& b, Fail& fail) const {
    bool broken = b.StartRow > a.EndRow;
    if (!broken) return;
    const std::string_view at = src_.substr(a.Start, a.End - a.Start);
    const bool ends = ts_node_is_named(a.Node) || at == ")" || at == "]" || at == "}" || at == "++" ||
                      at == "--" || at == "break" || at == "continue" || at == "fallthrough" ||
                      at == "return" || at == "\"" || at == "`";
    if (!ends) return;
    // The ";" ends the largest construct that ends with this token; its parent must be a list.
    TSNode x = a.Node;
    for (TSNode p = ts_node_parent(x); !ts_node_is_null(p) && endOf(p) == a.End; p = ts_node_parent(p)) x = p;
    const TSNode list = ts_node_parent(x);
    if (ts_node_is_null(list) || closesList(typeOf(list))) return;
    fail(a.End, "unexpected newline");
  }

  // The statements of a block or a case clause: each one ends with ";", a line break, or the
  // closing brace.
  template <typename Fail>
  void statementsEnded(TSNode n, Fail& fail) const {
    bool body = typeOf(n) == "block";
    for (uint32_t i = 0; i < ts_node_child_count(n); ++i) {
      const TSNode c = ts_node_child(n, i);
      if (!body) {
        body = typeOf(c) == ":";
        continue;
      }
      if (!ts_node_is_named(c) || typeOf(c) == "comment") continue;
      const uint32_t end = endOf(c);
      auto it = std::lower_bound(tokens_.begin(), tokens_.end(), end,
                                 [](const Token& t, uint32_t at) { return t.Start < at; });
      while (it != tokens_.end() && it->Comment && it->EndRow == it->StartRow) ++it;
      if (it == tokens_.end() || it->StartRow > ts_node_end_point(c).row || it->Comment) continue;
      const std::string_view next = src_.substr(it->Start, it->End - it->Start);
      if (next == ";" || next == "}") continue;
      fail(it->Start, "expected ';'");
    }
  }

  // Whether a line break or a ";" lies between the two nodes, outside any comment on one line.
  bool separated(TSNode a, TSNode b) const {
    const uint32_t from = endOf(a), to = ts_node_start_byte(b);
    auto it = std::lower_bound(tokens_.begin(), tokens_.end(), from,
                               [](const Token& t, uint32_t at) { return t.Start < at; });
    for (; it != tokens_.end() && it->Start < to; ++it) {
      if (!it->Comment && src_.substr(it->Start, it->End - it->Start) == ";") return true;
      if (it->Comment && it->EndRow > it->StartRow) return true;  // a comment over lines acts as a line break
    }
    for (uint32_t k = from; k < to; ++k) {
      if (src_[k] == '\n') return true;
    }
    return false;
  }

  // Where the node's last token ends (comments inside it at its end do not count).
  uint32_t endOf(TSNode n) const {
    const uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
    auto it = std::lower_bound(tokens_.begin(), tokens_.end(), b,
                               [](const Token& t, uint32_t at) { return t.Start < at; });
    for (size_t k = static_cast<size_t>(it - tokens_.begin()); k > 0;) {
      const Token& t = tokens_[--k];
      if (t.Start < a) break;
      if (!t.Comment && t.End <= b) return t.End;
    }
    return b;
  }

  // The start of the doc comment of the declaration or group line whose first token starts at
  // `at`: the last comment group before it that ends on the line just above, not counting
  // comments on the line of the token before the group.
  std::optional<size_t> docFor(uint32_t at) const {
    auto it = std::lower_bound(tokens_.begin(), tokens_.end(), at,
                               [](const Token& t, uint32_t a) { return t.Start < a; });
    const size_t k = static_cast<size_t>(it - tokens_.begin());
    if (k == tokens_.size()) return std::nullopt;
    size_t j = k;
    while (j > 0 && tokens_[j - 1].Comment) --j;
    if (j == k) return std::nullopt;
    size_t i = j;
    if (j > 0) {
      // Comments on the line of the previous token form its line comment group.
      int64_t endline = tokens_[j - 1].EndRow;
      while (i < k && tokens_[i].StartRow <= endline) {
        endline = tokens_[i].EndRow;
        ++i;
      }
    }
    std::optional<size_t> group;
    int64_t endline = -2;
    while (i < k) {
      group = tokens_[i].Start;
      endline = tokens_[i].StartRow;
      while (i < k && tokens_[i].StartRow <= endline + 1) {
        endline = tokens_[i].EndRow;
        ++i;
      }
    }
    if (group && endline + 1 == static_cast<int64_t>(tokens_[k].StartRow)) return group;
    return std::nullopt;
  }

  std::string text(TSNode n) const {
    const uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
    return std::string(src_.substr(a, b - a));
  }

  void function(TSNode d, std::vector<GoSymbol>& out) const {
    GoSymbol s;
    s.Kind = "func";
    if (TSNode name = ts_node_child_by_field_name(d, "name", 4); !ts_node_is_null(name)) s.Name = text(name);
    if (TSNode recv = ts_node_child_by_field_name(d, "receiver", 8); !ts_node_is_null(recv)) {
      for (uint32_t i = 0; i < ts_node_named_child_count(recv); ++i) {
        const TSNode p = ts_node_named_child(recv, i);
        const std::string_view t = typeOf(p);
        if (t != "parameter_declaration" && t != "variadic_parameter_declaration") continue;
        if (s.Kind == "func") s.Parent = receiverType(ts_node_child_by_field_name(p, "type", 4));
        s.Kind = "method";
        break;
      }
    }
    s.Start = ts_node_start_byte(d);
    s.Line = static_cast<int64_t>(ts_node_start_point(d).row) + 1;
    s.End = endOf(d);
    s.DocStart = docFor(ts_node_start_byte(d));
    out.push_back(std::move(s));
  }

  // T or *T; any other form (generic, parenthesised, qualified) has no parent.
  std::string receiverType(TSNode t) const {
    if (ts_node_is_null(t)) return "";
    if (typeOf(t) == "type_identifier") return text(t);
    if (typeOf(t) == "pointer_type") {
      for (uint32_t i = 0; i < ts_node_named_child_count(t); ++i) {
        const TSNode c = ts_node_named_child(t, i);
        if (typeOf(c) == "comment") continue;
        return typeOf(c) == "type_identifier" ? text(c) : "";
      }
    }
    return "";
  }

  // A type, const or var declaration: each line of it (one, or each of a group).
  void general(TSNode d, std::vector<GoSymbol>& out) const {
    std::vector<TSNode> specs;
    bool parens = false;
    for (uint32_t i = 0; i < ts_node_child_count(d); ++i) {
      const TSNode c = ts_node_child(d, i);
      const std::string_view t = typeOf(c);
      if (t == "(") parens = true;
      if (t == "var_spec_list") {
        parens = true;
        for (uint32_t k = 0; k < ts_node_named_child_count(c); ++k) {
          if (typeOf(ts_node_named_child(c, k)) == "var_spec") specs.push_back(ts_node_named_child(c, k));
        }
      }
      if (t == "type_spec" || t == "type_alias" || t == "const_spec" || t == "var_spec") specs.push_back(c);
    }
    const std::optional<size_t> decl_doc = docFor(ts_node_start_byte(d));
    const std::string_view dt = typeOf(d);
    for (const TSNode spec : specs) {
      const std::optional<size_t> doc = parens ? docFor(ts_node_start_byte(spec)) : decl_doc;
      if (dt == "type_declaration") {
        const TSNode name = ts_node_child_by_field_name(spec, "name", 4);
        const TSNode type = ts_node_child_by_field_name(spec, "type", 4);
        if (ts_node_is_null(name) || ts_node_is_null(type)) continue;
        out.push_back(GoSymbol{.Name = text(name),
                               .Kind = typeOf(type) == "interface_type" ? "interface" : "type",
                               .Parent = "",
                               .Line = static_cast<int64_t>(ts_node_start_point(name).row) + 1,
                               .Start = ts_node_start_byte(name),
                               .DocStart = doc,
                               .End = endOf(type),
                               .Siblings = {}});
        continue;
      }
      std::vector<TSNode> names;
      for (uint32_t i = 0; i < ts_node_child_count(spec); ++i) {
        const TSNode c = ts_node_child(spec, i);
        const std::string_view t = typeOf(c);
        if (t == "identifier") {
          names.push_back(c);
        } else if (t != "," && t != "comment") {
          break;
        }
      }
      std::vector<std::string> siblings;
      for (const TSNode n : names) siblings.push_back(text(n));
      const uint32_t end = endOf(spec);
      for (const TSNode n : names) {
        out.push_back(GoSymbol{.Name = text(n),
                               .Kind = dt == "const_declaration" ? "const" : "var",
                               .Parent = "",
                               .Line = static_cast<int64_t>(ts_node_start_point(n).row) + 1,
                               .Start = ts_node_start_byte(n),
                               .DocStart = doc,
                               .End = end,
                               .Siblings = siblings});
      }
    }
  }

  std::string_view src_;
  std::vector<Token> tokens_;
  std::vector<TSNode> checked_;  // nodes the Go rules below look at
};

}  // namespace

uint32_t GoGrammarVersion() { return ts_language_version(tree_sitter_go()); }

base::Result<std::vector<GoSymbol>> ParseGoSymbols(std::string_view src) { return Reader(src).Run(); }

}  // namespace penlark::tool::builtin
