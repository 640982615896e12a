#include "permission/shell_parse.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/path.h"
#include "permission/shell_words.h"

// The grammar's entry point, named by its generator.
extern "C" const TSLanguage* tree_sitter_bash(void);  // NOLINT(readability-identifier-naming)

namespace penlark::permission::internal {
namespace {

// Scripts given to "sh -c" or "eval" are read again; deeper nesting than this is not understood.
constexpr int kMaxDepth = 8;
// A brace expansion that gives more words than this is not expanded.
constexpr size_t kMaxBraceWords = 256;
// A word with more brace groups than this is not expanded (each group is one level of the
// expansion).
constexpr size_t kMaxBraceGroups = 32;
// Nodes nested deeper than this in the tree are not walked: the line is not understood.
constexpr int kMaxWalkDepth = 512;

bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool isGlobChar(char c) { return c == '*' || c == '?' || c == '[' || c == ']' || c == '\\'; }

// ---- brace expansion over a word whose quoted bytes are marked ----

struct Marked {
  std::string Text;
  std::string Quoted;  // '1' for a byte that came from quotes or an escape
};

// Finds the first unquoted "{...}" at or after `from` that holds an unquoted top-level "," or a
// ".." sequence; returns the positions of "{", "}" and the top-level commas.
bool findBrace(const Marked& m, size_t from, size_t& open, size_t& close, std::vector<size_t>& commas) {
  for (size_t i = from; i < m.Text.size(); ++i) {
    if (m.Text[i] != '{' || m.Quoted[i] == '1') continue;
    int depth = 0;
    commas.clear();
    for (size_t j = i; j < m.Text.size(); ++j) {
      if (m.Quoted[j] == '1') continue;
      char c = m.Text[j];
      if (c == '{') {
        ++depth;
      } else if (c == '}') {
        if (--depth == 0) {
          std::string inner = m.Text.substr(i + 1, j - i - 1);
          if (!commas.empty() || inner.find("..") != std::string::npos) {
            open = i;
            close = j;
            return true;
          }
          break;
        }
      } else if (c == ',' && depth == 1) {
        commas.push_back(j);
      }
    }
  }
  return false;
}

std::optional<long> toNumber(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  return std::stol(std::string(s));
}

// Expands brace forms as bash does ("a{b,c}d", "{1..3}", "{a..c}"). False when the expansion is
// too large to list.
bool expandBraces(const Marked& m, std::vector<std::string>& out) {
  size_t open = 0, close = 0;
  std::vector<size_t> commas;
  if (!findBrace(m, 0, open, close, commas)) {
    out.push_back(m.Text);
    return out.size() <= kMaxBraceWords;
  }
  auto part = [&](size_t a, size_t b) { return Marked{m.Text.substr(a, b - a), m.Quoted.substr(a, b - a)}; };
  Marked prefix = part(0, open), suffix = part(close + 1, m.Text.size());
  std::vector<Marked> alts;
  if (!commas.empty()) {
    size_t start = open + 1;
    for (size_t c : commas) {
      alts.push_back(part(start, c));
      start = c + 1;
    }
    alts.push_back(part(start, close));
  } else {
    std::string inner = m.Text.substr(open + 1, close - open - 1);
    size_t dots = inner.find("..");
    std::string a = inner.substr(0, dots), b = inner.substr(dots + 2);
    std::string step_text;
    if (size_t d2 = b.find(".."); d2 != std::string::npos) {
      step_text = b.substr(d2 + 2);
      b = b.substr(0, d2);
    }
    auto na = toNumber(a), nb = toNumber(b);
    long step = 1;
    if (!step_text.empty()) {
      auto ns = toNumber(step_text);
      if (!ns) return false;
      step = *ns == 0 ? 1 : std::labs(*ns);
    }
    std::vector<std::string> seq;
    if (na && nb) {
      if (std::labs(*nb - *na) / step > static_cast<long>(kMaxBraceWords)) return false;
      for (long v = *na; *na <= *nb ? v <= *nb : v >= *nb; v += *na <= *nb ? step : -step) {
        seq.push_back(std::to_string(v));
      }
    } else if (a.size() == 1 && b.size() == 1) {
      int x = static_cast<unsigned char>(a[0]), y = static_cast<unsigned char>(b[0]);
      for (int v = x; x <= y ? v <= y : v >= y; v += x <= y ? step : -step) seq.emplace_back(1, char(v));
    } else {
      // Not a sequence bash knows: the braces stay as written, but what follows may still expand.
      Marked rest = part(close + 1, m.Text.size());
      std::vector<std::string> tails;
      if (!expandBraces(rest, tails)) return false;
      for (auto& t : tails) out.push_back(m.Text.substr(0, close + 1) + t);
      return out.size() <= kMaxBraceWords;
    }
    for (auto& s : seq) alts.push_back(Marked{s, std::string(s.size(), '1')});
  }
  for (const auto& alt : alts) {
    Marked joined{prefix.Text + alt.Text + suffix.Text, prefix.Quoted + alt.Quoted + suffix.Quoted};
    if (!expandBraces(joined, out)) return false;
  }
  return out.size() <= kMaxBraceWords;
}

// ---- one word ----

// Decodes the body of $'...' starting after the opening quote; `i` ends after the closing quote.
bool decodeAnsiC(std::string_view s, size_t& i, std::string& out) {
  while (i < s.size() && s[i] != '\'') {
    char c = s[i++];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i >= s.size()) return false;
    char e = s[i++];
    auto hex = [&](size_t max) {
      unsigned v = 0;
      size_t n = 0;
      while (n < max && i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) {
        v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(s[i]))
                                               ? s[i] - '0'
                                               : (std::tolower(static_cast<unsigned char>(s[i])) - 'a' + 10));
        ++i;
        ++n;
      }
      return std::pair{v, n};
    };
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'e':
      case 'E':
        out.push_back('\x1b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'x': {
        auto [v, n] = hex(2);
        if (n == 0) {
          out += "\\x";
        } else {
          out.push_back(static_cast<char>(v));
        }
        break;
      }
      case 'u':
      case 'U': {
        auto [v, n] = hex(e == 'u' ? 4 : 8);
        if (n == 0) return false;
        // UTF-8 of the code point.
        if (v < 0x80) {
          out.push_back(static_cast<char>(v));
        } else if (v < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (v >> 6)));
          out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else if (v < 0x10000) {
          out.push_back(static_cast<char>(0xE0 | (v >> 12)));
          out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xF0 | ((v >> 18) & 0x07)));
          out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        }
        break;
      }
      case 'c':
        if (i >= s.size()) return false;
        out.push_back(static_cast<char>(s[i++] & 0x1F));
        break;
      default:
        if (e >= '0' && e <= '7') {
          unsigned v = static_cast<unsigned>(e - '0');
          for (int n = 0; n < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n)
            v = v * 8 + (s[i++] - '0');
          out.push_back(static_cast<char>(v));
        } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
          out.push_back(e);
        } else {
          out.push_back('\\');
          out.push_back(e);
        }
    }
  }
  if (i >= s.size()) return false;
  ++i;  // closing quote
  return true;
}

