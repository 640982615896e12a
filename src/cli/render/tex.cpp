/*
 * Turns TeX maths into plain Unicode text and prepares Markdown so its maths can be found.
 * LatexToUnicode decodes UTF-8 into runes, and convertMath walks them: `^` and `_` take one
 * argument from readAtom and raise or lower it, and a backslash goes to convertCommand.
 * convertCommand looks names up in the symbol, accent, superscript, subscript and double-struck
 * tables, and recurses into convertMath for nested arguments. Each table is a function-local
 * static, built on first use and then only read. NormalizeMath and FindMathSpan work on Markdown
 * text: the first rewrites delimiters outside code, and the second converts one span at the start
 * of a line.
 */
#include "cli/render/tex.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"

namespace penlark::cli {
namespace {

using Runes = std::u32string;

// The reserve uses the byte count, which is never smaller than the number of runes decoded. Each
// step advances by the width that Decode reports.
Runes toRunes(std::string_view s) {
  Runes out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto d = base::utf8::Decode(s);
    out.push_back(d.Rune);
    s.remove_prefix(d.Width);
  }
  return out;
}

std::string toUtf8(const Runes& r) {
  std::string out;
  out.reserve(r.size());
  for (char32_t c : r) base::utf8::AppendRune(out, c);
  return out;
}

// Keys are command names without the backslash, stored as runes so convertCommand can look up a
// substring of its input directly.
const std::unordered_map<std::u32string, std::u32string>& texSymbols() {
  static const std::unordered_map<std::u32string, std::u32string> kTable = [] {
    std::unordered_map<std::u32string, std::u32string> t;
    static constexpr std::pair<const char*, const char*> kPairs[] = {
        {"alpha", "α"},
        {"beta", "β"},
        {"gamma", "γ"},
        {"delta", "δ"},
        {"epsilon", "ε"},
        {"varepsilon", "ε"},
        {"zeta", "ζ"},
        {"eta", "η"},
        {"theta", "θ"},
        {"vartheta", "ϑ"},
        {"iota", "ι"},
        {"kappa", "κ"},
        {"lambda", "λ"},
        {"mu", "μ"},
        {"nu", "ν"},
        {"xi", "ξ"},
        {"omicron", "ο"},
        {"pi", "π"},
        {"varpi", "ϖ"},
        {"rho", "ρ"},
        {"varrho", "ϱ"},
        {"sigma", "σ"},
        {"varsigma", "ς"},
        {"tau", "τ"},
        {"upsilon", "υ"},
        {"phi", "φ"},
        {"varphi", "ϕ"},
        {"chi", "χ"},
        {"psi", "ψ"},
        {"omega", "ω"},
        {"Gamma", "Γ"},
        {"Delta", "Δ"},
        {"Theta", "Θ"},
        {"Lambda", "Λ"},
        {"Xi", "Ξ"},
        {"Pi", "Π"},
        {"Sigma", "Σ"},
        {"Upsilon", "Υ"},
        {"Phi", "Φ"},
        {"Psi", "Ψ"},
        {"Omega", "Ω"},
        {"times", "×"},
        {"div", "÷"},
        {"cdot", "·"},
        {"ast", "∗"},
        {"star", "⋆"},
        {"pm", "±"},
        {"mp", "∓"},
        {"oplus", "⊕"},
        {"ominus", "⊖"},
        {"otimes", "⊗"},
        {"oslash", "⊘"},
        {"odot", "⊙"},
        {"circ", "∘"},
        {"bullet", "•"},
        {"setminus", "∖"},
        {"leq", "≤"},
        {"le", "≤"},
        {"geq", "≥"},
        {"ge", "≥"},
        {"neq", "≠"},
        {"ne", "≠"},
        {"equiv", "≡"},
        {"approx", "≈"},
        {"cong", "≅"},
        {"sim", "∼"},
        {"simeq", "≃"},
        {"propto", "∝"},
        {"ll", "≪"},
        {"gg", "≫"},
        {"doteq", "≐"},
        {"asymp", "≍"},
        {"leftarrow", "←"},
        {"rightarrow", "→"},
        {"to", "→"},
        {"gets", "←"},
        {"leftrightarrow", "↔"},
        {"Leftarrow", "⇐"},
        {"Rightarrow", "⇒"},
        {"Leftrightarrow", "⇔"},
        {"implies", "⇒"},
        {"iff", "⇔"},
        {"mapsto", "↦"},
        {"uparrow", "↑"},
        {"downarrow", "↓"},
        {"longrightarrow", "⟶"},
        {"longleftarrow", "⟵"},
        {"sum", "∑"},
        {"prod", "∏"},
        {"coprod", "∐"},
        {"int", "∫"},
        {"iint", "∬"},
        {"iiint", "∭"},
        {"oint", "∮"},
        {"nabla", "∇"},
        {"partial", "∂"},
        {"infty", "∞"},
        {"surd", "√"},
        {"in", "∈"},
        {"notin", "∉"},
        {"ni", "∋"},
        {"subset", "⊂"},
        {"supset", "⊃"},
        {"subseteq", "⊆"},
        {"supseteq", "⊇"},
        {"cup", "∪"},
        {"cap", "∩"},
        {"emptyset", "∅"},
        {"varnothing", "∅"},
        {"forall", "∀"},
        {"exists", "∃"},
        {"nexists", "∄"},
        {"neg", "¬"},
        {"lnot", "¬"},
        {"land", "∧"},
        {"wedge", "∧"},
        {"lor", "∨"},
        {"vee", "∨"},
        {"angle", "∠"},
        {"perp", "⊥"},
        {"parallel", "∥"},
        {"mid", "∣"},
        {"nmid", "∤"},
        {"triangle", "△"},
        {"square", "□"},
        {"diamond", "◇"},
        {"top", "⊤"},
        {"bot", "⊥"},
        {"vdash", "⊢"},
        {"models", "⊨"},
        {"therefore", "∴"},
        {"because", "∵"},
        {"ldots", "…"},
        {"dots", "…"},
        {"cdots", "⋯"},
        {"vdots", "⋮"},
        {"ddots", "⋱"},
        {"prime", "′"},
        {"degree", "°"},
        {"deg", "°"},
        {"hbar", "ℏ"},
        {"ell", "ℓ"},
        {"Re", "ℜ"},
        {"Im", "ℑ"},
        {"aleph", "ℵ"},
        {"wp", "℘"},
        {"langle", "⟨"},
        {"rangle", "⟩"},
        {"lceil", "⌈"},
        {"rceil", "⌉"},
        {"lfloor", "⌊"},
        {"rfloor", "⌋"},
        {"backslash", "\\"},
        {"quad", "  "},
        {"qquad", "    "},
        {"space", " "},
        {"thinspace", " "},
        {"lim", "lim"},
        {"sin", "sin"},
        {"cos", "cos"},
        {"tan", "tan"},
        {"log", "log"},
        {"ln", "ln"},
        {"exp", "exp"},
        {"min", "min"},
        {"max", "max"},
        {"det", "det"},
        {"gcd", "gcd"},
        {"dim", "dim"},
        {"ker", "ker"},
    };
    // emplace keeps the first value if a key were listed twice.
    for (const auto& [k, v] : kPairs) t.emplace(toRunes(k), toRunes(v));
    return t;
  }();
  return kTable;
}

// Values are combining marks, which convertCommand places after the first rune of the accent's
// argument.
const std::unordered_map<std::u32string, char32_t>& texAccents() {
  static const std::unordered_map<std::u32string, char32_t> kTable = {
      {U"hat", 0x0302},       {U"widehat", 0x0302}, {U"bar", 0x0304},   {U"overline", 0x0304},
      {U"vec", 0x20D7},       {U"dot", 0x0307},     {U"ddot", 0x0308},  {U"tilde", 0x0303},
      {U"widetilde", 0x0303}, {U"acute", 0x0301},   {U"grave", 0x0300}, {U"check", 0x030C},
  };
  return kTable;
}

using RuneMap = std::unordered_map<char32_t, char32_t>;

// Pairs the i-th rune of `from` with the i-th rune of `to`, so `to` must be at least as long as
// `from`. The two tables below are equal in length: 40 and 32 runes.
RuneMap zipMap(std::u32string_view from, std::u32string_view to) {
  RuneMap m;
  for (size_t i = 0; i < from.size(); ++i) m.emplace(from[i], to[i]);
  return m;
}

// The letter q has no entry, so `x^q` falls back to `x^q`, while `x^2` becomes `x²`.
const RuneMap& superscriptRunes() {
  static const RuneMap kMap =
      zipMap(U"0123456789+-=()abcdefghijklmnoprstuvwxyz", U"⁰¹²³⁴⁵⁶⁷⁸⁹⁺⁻⁼⁽⁾ᵃᵇᶜᵈᵉᶠᵍʰⁱʲᵏˡᵐⁿᵒᵖʳˢᵗᵘᵛʷˣʸᶻ");
  return kMap;
}

// Only the listed letters map, so `x_i` gives `xᵢ` but `x_b` stays `x_b`.
const RuneMap& subscriptRunes() {
  static const RuneMap kMap =
      zipMap(U"0123456789+-=()aehijklmnoprstuvx", U"₀₁₂₃₄₅₆₇₈₉₊₋₌₍₎ₐₑₕᵢⱼₖₗₘₙₒₚᵣₛₜᵤᵥₓ");
  return kMap;
}

// The capitals C, H, N, P, Q, R and Z have their own letterlike code points. Other capitals are
// offset from 0x1D538, so A gives 0x1D538 and B gives 0x1D539. All other runes are returned
// unchanged.
char32_t doubleStruck(char32_t c) {
  switch (c) {
    case U'C':
      return 0x2102;
    case U'H':
      return 0x210D;
    case U'N':
      return 0x2115;
    case U'P':
      return 0x2119;
    case U'Q':
      return 0x211A;
    case U'R':
      return 0x211D;
    case U'Z':
      return 0x2124;
    default:
      break;
  }
  if (c >= U'A' && c <= U'Z') return 0x1D538 + (c - U'A');
  return c;
}

bool isAsciiLetter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// Text is the argument without its outer braces; Next is the index just past the argument.
struct Atom {
  Runes Text;
  size_t Next;
};

// Reads one TeX argument: a letter command, a backslash plus one non-letter, a brace group with
// nesting, or a single rune. For example, with s = `{a{b}}c` and i = 0, it returns Text `a{b}` and
// Next 6.
Atom readAtom(const Runes& s, size_t i, bool skip_spaces) {
  if (skip_spaces) {
    while (i < s.size() && s[i] == U' ') ++i;
  }
  // At the end of input, Next stays at i so callers never step past the end.
  if (i >= s.size()) return {Runes(), i};
  if (s[i] == U'\\') {
    if (i + 1 >= s.size()) return {Runes(U"\\"), i + 1};
    if (!isAsciiLetter(s[i + 1])) return {s.substr(i, 2), i + 2};
    size_t j = i + 1;
    while (j < s.size() && isAsciiLetter(s[j])) ++j;
    return {s.substr(i, j - i), j};
  }
  if (s[i] == U'{') {
    int depth = 1;
    size_t j = i + 1;
    for (; j < s.size(); ++j) {
      if (s[j] == U'{') {
        ++depth;
      } else if (s[j] == U'}' && --depth == 0) {
        return {s.substr(i + 1, j - i - 1), j + 1};
      }
    }
    // An unclosed group takes the rest of the input.
    return {s.substr(i + 1), s.size()};
  }
  return {s.substr(i, 1), i + 1};
}

Runes convertMath(const Runes& s);

// All or nothing: a single unmapped rune gives nullopt, so raised output never mixes raised and
// plain runes.
std::optional<Runes> mapAll(const Runes& text, const RuneMap& table) {
  Runes out;
  out.reserve(text.size());
  for (char32_t c : text) {
    auto it = table.find(c);
    if (it == table.end()) return std::nullopt;
    out.push_back(it->second);
  }
  return out;
}

// Falls back to the mark plus the text, parenthesised when the text has more than one rune. For
// example, `n+1` becomes `ⁿ⁺¹`, `β` becomes `^β`, and `2β` becomes `^(2β)`.
Runes raised(const Runes& text, const RuneMap& table, char32_t mark) {
  if (auto m = mapAll(text, table)) return *m;
  Runes out(1, mark);
  if (text.size() == 1) return out + text;
  return out + U"(" + text + U")";
}

// Counts runes, so `10` becomes `(10)` and `x` stays `x`.
Runes wrapIfCompound(const Runes& text) { return text.size() > 1 ? U"(" + text + U")" : text; }

// An empty index or 2 gives √, while 3 and 4 use their own radical signs. Any other index is
// raised, so `\sqrt[n]{a+b}` gives `ⁿ√(a+b)`.
Runes renderSqrt(const Runes& index, const Runes& radicand) {
  const Runes body = wrapIfCompound(radicand);
  if (index.empty() || index == U"2") return U"√" + body;
  if (index == U"3") return U"∛" + body;
  if (index == U"4") return U"∜" + body;
  return raised(index, superscriptRunes(), U'^') + U"√" + body;
}

bool isOneOf(const Runes& name, std::initializer_list<std::u32string_view> names) {
  for (auto n : names) {
    if (name == n) return true;
  }
  return false;
}

// Appends the rendering of the command at s[i] (a backslash) and returns the position after it.
size_t convertCommand(Runes& out, const Runes& s, size_t i) {
  // A backslash at the very end emits nothing.
  if (i + 1 >= s.size()) return i + 1;
  const char32_t next = s[i + 1];
  if (!isAsciiLetter(next)) {
    // Spacing commands give one space and `\\` gives two spaces. Any other escaped rune is kept
    // literally, so `\{` survives even though convertMath drops bare braces.
    if (next == U' ' || next == U'!' || next == U',' || next == U':' || next == U';') {
      out += U' ';
    } else if (next == U'\\') {
      out += U"  ";
    } else {
      out += next;
    }
    return i + 2;
  }
  size_t j = i + 1;
  while (j < s.size() && isAsciiLetter(s[j])) ++j;
  const Runes name = s.substr(i + 1, j - i - 1);
  // Each argument is converted, then parenthesised if compound: `\frac{a+b}{2}` gives `(a+b)/2`.
  // Spaces before arguments are skipped, so `\frac 1 2` gives `1/2`.
  if (isOneOf(name, {U"frac", U"dfrac", U"tfrac"})) {
    const Atom num = readAtom(s, j, true);
    const Atom den = readAtom(s, num.Next, true);
    out += wrapIfCompound(convertMath(num.Text)) + U"/" + wrapIfCompound(convertMath(den.Text));
    return den.Next;
  }
  if (name == U"sqrt") {
    Runes index;
    if (j < s.size() && s[j] == U'[') {
      const size_t close = s.find(U']', j + 1);
      // An unclosed `[` consumes the rest, leaving an empty argument, which renders as a bare √.
      if (close == Runes::npos) {
        j = s.size();
      } else {
        index = s.substr(j + 1, close - j - 1);
        j = close + 1;
      }
    }
    const Atom arg = readAtom(s, j, true);
    out += renderSqrt(index, convertMath(arg.Text));
    return arg.Next;
  }
  // The argument's runes are mapped directly, without convertMath.
  if (name == U"mathbb") {
    const Atom arg = readAtom(s, j, true);
    for (char32_t c : arg.Text) out += doubleStruck(c);
    return arg.Next;
  }
  // The argument is copied unconverted, so `\text{a^b}` keeps its `^`.
  if (isOneOf(name, {U"text", U"textbf", U"textit", U"textrm", U"mathrm", U"mathbf", U"mathit", U"mathsf",
                     U"mathtt", U"mathcal", U"operatorname"})) {
    const Atom arg = readAtom(s, j, true);
    out += arg.Text;
    return arg.Next;
  }
  // Only the environment name is consumed. The body stays in the main loop, where `&` becomes a
  // space.
  if (isOneOf(name, {U"begin", U"end"})) return readAtom(s, j, true).Next;
  // Sizing and style commands vanish; the delimiter after them is then read as an ordinary rune,
  // so `\left(` gives `(`.
  if (isOneOf(name, {U"left", U"right", U"big", U"Big", U"bigl", U"bigr", U"Bigl", U"Bigr", U"bigg", U"Bigg",
                     U"limits", U"nolimits", U"displaystyle", U"textstyle"})) {
    return j;
  }
  // `\hat{x}` gives x followed by U+0302, and `\vec{ab}` gives a, U+20D7, b. An empty argument
  // leaves the bare combining mark.
  if (auto it = texAccents().find(name); it != texAccents().end()) {
    const Atom arg = readAtom(s, j, true);
    const Runes body = convertMath(arg.Text);
    if (body.empty()) {
      out += it->second;
    } else {
      out += body[0];
      out += it->second;
      out += body.substr(1);
    }
    return arg.Next;
  }
  if (auto it = texSymbols().find(name); it != texSymbols().end()) {
    out += it->second;
    return j;
  }
  // An unknown command prints its name without the backslash: `\foo` gives `foo`.
  out += name;
  return j;
}

// Braces and dollars are dropped, and `&` and `~` become spaces. The argument of `^` or `_` is
// converted recursively before raising, so `x^{2^3}` gives `x^(2³)`, because `³` has no
// superscript entry. That argument is read without skipping spaces, so `x^ 2` gives `x^ 2`.
Runes convertMath(const Runes& s) {
  Runes out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char32_t c = s[i];
    switch (c) {
      case U'$':
      case U'{':
      case U'}':
        ++i;
        break;
      case U'&':
      case U'~':
        out += U' ';
        ++i;
        break;
      case U'^':
      case U'_': {
        const Atom arg = readAtom(s, i + 1, false);
        const Runes body = convertMath(arg.Text);
        // An empty argument, as in `x^{}`, emits nothing.
        if (!body.empty()) {
          out += c == U'^' ? raised(body, superscriptRunes(), U'^') : raised(body, subscriptRunes(), U'_');
        }
        i = arg.Next;
        break;
      }
      case U'\\':
        i = convertCommand(out, s, i);
        break;
      default:
        out += c;
        ++i;
    }
  }
  return out;
}

}  // namespace

