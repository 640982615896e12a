#include "permission/shell_word_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace penlark::permission::internal {

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }

namespace {

// A brace expansion that gives more words than this is not expanded.
constexpr size_t kMaxBraceWords = 256;
// A word with more brace groups than this is not expanded (each group is one level of the
// expansion).
constexpr size_t kMaxBraceGroups = 32;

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
          !inner.empty() && IsNameStart(inner[0]) && std::all_of(inner.begin(), inner.end(), isNameChar);
      expandVariable(w, only_vars, plain ? inner : std::string_view(), quoted);
      return true;
    }
    if (IsNameStart(c)) {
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

}  // namespace

bool ReadWord(std::string_view text, std::string_view home, bool positionals_empty, Word& w) {
  return WordReader(text, home, positionals_empty).Read(w);
}

}  // namespace penlark::permission::internal