class WordReader {
 public:
  // `positionals_empty`: "$1"... "$@" and "$*" are certainly empty where the word runs (the
  // top level of "bash -c LINE", which is given no arguments).
  WordReader(std::string_view s, std::string_view home, bool positionals_empty)
      : s_(s), home_(home), positionals_empty_(positionals_empty) {}

  // False when the text is not one well-formed word.
  bool Read(Word& w) {
    w.Raw = std::string(s_);
    bool only_vars = true;
    // A leading tilde: "~" or "~/..." is the home folder; "~user", "~+" and "~-" are not known.
    if (!s_.empty() && s_[0] == '~') {
      size_t end = s_.find('/');
      std::string_view user = s_.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
      if (!user.empty()) {
        w.Literal = false;
        w.Static = false;
        only_vars = false;
        shape_ += '*';
      } else if (home_.empty()) {
        w.Static = false;
        shape_ += '*';
      } else {
        add(home_, true);
      }
      i_ = 1 + user.size();
    }
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) {
          add("\\", false);
          ++i_;
        } else if (s_[i_ + 1] == '\n') {
          i_ += 2;
        } else {
          add(s_.substr(i_ + 1, 1), true);
          i_ += 2;
        }
      } else if (c == '\'') {
        size_t close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) return false;
        add(s_.substr(i_ + 1, close - i_ - 1), true);
        quoted_ = true;
        i_ = close + 1;
      } else if (c == '"' && positionals_empty_ &&
                 (s_.substr(i_).starts_with("\"$@\"") || s_.substr(i_).starts_with("\"${@}\""))) {
        // "$@" with no arguments is no word at all.
        i_ += s_[i_ + 2] == '@' ? 4 : 6;
      } else if (c == '"') {
        ++i_;
        quoted_ = true;
        if (!readDouble(w, only_vars)) return false;
      } else if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
        i_ += 2;
        std::string decoded;
        if (!decodeAnsiC(s_, i_, decoded)) return false;
        add(decoded, true);
        quoted_ = true;
        w.Literal = false;
        only_vars = false;
      } else if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '"') {
        i_ += 2;
        quoted_ = true;
        w.Literal = false;
        only_vars = false;
        if (!readDouble(w, only_vars)) return false;
      } else if (c == '$') {
        if (!readDollar(w, only_vars, false)) return false;
      } else if (c == '`') {
        w.Literal = w.Static = false;
        only_vars = false;
        shape_ += '*';
        size_t close = s_.find('`', i_ + 1);
        i_ = close == std::string_view::npos ? s_.size() : close + 1;
      } else if ((c == '<' || c == '>') && i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
        w.Literal = w.Static = false;
        only_vars = false;
        shape_ += '*';
        i_ = s_.size();
      } else {
        if (c == '*' || c == '?' || (c == '[' && s_.find(']', i_ + 1) != std::string_view::npos))
          w.Glob = true;
        add(s_.substr(i_, 1), false);
        ++i_;
      }
    }
    // Brace forms are read from the unquoted text, whatever node the grammar made of them.
    size_t open = 0, close = 0;
    std::vector<size_t> commas;
    size_t groups = 0;
    for (size_t k = 0; k < m_.Text.size(); ++k) groups += m_.Text[k] == '{' && m_.Quoted[k] == '0' ? 1 : 0;
    if (groups > kMaxBraceGroups) {
      w.Literal = false;
      w.Static = false;
      only_vars = false;
      shape_ = "*";
    } else if (findBrace(m_, 0, open, close, commas)) {
      w.Literal = false;
      only_vars = false;
      std::vector<std::string> words;
      if (!expandBraces(m_, words)) {
        w.Static = false;
      } else {
        w.Braces = std::move(words);
      }
    }
    w.PlainVars = !w.Literal && only_vars;
    w.Vanishes = w.Static && m_.Text.empty() && !quoted_;
    if (w.Static) {
      w.Text = std::move(m_.Text);
      w.Pattern = std::move(pattern_);
    } else {
      w.Shape = std::move(shape_);
      w.Text = w.Raw;
      w.Pattern = w.Raw;
    }
    return true;
  }

 private:
  void add(std::string_view text, bool quoted) {
    m_.Text.append(text);
    shape_.append(text);
    m_.Quoted.append(text.size(), quoted ? '1' : '0');
    for (char c : text) {
      if (quoted && isGlobChar(c)) pattern_.push_back('\\');
      pattern_.push_back(c);
    }
  }

  // Inside double quotes, after the opening quote; ends after the closing quote.
  bool readDouble(Word& w, bool& only_vars) {
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        char n = s_[i_ + 1];
        if (n == '\n') {
          i_ += 2;
        } else if (n == '$' || n == '`' || n == '"' || n == '\\') {
          add(s_.substr(i_ + 1, 1), true);
          i_ += 2;
        } else {
          add("\\", true);
          ++i_;
        }
      } else if (c == '$') {
        if (!readDollar(w, only_vars, true)) return false;
      } else if (c == '`') {
        w.Literal = w.Static = false;
        only_vars = false;
        shape_ += '*';
        size_t close = i_ + 1;
        while (close < s_.size() && s_[close] != '`') close += s_[close] == '\\' ? 2 : 1;
        if (close >= s_.size()) return false;
        i_ = close + 1;
      } else {
        add(s_.substr(i_, 1), true);
        ++i_;
      }
    }
    if (i_ >= s_.size()) return false;
    ++i_;
    return true;
  }

  // At a "$" outside single quotes.
  bool readDollar(Word& w, bool& only_vars, bool quoted) {
    size_t at = i_;
    ++i_;
    if (i_ >= s_.size() || (quoted && s_[i_] == '"')) {
      add("$", quoted);
      return true;
    }
    char c = s_[i_];
    // $(...) and $((...)): the commands inside come from the tree. $[...], the old form of
    // $((...)): arithmetic evaluates the variables it names, and an array subscript in their
    // values expands "$(...)". Either is known only when the line runs.
    if (c == '(' || c == '[') {
      const char close = c == '(' ? ')' : ']';
      w.Literal = w.Static = false;
      only_vars = false;
      shape_ += '*';
      int depth = 0;
      for (; i_ < s_.size(); ++i_) {
        if (s_[i_] == '\\') {
          ++i_;
        } else if (s_[i_] == c) {
          ++depth;
        } else if (s_[i_] == close && --depth == 0) {
          ++i_;
          return true;
        }
      }
      return false;
    }
    if (c == '{') {
      size_t close = s_.find('}', i_);
      if (close == std::string_view::npos) return false;
      std::string_view inner = s_.substr(i_ + 1, close - i_ - 1);
      i_ = close + 1;
      if (positionals_empty_ && isEmptyPositional(inner)) return true;
      bool plain =
          !inner.empty() && isNameStart(inner[0]) && std::all_of(inner.begin(), inner.end(), isNameChar);
      expandVariable(w, only_vars, plain ? inner : std::string_view(), quoted);
      return true;
    }
    if (isNameStart(c)) {
      size_t end = i_;
      while (end < s_.size() && isNameChar(s_[end])) ++end;
      std::string_view name = s_.substr(i_, end - i_);
      i_ = end;
      expandVariable(w, only_vars, name, quoted);
      return true;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || std::strchr("@*#?-$!", c) != nullptr) {
      // Positional and special parameters: "$9" is one digit, so "$9lete" is "$9" then "lete".
      ++i_;
      if (positionals_empty_ && isEmptyPositional(std::string_view(&c, 1))) return true;
      expandVariable(w, only_vars, {}, quoted);
      return true;
    }
    (void)at;
    add("$", quoted);
    return true;
  }

  // A parameter expansion; `name` is empty for anything but a plain named variable.
  void expandVariable(Word& w, bool& only_vars, std::string_view name, bool quoted) {
    w.Literal = false;
    if (name.empty()) only_vars = false;
    if (name == "HOME" && !home_.empty()) {
      add(home_, true);
      (void)quoted;
      return;
    }
    w.Static = false;
    shape_ += '*';
  }

  // "1".."9", a longer number, "@" or "*": the positional parameters.
  static bool isEmptyPositional(std::string_view name) {
    if (name == "@" || name == "*") return true;
    return !name.empty() && name != "0" && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c));
    });
  }

  std::string_view s_;
  std::string_view home_;
  bool positionals_empty_;
  size_t i_ = 0;
  Marked m_;
  std::string pattern_;
  std::string shape_;    // the text with each unknown part as "*"
  bool quoted_ = false;  // a quoted part (even an empty one) makes a word
};