std::string LatexToUnicode(std::string_view tex) { return toUtf8(convertMath(toRunes(tex))); }

// Rewrites `\(` and `\)` as `$`, and `\[` and `\]` as `$$` outside code. Line feeds inside display
// maths become spaces, because FindMathSpan searches only a single line. It runs two passes of the
// same walk: one to find the last closer, one to write.
std::string NormalizeMath(std::string_view md) {
  // One walk over the text that knows code spans and fences; emit is called for every piece
  // outside code with its position, and copies code unchanged.
  struct Piece {
    enum Kind { Plain, InlineOpen, InlineClose, DisplayToggle, DisplayOpen, DisplayClose, Escaped } K;
    size_t At, Len;
  };
  auto walk = [&](auto&& on_piece) {
    bool fence = false, code = false;
    size_t i = 0;
    while (i < md.size()) {
      // Three backticks toggle a fence; this is checked before single backticks so a fence is
      // never read as three code spans.
      if (md[i] == '`' && md.compare(i, 3, "```") == 0) {
        fence = !fence;
        on_piece(Piece{Piece::Plain, i, 3}, true);
        i += 3;
        continue;
      }
      if (md[i] == '`') {
        // Inside a fence a single backtick does not toggle code, so text after an inline backtick
        // in a fence stays fenced.
        if (!fence) code = !code;
        on_piece(Piece{Piece::Plain, i, 1}, true);
        ++i;
        continue;
      }
      if (fence || code) {
        on_piece(Piece{Piece::Plain, i, 1}, true);
        ++i;
        continue;
      }
      if (md[i] == '\\' && i + 1 < md.size()) {
        const char n = md[i + 1];
        Piece::Kind k = Piece::Escaped;
        if (n == '(') k = Piece::InlineOpen;
        if (n == ')') k = Piece::InlineClose;
        if (n == '[') k = Piece::DisplayOpen;
        if (n == ']') k = Piece::DisplayClose;
        // Only delimiter escapes and `\\` are consumed as a pair. Consuming `\\` keeps its second
        // backslash from starting a delimiter, as in `\\(`.
        if (k != Piece::Escaped || n == '\\') {
          on_piece(Piece{k, i, 2}, false);
          i += 2;
          continue;
        }
      }
      if (md[i] == '$' && i + 1 < md.size() && md[i + 1] == '$') {
        on_piece(Piece{Piece::DisplayToggle, i, 2}, false);
        i += 2;
        continue;
      }
      on_piece(Piece{Piece::Plain, i, 1}, false);
      ++i;
    }
  };
  // The start of the last display closer ("$$" or "\]") outside code: an opener after it has no
  // partner.
  size_t last_closer = std::string_view::npos;
  walk([&](const Piece& p, bool) {
    if (p.K == Piece::DisplayToggle || p.K == Piece::DisplayClose) last_closer = p.At;
  });
  std::string out;
  out.reserve(md.size() + 16);
  bool display = false;
  walk([&](const Piece& p, bool in_code) {
    const std::string_view text = md.substr(p.At, p.Len);
    if (in_code) {
      out += text;
      return;
    }
    // An opener counts as paired only if some closer starts after it. In `costs $$` followed by a
    // list, the only `$$` is itself the last closer, so it is left as written.
    const bool paired = last_closer != std::string_view::npos && last_closer > p.At;
    switch (p.K) {
      case Piece::InlineOpen:
      case Piece::InlineClose:
        out += '$';
        break;
      case Piece::DisplayOpen:
        if (!paired) {
          out += text;  // no partner: left as written
          break;
        }
        out += "$$";
        display = true;
        break;
      // A closer always becomes `$$`, even with no open display.
      case Piece::DisplayClose:
        out += "$$";
        display = false;
        break;
      case Piece::DisplayToggle:
        // While a display is open, any `$$` closes it, whether or not it is paired.
        if (!display && !paired) {
          out += text;
          break;
        }
        out += "$$";
        display = !display;
        break;
      case Piece::Escaped:
        out += text;
        break;
      case Piece::Plain:
        out += (display && text == "\n") ? std::string_view(" ") : text;
        break;
    }
  });
  return out;
}

// Looks only at the first line of `rest`, which must start with `$`. The returned offset is just
// past the closer, which has the same length as the opener. For example, `$x^2$ y` gives offset 5,
// text `x²` and inline.
std::optional<MathSpan> FindMathSpan(std::string_view rest) {
  const size_t eol = rest.find('\n');
  const std::string_view line = rest.substr(0, eol);
  if (line.empty() || line[0] != '$') return std::nullopt;
  const bool display = line.size() > 1 && line[1] == '$';
  const size_t open = display ? 2 : 1;
  const size_t close = line.find(display ? "$$" : "$", open);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inner = line.substr(open, close - open);
  const std::string_view content = base::strings::TrimSpace(inner);
  if (content.empty()) return std::nullopt;
  const size_t after = close + open;
  // Inline maths must have no blank just inside its delimiters and no digit right after its
  // closer. This keeps `$5 or $6` as text, because its inner part `5 or ` ends in a space.
  if (!display) {
    if (inner.front() == ' ' || inner.back() == ' ') return std::nullopt;
    if (after < line.size() && line[after] >= '0' && line[after] <= '9') return std::nullopt;
  }
  return MathSpan{after, LatexToUnicode(content), display};
}

}  // namespace penlark::cli