// ---- the tree ----

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};

// The thread's parser, reset: a parse that ran out of time would otherwise be resumed by the
// next call, and the scanner keeps state between parses. Every parse starts from nothing.
TSParser* threadParser(uint64_t budget_micros) {
  thread_local std::unique_ptr<TSParser, ParserDeleter> parser = [] {
    std::unique_ptr<TSParser, ParserDeleter> p(ts_parser_new());
    ts_parser_set_language(p.get(), tree_sitter_bash());
    return p;
  }();
  ts_parser_reset(parser.get());
  ts_parser_set_timeout_micros(parser.get(), budget_micros);
  return parser.get();
}

bool isWordNode(std::string_view type) {
  static const std::unordered_set<std::string_view> kTypes = {"word",
                                                              "string",
                                                              "raw_string",
                                                              "ansi_c_string",
                                                              "translated_string",
                                                              "concatenation",
                                                              "number",
                                                              "simple_expansion",
                                                              "expansion",
                                                              "command_substitution",
                                                              "process_substitution",
                                                              "arithmetic_expansion",
                                                              "brace_expression",
                                                              "$"};
  return kTypes.contains(type);
}

class Builder {
 public:
  Builder(std::string_view src, std::string_view home, int depth, bool positionals_empty,
          const ParseLimits& limits, Line& line)
      : src_(src),
        home_(home),
        depth_(depth),
        positionals_empty_(positionals_empty),
        limits_(limits),
        line_(line) {}

  void Run() {
    if (!WithinLimits(src_, limits_)) {
      line_.Ok = false;
      return;
    }
    TSParser* parser = threadParser(limits_.BudgetMicros);
    std::unique_ptr<TSTree, TreeDeleter> tree(
        ts_parser_parse_string(parser, nullptr, src_.data(), static_cast<uint32_t>(src_.size())));
    if (!tree) {
      // Out of time: the parser must not resume this parse with the next line.
      ts_parser_reset(parser);
      line_.Ok = false;
      return;
    }
    TSNode root = ts_tree_root_node(tree.get());
    if (ts_node_has_error(root)) line_.Ok = false;
    statement(root, line_.Commands);
  }

 private:
  std::string_view text(TSNode n) const {
    uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
    if (b > src_.size() || a > b) return {};
    return src_.substr(a, b - a);
  }

  static std::string_view type(TSNode n) { return ts_node_type(n); }

  Word word(TSNode n) {
    Word w;
    WordReader r(text(n), home_, positionals_empty_);
    if (!r.Read(w)) line_.Ok = false;
    return w;
  }

  // The commands inside a word, a redirect or any other node: substitutions and process
  // substitutions, wherever the grammar put them.
  void substitutions(TSNode n, std::vector<Command>& out) {
    Deeper deeper(*this);
    if (deeper.TooDeep()) return;
    std::string_view t = type(n);
    if (t == "command_substitution" || t == "process_substitution") {
      (t == "command_substitution" ? line_.Substitution : line_.ProcessSubst) = true;
      for (uint32_t i = 0; i < ts_node_named_child_count(n); ++i) statement(ts_node_named_child(n, i), out);
      return;
    }
    if (t == "ERROR" || ts_node_is_missing(n)) line_.Ok = false;
    for (uint32_t i = 0; i < ts_node_named_child_count(n); ++i) substitutions(ts_node_named_child(n, i), out);
  }

  // Returns the file a "<" redirection reads, when its name is known.
  std::string redirect(TSNode n, std::vector<Command>& nested) {
    std::string_view t = type(n);
    Redirect r;
    if (t == "heredoc_redirect" || t == "herestring_redirect") {
      line_.InlineInput = true;
      r.Op = t == "heredoc_redirect" ? "<<" : "<<<";
      r.Safe = true;
      line_.Redirects.push_back(r);
      substitutions(n, nested);
      return {};
    }
    if (t != "file_redirect") {
      line_.Ok = false;
      substitutions(n, nested);
      return {};
    }
    std::vector<TSNode> dest;
    for (uint32_t i = 0; i < ts_node_child_count(n); ++i) {
      TSNode c = ts_node_child(n, i);
      if (!ts_node_is_named(c)) {
        r.Op = std::string(type(c));
      } else if (type(c) != "file_descriptor") {
        dest.push_back(c);
      }
    }
    if (dest.size() > 1) line_.Ok = false;  // bash reads one word there
    Word target;
    if (!dest.empty()) {
      target = word(dest[0]);
      substitutions(dest[0], nested);
    }
    r.Target = target.Text;
    bool digits = !target.Text.empty() && std::all_of(target.Text.begin(), target.Text.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (r.Op == "<&-" || r.Op == ">&-") {
      r.Safe = true;
    } else if (r.Op == ">&" || r.Op == "<&") {
      r.Safe =
          target.Literal && target.Static && (digits || target.Text == "-" || target.Text == "/dev/null");
    } else if (r.Op == "<") {
      // bash itself connects for "/dev/tcp/HOST/PORT" and "/dev/udp/HOST/PORT".
      const std::string clean = base::path::Clean(target.Text);
      const bool network = clean.starts_with("/dev/tcp/") || clean.starts_with("/dev/udp/");
      r.Safe = target.Literal && target.Static && !target.Glob && !network;
    } else {
      r.Safe = target.Literal && target.Static && target.Text == "/dev/null";
    }
    std::string input = r.Op == "<" && target.Static ? target.Text : std::string();
    line_.Redirects.push_back(std::move(r));
    return input;
  }

  // Counts the walk's depth for as long as it lives; past the bound the line is not understood.
  class Deeper {
   public:
    explicit Deeper(Builder& b) : b_(b) { ++b_.walk_depth_; }
    ~Deeper() { --b_.walk_depth_; }
    Deeper(const Deeper&) = delete;
    Deeper& operator=(const Deeper&) = delete;
    bool TooDeep() const {
      if (b_.walk_depth_ <= kMaxWalkDepth) return false;
      b_.line_.Ok = false;
      return true;
    }

   private:
    Builder& b_;
  };

  // One child of a list, pipeline, group or other compound node.
  void compoundChild(TSNode c, std::vector<Command>& out) {
    if (!ts_node_is_named(c)) {
      std::string_view tok = type(c);
      if (tok == "&") line_.Background = true;
      if (ts_node_is_missing(c)) line_.Ok = false;
      return;
    }
    statement(c, out);
  }

  // "a && b || c | d" nests to the left, one level per operator: the chain is walked in a loop
  // so that a long one costs no stack.
  void chain(TSNode n, std::vector<Command>& out) {
    std::vector<TSNode> levels{n};
    for (;;) {
      TSNode first = ts_node_child(levels.back(), 0);
      if (ts_node_is_null(first) || !ts_node_is_named(first)) break;
      std::string_view ft = type(first);
      if (ft != "list" && ft != "pipeline") break;
      levels.push_back(first);
    }
    for (size_t k = levels.size(); k-- > 0;) {
      TSNode level = levels[k];
      uint32_t count = ts_node_child_count(level);
      for (uint32_t i = k + 1 == levels.size() ? 0 : 1; i < count; ++i)
        compoundChild(ts_node_child(level, i), out);
    }
  }

  void statement(TSNode n, std::vector<Command>& out) {
    Deeper deeper(*this);
    if (deeper.TooDeep()) return;
    std::string_view t = type(n);
    if (ts_node_is_missing(n) || t == "ERROR") line_.Ok = false;
    if (t == "comment" || t == "heredoc_body") return;
    if (t == "command") {
      out.push_back(command(n));
      return;
    }
    if (t == "variable_assignment") {
      Command c;
      c.Assignments = 1;
      substitutions(n, c.Nested);
      out.push_back(std::move(c));
      return;
    }
    if (t == "file_redirect" || t == "heredoc_redirect" || t == "herestring_redirect") {
      redirect(n, out);
      return;
    }
    if (t == "redirected_statement") {
      // The grammar may attach a redirection to a whole list; an input file counts as read by
      // every command of it.
      std::vector<Command> body;
      std::vector<std::string> inputs;
      for (uint32_t i = 0; i < ts_node_child_count(n); ++i) {
        TSNode c = ts_node_child(n, i);
        std::string_view ct = type(c);
        if (ts_node_is_missing(c) || ct == "ERROR") line_.Ok = false;
        if (!ts_node_is_named(c)) continue;
        if (ct == "file_redirect" || ct == "heredoc_redirect" || ct == "herestring_redirect") {
          std::string in = redirect(c, body);
          if (!in.empty()) inputs.push_back(std::move(in));
        } else {
          statement(c, body);
        }
      }
      for (auto& cmd : body) {
        cmd.Inputs.insert(cmd.Inputs.end(), inputs.begin(), inputs.end());
        out.push_back(std::move(cmd));
      }
      return;
    }
    if (isWordNode(t)) {
      // Words outside a command: the list of a "for", the subject of a "case"...
      line_.Control = true;
      word(n);
      substitutions(n, out);
      return;
    }
    if (t == "list" || t == "pipeline") {
      chain(n, out);
      return;
    }
    static const std::unordered_set<std::string_view> kPlain = {"program", "compound_statement", "subshell",
                                                                "negated_command"};
    if (!kPlain.contains(t)) line_.Control = true;
    for (uint32_t i = 0; i < ts_node_child_count(n); ++i) compoundChild(ts_node_child(n, i), out);
  }

  Command command(TSNode n) {
    Command c;
    // Nodes with nothing between them are one word to bash, however the grammar split them: the
    // word is read from the source text they cover together.
    uint32_t word_start = 0, word_end = 0;
    bool in_word = false;
    auto flush = [&] {
      if (!in_word) return;
      Word w;
      WordReader r(src_.substr(word_start, word_end - word_start), home_, positionals_empty_);
      if (!r.Read(w)) line_.Ok = false;
      if (!w.Vanishes) c.Words.push_back(std::move(w));
      in_word = false;
    };
    for (uint32_t i = 0; i < ts_node_child_count(n); ++i) {
      TSNode child = ts_node_child(n, i);
      std::string_view t = type(child);
      if (ts_node_is_missing(child) || t == "ERROR") line_.Ok = false;
      if (!ts_node_is_named(child) && t != "$") {
        // "=~" and "==" of a test written as a command, or any other token: not a plain word.
        line_.Ok = false;
        continue;
      }
      if (t == "variable_assignment") {
        flush();
        ++c.Assignments;
        substitutions(child, c.Nested);
        continue;
      }
      if (t == "file_redirect" || t == "heredoc_redirect" || t == "herestring_redirect") {
        flush();
        std::string in = redirect(child, c.Nested);
        if (!in.empty()) c.Inputs.push_back(std::move(in));
        continue;
      }
      if (t == "comment") continue;
      TSNode wnode = t == "command_name" ? ts_node_named_child(child, 0) : child;
      if (ts_node_is_null(wnode) || !isWordNode(type(wnode))) {
        line_.Ok = false;
        continue;
      }
      uint32_t start = ts_node_start_byte(child), end = ts_node_end_byte(child);
      if (end > src_.size() || start > end) {
        line_.Ok = false;
        continue;
      }
      if (!in_word || start != word_end) {
        flush();
        word_start = start;
        in_word = true;
      }
      word_end = end;
      substitutions(wnode, c.Nested);
    }
    flush();
    nest(c);
    return c;
  }

  // ---- commands run by other commands ----

  void nest(Command& c) {
    if (c.Words.empty() || !c.Words[0].Static) return;
    std::string prog = BareName(c.Words[0].Text);
    if (prog == "eval") {
      std::string script;
      for (size_t i = 1; i < c.Words.size(); ++i) {
        if (!c.Words[i].Static) {
          c.Opaque = true;
          return;
        }
        if (i > 1) script += ' ';
        script += c.Words[i].Text;
      }
      reparse(c, script, true);
      return;
    }
    static const std::unordered_set<std::string_view> kShells = {
        "sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "posh", "rbash", "yash", "fish"};
    if (kShells.contains(prog)) {
      shell(c);
      return;
    }
    if (prog == "find") {
      findExec(c);
      return;
    }
    size_t target = wrapperTarget(prog, c.Words);
    if (target == 0) return;
    if (prog == "env") {
      // "env -S 'rm -rf x'" splits its own string into the command: read as unknown.
      for (size_t i = 1; i < target && i < c.Words.size(); ++i) {
        const std::string& a = c.Words[i].Text;
        if (a.starts_with("--split") ||
            (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('S') != std::string::npos)) {
          c.Opaque = true;
        }
      }
    }
    if (target >= c.Words.size()) {
      // A wrapper with nothing to run; "sudo -s" and "sudo -i" start a shell that reads input.
      if (prog == "sudo" || prog == "doas") c.Opaque = true;
      return;
    }
    Command inner;
    inner.Words.assign(c.Words.begin() + static_cast<long>(target), c.Words.end());
    inner.OpenTail = prog == "xargs";
    c.Wrapper = true;
    nest(inner);
    c.Nested.insert(c.Nested.begin(), std::move(inner));
  }

  // Reads a script that `c` runs: "eval" runs it in the same shell (same positional
  // parameters), a shell started with -c gets its own.
  void reparse(Command& c, const std::string& script, bool same_shell) {
    if (depth_ + 1 > kMaxDepth) {
      line_.Ok = false;
      c.Opaque = true;
      return;
    }
    Line inner;
    std::string text = JoinContinuations(script);
    if (!text.empty() && text.back() != '\n' && text.back() != '\\') text.push_back('\n');
    Builder b(text, home_, depth_ + 1, same_shell && positionals_empty_, limits_, inner);
    b.Run();
    line_.Ok = line_.Ok && inner.Ok;
    line_.Control = line_.Control || inner.Control;
    line_.Background = line_.Background || inner.Background;
    line_.ProcessSubst = line_.ProcessSubst || inner.ProcessSubst;
    line_.Substitution = line_.Substitution || inner.Substitution;
    line_.InlineInput = line_.InlineInput || inner.InlineInput;
    for (auto& r : inner.Redirects) line_.Redirects.push_back(std::move(r));
    for (auto& n : inner.Commands) c.Nested.push_back(std::move(n));
  }

  void shell(Command& c) {
    bool dash_c = false;
    size_t i = 1;
    for (; i < c.Words.size(); ++i) {
      const Word& w = c.Words[i];
      if (!w.Static) {
        c.Opaque = true;
        return;
      }
      const std::string& a = w.Text;
      if (a == "--" || a == "-") {
        ++i;
        break;
      }
      if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
      if (a.starts_with("--")) continue;  // --login, --norc, --posix...
      if (a.find('c') != std::string::npos) dash_c = true;
      if (a.find('o') != std::string::npos || a.find('O') != std::string::npos) ++i;  // -o OPTION
    }
    if (!dash_c) {
      // With no script file the shell runs what it reads from its input.
      if (i >= c.Words.size() || c.Words[1].Text.find('s') != std::string::npos) c.Opaque = true;
      return;
    }
    if (i >= c.Words.size() || !c.Words[i].Static) {
      c.Opaque = true;
      return;
    }
    reparse(c, c.Words[i].Text, false);
  }

  void findExec(Command& c) {
    for (size_t i = 1; i < c.Words.size(); ++i) {
      const std::string& a = c.Words[i].Text;
      if (a != "-exec" && a != "-execdir" && a != "-ok" && a != "-okdir") continue;
      Command inner;
      inner.OpenTail = true;
      size_t j = i + 1;
      for (; j < c.Words.size() && c.Words[j].Text != ";" && c.Words[j].Text != "+"; ++j) {
        inner.Words.push_back(c.Words[j]);
      }
      if (!inner.Words.empty()) {
        nest(inner);
        c.Nested.push_back(std::move(inner));
      }
      i = j;
    }
  }

  // The index of the word a wrapper runs as its command, or 0 when `prog` is not a wrapper.
  static size_t wrapperTarget(std::string_view prog, const std::vector<Word>& w) {
    struct Spec {
      std::string_view Valued;                   // short options that take a value
      std::vector<std::string_view> LongValued;  // long options that take a value
      bool Assignments = false;                  // NAME=VALUE words before the command
      bool Operand = false;                      // one operand (a duration) before the command
    };
    static const std::vector<std::pair<std::string_view, Spec>> kWrappers = {
        {"command", {"", {}, false, false}},
        {"builtin", {"", {}, false, false}},
        {"exec", {"a", {}, false, false}},
        {"env",
         {"uCS",
          {"--unset", "--chdir", "--split-string", "--default-signal", "--ignore-signal", "--block-signal"},
          true,
          false}},
        {"time", {"fo", {"--format", "--output"}, false, false}},
        {"nice", {"n", {"--adjustment"}, false, false}},
        {"timeout", {"sk", {"--signal", "--kill-after"}, false, true}},
        {"nohup", {"", {}, false, false}},
        {"stdbuf", {"ioe", {"--input", "--output", "--error"}, false, false}},
        {"xargs",
         {"adEeIiLlnPs",
          {"--arg-file", "--delimiter", "--eof", "--replace", "--max-lines", "--max-args", "--max-procs",
           "--max-chars", "--process-slot-var"},
          false,
          false}},
        {"sudo",
         {"ughCDpRTUr",
          {"--user", "--group", "--host", "--close-from", "--chdir", "--prompt", "--chroot",
           "--command-timeout", "--other-user", "--role", "--type"},
          false,
          false}},
        {"doas", {"uC", {}, false, false}},
        {"setsid", {"", {}, false, false}},
        {"ionice", {"cnpPt", {"--class", "--classdata", "--pid", "--pgid", "--uid"}, false, false}},
        {"chrt", {"", {}, false, true}},
        {"unbuffer", {"", {}, false, false}},
    };
    auto it =
        std::find_if(kWrappers.begin(), kWrappers.end(), [&](const auto& e) { return e.first == prog; });
    if (it == kWrappers.end()) return 0;
    const Spec& spec = it->second;
    // "command -v x" and "command -V x" describe x without running it.
    if (prog == "command") {
      for (size_t k = 1; k < w.size() && w[k].Text.starts_with("-") && w[k].Text != "--"; ++k) {
        if (w[k].Text.find_first_of("vV") != std::string::npos) return 0;
      }
    }
    size_t i = 1;
    bool operand_done = !spec.Operand;
    for (; i < w.size(); ++i) {
      const std::string& a = w[i].Text;
      if (a == "--") {
        ++i;
        break;
      }
      if (a.size() > 1 && a[0] == '-' &&
          (prog != "nice" || !std::isdigit(static_cast<unsigned char>(a[1])))) {
        if (a.starts_with("--")) {
          std::string_view name = std::string_view(a).substr(0, a.find('='));
          bool valued = std::any_of(spec.LongValued.begin(), spec.LongValued.end(), [&](std::string_view l) {
            return name.size() > 2 && l.starts_with(name);
          });
          if (valued && a.find('=') == std::string::npos) ++i;
          continue;
        }
        for (size_t k = 1; k < a.size(); ++k) {
          if (spec.Valued.find(a[k]) != std::string_view::npos) {
            if (k + 1 == a.size()) ++i;
            break;
          }
        }
        continue;
      }
      if (prog == "nice" && a.size() > 1 && a[0] == '-') continue;  // nice -10
      if (spec.Assignments && a.find('=') != std::string::npos && isNameStart(a[0])) continue;
      if (!operand_done) {
        operand_done = true;
        continue;
      }
      break;
    }
    return i;
  }

  std::string_view src_;
  std::string_view home_;
  int depth_;
  bool positionals_empty_;
  const ParseLimits& limits_;
  Line& line_;
  int walk_depth_ = 0;
};

void flatten(const std::vector<Command>& cmds, std::vector<const Command*>& out) {
  for (const auto& c : cmds) {
    out.push_back(&c);
    flatten(c.Nested, out);
  }
}

}  // namespace

bool Line::FileRedirect() const {
  return std::any_of(Redirects.begin(), Redirects.end(), [](const Redirect& r) { return !r.Safe; });
}

namespace {

// A here-document whose body starts after the next line break.
struct PendingHeredoc {
  std::string Delimiter;   // after quote removal
  bool Raw = false;        // the delimiter was quoted: the body is taken as written
  bool StripTabs = false;  // "<<-"
};

bool isMeta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}

// Copies a here-document operator's delimiter word starting at s[i] to `out`; returns its
// unquoted text and whether any part of it was quoted.
PendingHeredoc readDelimiter(std::string_view s, size_t& i, std::string& out) {
  PendingHeredoc h;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) out.push_back(s[i++]);
  while (i < s.size() && !isMeta(s[i])) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      h.Raw = true;
      h.Delimiter.push_back(s[i + 1]);
      out.append(s.substr(i, 2));
      i += 2;
    } else if (c == '\'' || c == '"') {
      h.Raw = true;
      size_t close = s.find(c, i + 1);
      if (close == std::string_view::npos) close = s.size() - 1;
      h.Delimiter.append(s.substr(i + 1, close - i - 1));
      out.append(s.substr(i, close - i + 1));
      i = close + 1;
    } else {
      h.Delimiter.push_back(c);
      out.push_back(c);
      ++i;
    }
  }
  return h;
}

// Copies the bodies of the pending here-documents that start at s[i] (just after a line break).
void copyHeredocBodies(std::string_view s, size_t& i, std::vector<PendingHeredoc>& pending,
                       std::string& out) {
  for (const auto& h : pending) {
    while (i < s.size()) {
      // One logical line: an unquoted body loses its line continuations, as bash reads it.
      std::string line;
      while (i < s.size() && s[i] != '\n') {
        if (!h.Raw && s[i] == '\\' && i + 1 < s.size()) {
          if (s[i + 1] != '\n') line.append(s.substr(i, 2));
          i += 2;
          continue;
        }
        line.push_back(s[i++]);
      }
      out += line;
      bool ended = i < s.size();
      if (ended) {
        out.push_back('\n');
        ++i;
      }
      std::string_view cmp = line;
      if (h.StripTabs) {
        while (!cmp.empty() && cmp.front() == '\t') cmp.remove_prefix(1);
      }
      if (cmp == h.Delimiter || !ended) break;
    }
  }
  pending.clear();
}

}  // namespace

std::string JoinContinuations(std::string_view s) {
  if (s.find("\\\n") == std::string_view::npos) return std::string(s);
  // Where the scan is: unquoted (the line, inside $(...), `...` or ${...}) or in double quotes.
  enum class Ctx : uint8_t { Top, Double, Subst, Back, Brace };
  struct Frame {
    Ctx Kind;
    int Parens = 0;      // open parentheses of a $(...)
    bool Arith = false;  // $((...)): "<<" is a shift there, not a here-document
  };
  std::vector<Frame> stack{{Ctx::Top}};
  std::vector<PendingHeredoc> pending;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto next = [&](size_t k) { return i + k < s.size() ? s[i + k] : '\0'; };
  while (i < s.size()) {
    char c = s[i];
    Frame& f = stack.back();
    if (c == '\\' && next(1) == '\n') {
      i += 2;
      continue;
    }
    // An escaped byte is copied with its backslash; "$(" and "${" open a context, in double
    // quotes as outside them. Each returns whether it took the bytes at i.
    auto escaped = [&] {
      if (c != '\\' || i + 1 >= s.size()) return false;
      out.append(s.substr(i, 2));
      i += 2;
      return true;
    };
    auto opens_expansion = [&] {
      if (c != '$' || (next(1) != '(' && next(1) != '{')) return false;
      stack.push_back(next(1) == '(' ? Frame{Ctx::Subst, 1, next(2) == '('} : Frame{Ctx::Brace});
      out.append(s.substr(i, 2));
      i += 2;
      return true;
    };
    if (f.Kind == Ctx::Double) {
      if (escaped() || opens_expansion()) continue;
      if (c == '"') {
        stack.pop_back();
      } else if (c == '`') {
        stack.push_back({Ctx::Back});
      }
      out.push_back(c);
      ++i;
      continue;
    }
    // Unquoted text.
    char prev = out.empty() ? '\n' : out.back();
    if (escaped() || opens_expansion()) continue;
    if (c == '\'' || (c == '$' && next(1) == '\'')) {
      // Single quotes and $'...' keep every byte, line continuations included.
      size_t j = i + (c == '$' ? 2 : 1);
      while (j < s.size() && s[j] != '\'') j += c == '$' && s[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, s.size());
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '#' && f.Kind != Ctx::Brace && (isMeta(prev) || prev == '\n')) {
      // A comment ends at the line break; a backslash does not continue it.
      size_t end = s.find('\n', i);
      if (end == std::string_view::npos) end = s.size();
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '"') {
      stack.push_back({Ctx::Double});
    } else if (c == '(' && f.Kind == Ctx::Subst) {
      ++f.Parens;
    } else if (c == ')' && f.Kind == Ctx::Subst) {
      if (--f.Parens == 0) stack.pop_back();
    } else if (c == '}' && f.Kind == Ctx::Brace) {
      stack.pop_back();
    } else if (c == '`') {
      if (f.Kind == Ctx::Back) {
        stack.pop_back();
      } else {
        stack.push_back({Ctx::Back});
      }
    } else if (c == '<' && next(1) == '<' && next(2) != '<' && f.Kind != Ctx::Brace && !f.Arith) {
      out += "<<";
      i += 2;
      bool strip = next(0) == '-';
      if (strip) {
        out.push_back('-');
        ++i;
      }
      PendingHeredoc h = readDelimiter(s, i, out);
      h.StripTabs = strip;
      if (!h.Delimiter.empty()) pending.push_back(std::move(h));
      continue;
    } else if (c == '\n' && !pending.empty()) {
      out.push_back('\n');
      ++i;
      copyHeredocBodies(s, i, pending, out);
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool WithinLimits(std::string_view text, const ParseLimits& limits) {
  if (text.size() > limits.MaxBytes) return false;
  // Brackets of every kind, quoted or not: a line that opens more of them than the bound
  // without closing them is refused before the parser sees it.
  int depth = 0;
  for (char c : text) {
    if (c == '(' || c == '{' || c == '[') {
      if (++depth > limits.MaxNesting) return false;
    } else if ((c == ')' || c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

namespace {

// "bash -c LINE" gets no arguments, so its positional parameters are empty, unless the line sets
// them ("set", "shift") or defines a function (whose body has its own): a "(" that opens no
// substitution, and the word "function", are taken as the latter.
bool positionalsCertainlyEmpty(std::string_view text) {
  auto word_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.' || c == '/';
  };
  for (std::string_view word : {"set", "shift", "function"}) {
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      size_t end = at + word.size();
      if ((at == 0 || !word_char(text[at - 1])) && (end == text.size() || !word_char(text[end])))
        return false;
    }
  }
  for (size_t i = text.find('('); i != std::string_view::npos; i = text.find('(', i + 1)) {
    char before = i == 0 ? ' ' : text[i - 1];
    if (before != '$' && before != '<' && before != '>' && before != '(') return false;
  }
  return true;
}

}  // namespace

Line ParseLine(std::string_view line, std::string_view home, const ParseLimits& limits) {
  Line out;
  if (!WithinLimits(line, limits)) {
    out.Ok = false;
    return out;
  }
  // A backslash before a line break joins the lines before bash splits words.
  std::string text = JoinContinuations(line);
  // A final line break changes nothing for bash (unless the line ends in a backslash, which
  // would then join the lines), and it spares the parser a costly error-recovery path that it
  // otherwise takes at the end of input after a pipeline.
  if (!text.empty() && text.back() != '\n' && text.back() != '\\') text.push_back('\n');
  Builder b(text, home, 0, positionalsCertainlyEmpty(text), limits, out);
  b.Run();
  return out;
}

std::vector<const Command*> Flatten(const Line& line) {
  std::vector<const Command*> out;
  flatten(line.Commands, out);
  return out;
}

std::string BareName(std::string_view word) {
  while (!word.empty() && word.front() == '\\') word.remove_prefix(1);
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return std::string(word);
}

std::vector<std::string> SplitBlank(std::string_view text) {
  std::vector<std::string> out;
  for (auto f : Fields(text)) out.emplace_back(f);
  return out;
}

}  // namespace penlark::permission::internal
