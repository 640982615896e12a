/*
 * Formats a printf-style string against a span of variant arguments, and also provides float,
 * quoting and duration helpers. SprintfArgs scans the format and parses flags, width and precision
 * into the Printer's Flags. It then hands each argument and verb to Printer::printArg, which
 * dispatches on the held type to integer, float, string or pointer formatters, most of which end
 * in pad. Flags is reset before each directive, and formatters that clear Zero restore it
 * afterwards. Malformed directives become %!(...) markers in the output rather than errors, and
 * unused arguments are listed in a trailing EXTRA marker.
 */
#include "base/format.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/utf8.h"

namespace penlark::base {

namespace {

// Index 16 holds the letter written after '0' in hex prefixes, so digits[16] gives 0x or 0X in
// fmtSx and fmtInteger.
constexpr std::string_view kLowerHex = "0123456789abcdefx";
constexpr std::string_view kUpperHex = "0123456789ABCDEFX";
// Widths and precisions above this are treated as malformed, so a hostile format string
// cannot make us allocate without bound.
constexpr int kMaxNum = 1000000;

// Always lowercase and two digits, used for the escapes of raw bytes and control characters:
// v=0x7F appends \x7f.
void appendHexByte(std::string& out, std::string_view prefix, unsigned v) {
  out += prefix;
  out += kLowerHex[(v >> 4) & 0xF];
  out += kLowerHex[v & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && utf8::IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (utf8::IsPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    appendHexByte(out, "\\x", r);
    return;
  }
  if (!utf8::ValidRune(r)) r = utf8::kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  }
}

void appendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out += quote;
  while (!s.empty()) {
    const auto d = utf8::Decode(s);
    // A byte that does not decode is escaped by its own value; valid runes go through
    // appendEscapedRune with the same quote.
    if (!d.Ok) {
      appendHexByte(out, "\\x", static_cast<unsigned char>(s[0]));
    } else {
      appendEscapedRune(out, d.Rune, quote, ascii_only);
    }
    s.remove_prefix(d.Width);
  }
  out += quote;
}

// Whether s can be written as a raw (backquoted) string literal unchanged.
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    const auto d = utf8::Decode(s);
    if (!d.Ok) return false;
    // Single-byte runes must be printable ASCII or tab, and a backquote would end the literal; a
    // multi-byte rune is refused only when it is U+FEFF.
    if (d.Width == 1) {
      const char32_t c = d.Rune;
      if ((c < ' ' && c != '\t') || c == '`' || c == 0x7F) return false;
    } else if (d.Rune == 0xFEFF) {
      return false;
    }
    s.remove_prefix(d.Width);
  }
  return true;
}

// ---- floating point, as Go's strconv.FormatFloat(v, fmt, prec, 64) ----

// Decimal digits of a finite, non-negative value: value = 0.d[0]d[1]... * 10^dp.
struct Digits {
  std::string D;  // no trailing zeros; empty for zero
  int Dp = 0;
};

// Shortest digits that round-trip (prec < 0), or `sig` significant digits correctly rounded.
Digits decimalDigits(double v, int sig) {
  Digits out;
  if (v == 0) return out;
  // The sig mantissa digits plus 64 bytes leave room for sign, point and exponent, and for the
  // shortest form when sig is negative.
  std::string buf(static_cast<size_t>(std::max(sig, 0)) + 64, '\0');
  std::to_chars_result res;
  if (sig < 0) {
    res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  } else {
    res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific,
                        std::max(sig - 1, 0));
  }
  std::string_view text(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  // Scientific output looks like 1.2345e+03. The mantissa loses its point, and the exponent skips
  // a leading '+' because from_chars does not accept one.
  const size_t e = text.find('e');
  const std::string_view mant = text.substr(0, e);
  int exp = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  for (char c : mant) {
    if (c != '.') out.D += c;
  }
  while (!out.D.empty() && out.D.back() == '0') out.D.pop_back();
  // d.ddd times 10^exp equals 0.dddd times 10^(exp+1): 1234.5 gives D="12345", Dp=4.
  out.Dp = exp + 1;
  if (out.D.empty()) out.Dp = 0;
  return out;
}

// Writes one digit, prec decimals zero-filled past D, fmt and a signed exponent of at least two
// digits. D must already be rounded to prec+1 significant digits. For D="12345", Dp=4, prec=2 this
// gives 1.23e+03.
void fmtE(std::string& out, bool neg, const Digits& digs, int prec, char fmt) {
  if (neg) out += '-';
  const int nd = static_cast<int>(digs.D.size());
  out += nd != 0 ? digs.D[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    const int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(digs.D, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  int exp = digs.Dp - 1;
  if (nd == 0) exp = 0;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else {
    out += std::to_string(exp);
  }
}

// The integer part is D's first Dp digits, zero-filled when Dp is larger. Decimal i reads
// D[Dp+i-1], or zero out of range: D="5", Dp=-2 (0.005), prec=3 gives 0.005.
void fmtF(std::string& out, bool neg, const Digits& digs, int prec) {
  if (neg) out += '-';
  const int nd = static_cast<int>(digs.D.size());
  if (digs.Dp > 0) {
    int m = std::min(nd, digs.Dp);
    out.append(digs.D, 0, static_cast<size_t>(m));
    for (; m < digs.Dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      const int j = digs.Dp + i - 1;
      out += (j >= 0 && j < nd) ? digs.D[static_cast<size_t>(j)] : '0';
    }
  }
}

std::string formatFloatImpl(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const bool neg = std::signbit(v);
  const double a = std::fabs(v);
  std::string out;
  const bool shortest = prec < 0;
  if (fmt == 'f' && !shortest) {
    // Fixed notation with a given number of decimals: exact, correctly rounded.
    std::string buf(static_cast<size_t>(prec) + 400, '\0');
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
    if (neg) out += '-';
    out.append(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
    return out;
  }
  Digits digs;
  if (shortest) {
    digs = decimalDigits(a, -1);
  } else if (fmt == 'e' || fmt == 'E') {
    digs = decimalDigits(a, prec + 1);
  } else {  // g, G
    if (prec == 0) prec = 1;
    digs = decimalDigits(a, prec);
  }
  const int nd = static_cast<int>(digs.D.size());
  // In shortest mode the precision comes from the digits found. For 1234.5 (D="12345", Dp=4), e
  // uses 4 decimals, f uses 5-4=1 and g uses 5 significant digits.
  if (shortest) {
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(nd - 1, 0);
        break;
      case 'f':
        prec = std::max(nd - digs.Dp, 0);
        break;
      default:
        prec = nd;
        break;
    }
  }
  switch (fmt) {
    case 'e':
    case 'E':
      fmtE(out, neg, digs, prec, fmt);
      break;
    case 'f':
      fmtF(out, neg, digs, prec);
      break;
    default: {
      int eprec = prec;
      if (eprec > nd && nd >= digs.Dp) eprec = nd;
      // The shortest form switches to exponent notation from the seventh integer digit.
      if (shortest) eprec = 6;
      const int exp = digs.Dp - 1;
      // exp is the power of ten of the first digit. 0.00001234 has Dp=-4 and exp -5, so it prints
      // as 1.234e-05, while 0.0001234 (exp -4) stays fixed.
      if (exp < -4 || exp >= eprec) {
        // Both branches avoid trailing zeros: e caps the digits at nd, and f prints nd-Dp decimals
        // whenever the precision reaches past the point.
        if (prec > nd) prec = nd;
        fmtE(out, neg, digs, prec - 1, fmt == 'g' ? 'e' : 'E');
      } else {
        if (prec > digs.Dp) prec = nd;
        fmtF(out, neg, digs, std::max(prec - digs.Dp, 0));
      }
    }
  }
  return out;
}

// ---- the printer ----

struct Flags {
  // For %v, Plus and Sharp are moved into PlusV and SharpV, so formatters see them unset there.
  bool Minus = false, Plus = false, Sharp = false, Zero = false, Space = false;
  bool WidPresent = false, PrecPresent = false;
  bool PlusV = false, SharpV = false;
  int Wid = 0, Prec = 0;
};

// These names are reported by %T and inside %!verb(type=value) markers; a char32_t reports as
// int32.
std::string_view typeName(const FmtArg& a) {
  struct V {
    std::string_view operator()(const FmtArg::Nil&) const { return "<nil>"; }
    std::string_view operator()(bool) const { return "bool"; }
    std::string_view operator()(int64_t) const { return "int"; }
    std::string_view operator()(uint64_t) const { return "uint"; }
    std::string_view operator()(double) const { return "float64"; }
    std::string_view operator()(std::string_view) const { return "string"; }
    std::string_view operator()(const std::string&) const { return "string"; }
    std::string_view operator()(const Error&) const { return "*errors.errorString"; }
    std::string_view operator()(Duration) const { return "time.Duration"; }
    std::string_view operator()(FmtArg::Pointer) const { return "unsafe.Pointer"; }
    std::string_view operator()(char32_t) const { return "int32"; }
  };
  return std::visit(V{}, a.V);
}

class Printer {
 public:
  explicit Printer(std::string& out) : buf_(out) {}

  // SprintfArgs resets this to Flags{} before each directive; formatters may change Zero or Sharp
  // for one call but put them back.
  Flags F;

  // Nil prints only for v and T, T prints the type name with string width and precision, and p
  // accepts only Pointer arguments. Everything else dispatches on the held type to an overload of
  // print.
  void printArg(const FmtArg& arg, char32_t verb) {
    if (std::holds_alternative<FmtArg::Nil>(arg.V)) {
      if (verb == 'v' || verb == 'T') {
        padString("<nil>");
      } else {
        badVerb(arg, verb);
      }
      return;
    }
    if (verb == 'T') {
      fmtS(typeName(arg));
      return;
    }
    if (verb == 'p') {
      if (const auto* p = std::get_if<FmtArg::Pointer>(&arg.V)) {
        fmt0x64(reinterpret_cast<uintptr_t>(p->P), !F.Sharp);
      } else {
        badVerb(arg, verb);
      }
      return;
    }
    std::visit([&](const auto& v) { print(arg, v, verb); }, arg.V);
  }

  // Prints the value with %v under the current flags: %d of the string "hi" gives %!d(string=hi).
  void badVerb(const FmtArg& arg, char32_t verb) {
    buf_ += "%!";
    utf8::AppendRune(buf_, verb);
    buf_ += '(';
    if (std::holds_alternative<FmtArg::Nil>(arg.V)) {
      buf_ += "<nil>";
    } else {
      buf_ += typeName(arg);
      buf_ += '=';
      printArg(arg, 'v');
    }
    buf_ += ')';
  }

 private:
  void print(const FmtArg& arg, FmtArg::Nil, char32_t verb) { badVerb(arg, verb); }

  void print(const FmtArg& arg, bool v, char32_t verb) {
    if (verb == 't' || verb == 'v') {
      padString(v ? "true" : "false");
    } else {
      badVerb(arg, verb);
    }
  }

  void print(const FmtArg& arg, int64_t v, char32_t verb) {
    fmtIntegerVerb(arg, static_cast<uint64_t>(v), true, verb);
  }
  void print(const FmtArg& arg, uint64_t v, char32_t verb) { fmtIntegerVerb(arg, v, false, verb); }
  // The rune is read as a signed 32-bit value first, so code units above INT32_MAX print negative
  // under %d.
  void print(const FmtArg& arg, char32_t v, char32_t verb) {
    fmtIntegerVerb(arg, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))), true, verb);
  }

  // v and g use the shortest round-trip digits; f, F, e and E default to six decimals. An explicit
  // precision replaces either default inside fmtFloat.
  void print(const FmtArg& arg, double v, char32_t verb) {
    switch (verb) {
      case 'v':
        fmtFloat(v, 'g', -1);
        break;
      case 'g':
      case 'G':
        fmtFloat(v, static_cast<char>(verb), -1);
        break;
      case 'f':
      case 'F':
        fmtFloat(v, 'f', 6);
        break;
      case 'e':
      case 'E':
        fmtFloat(v, static_cast<char>(verb), 6);
        break;
      default:
        badVerb(arg, verb);
    }
  }

  void print(const FmtArg& arg, std::string_view v, char32_t verb) { fmtString(arg, v, verb); }
  void print(const FmtArg& arg, const std::string& v, char32_t verb) { fmtString(arg, v, verb); }

  void print(const FmtArg& arg, const Error& e, char32_t verb) {
    switch (verb) {
      case 'v':
      case 's':
      case 'x':
      case 'X':
      case 'q':
        fmtString(arg, e.Message(), verb);
        break;
      default:
        badVerb(arg, verb);
    }
  }

  // The text verbs print the FormatDuration form; any other verb treats the raw count as a signed
  // integer.
  void print(const FmtArg& arg, Duration d, char32_t verb) {
    switch (verb) {
      case 'v':
      case 's':
      case 'x':
      case 'X':
      case 'q': {
        const std::string text = FormatDuration(d);
        fmtString(arg, text, verb);
        break;
      }
      default:
        fmtIntegerVerb(arg, static_cast<uint64_t>(d.count()), true, verb);
    }
  }

  // A null pointer prints <nil>, any other pointer prints as hex with 0x; # removes the prefix,
  // because fmt0x64 receives its inverse.
  void print(const FmtArg& arg, FmtArg::Pointer p, char32_t verb) {
    const auto u = reinterpret_cast<uintptr_t>(p.P);
    switch (verb) {
      case 'v':
        if (u == 0) {
          padString("<nil>");
        } else {
          fmt0x64(u, !F.Sharp);
        }
        break;
      case 'b':
      case 'o':
      case 'd':
      case 'x':
      case 'X':
        fmtIntegerVerb(arg, u, false, verb);
        break;
      default:
        badVerb(arg, verb);
    }
  }

  // Sets the # flag to leading0x for one lowercase hex print, then restores the caller's value.
  void fmt0x64(uint64_t v, bool leading0x) {
    const bool sharp = F.Sharp;
    F.Sharp = leading0x;
    fmtInteger(v, 16, false, 'v', kLowerHex);
    F.Sharp = sharp;
  }

  // Every integer arrives as uint64, and is_signed tells fmtInteger to read the bits as int64. c,
  // q and U treat the value as a code point.
  void fmtIntegerVerb(const FmtArg& arg, uint64_t v, bool is_signed, char32_t verb) {
    switch (verb) {
      case 'v':
      case 'd':
        fmtInteger(v, 10, is_signed, verb, kLowerHex);
        break;
      case 'b':
        fmtInteger(v, 2, is_signed, verb, kLowerHex);
        break;
      case 'o':
      case 'O':
        fmtInteger(v, 8, is_signed, verb, kLowerHex);
        break;
      case 'x':
        fmtInteger(v, 16, is_signed, verb, kLowerHex);
        break;
      case 'X':
        fmtInteger(v, 16, is_signed, verb, kUpperHex);
        break;
      case 'c':
        fmtC(v);
        break;
      case 'q':
        fmtQc(v);
        break;
      case 'U':
        fmtUnicode(v);
        break;
      default:
        badVerb(arg, verb);
    }
  }

  void writePadding(int n) {
    if (n <= 0) return;
    buf_.append(static_cast<size_t>(n), F.Zero ? '0' : ' ');
  }

  // Pads to the width counted in runes.
  void pad(std::string_view s) {
    if (!F.WidPresent || F.Wid == 0) {
      buf_ += s;
      return;
    }
    // The width counts runes, not bytes, so "é" with width 3 gets two pad characters.
    const int width = F.Wid - static_cast<int>(utf8::RuneCount(s));
    if (!F.Minus) {
      writePadding(width);
      buf_ += s;
    } else {
      buf_ += s;
      writePadding(width);
    }
  }
  void padString(std::string_view s) { pad(s); }

  // The precision keeps that many runes, cutting only between whole UTF-8 sequences.
  std::string_view truncate(std::string_view s) const {
    if (!F.PrecPresent) return s;
    size_t i = 0;
    for (int n = 0; i < s.size() && n < F.Prec; ++n) i += utf8::Decode(s.substr(i)).Width;
    return s.substr(0, i);
  }

  void fmtS(std::string_view s) { pad(truncate(s)); }

  void fmtQ(std::string_view s) {
    // Truncation happens before quoting, so the precision counts source runes, not escaped output.
    // + limits the quoted form to ASCII.
    s = truncate(s);
    if (F.Sharp && canBackquote(s)) {
      std::string q = "`";
      q += s;
      q += '`';
      pad(q);
      return;
    }
    std::string q;
    appendQuoted(q, s, '"', F.Plus);
    pad(q);
  }

  // The printed width is two digits per byte. The space flag adds a separator between bytes, and #
  // adds 0x before each byte with space or once without it. For "ab" under "% #x" this gives 0x61
  // 0x62, width 2*2*2+1 = 9.
  void fmtSx(std::string_view s, std::string_view digits) {
    int length = static_cast<int>(s.size());
    if (F.PrecPresent && F.Prec < length) length = F.Prec;
    int width = 2 * length;
    if (width > 0) {
      if (F.Space) {
        if (F.Sharp) width *= 2;
        width += length - 1;
      } else if (F.Sharp) {
        width += 2;
      }
    } else {
      // Empty input prints only padding: "%5x" of "" gives five spaces, or five zeros with the 0
      // flag.
      if (F.WidPresent) writePadding(F.Wid);
      return;
    }
    if (F.WidPresent && F.Wid > width && !F.Minus) writePadding(F.Wid - width);
    if (F.Sharp) {
      buf_ += '0';
      buf_ += digits[16];
    }
    for (int i = 0; i < length; ++i) {
      if (F.Space && i > 0) {
        buf_ += ' ';
        if (F.Sharp) {
          buf_ += '0';
          buf_ += digits[16];
        }
      }
      const auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
      buf_ += digits[c >> 4];
      buf_ += digits[c & 0xF];
    }
    if (F.WidPresent && F.Wid > width && F.Minus) writePadding(F.Wid - width);
  }

  void fmtString(const FmtArg& arg, std::string_view s, char32_t verb) {
    switch (verb) {
      case 'v':
        if (F.SharpV) {
          fmtQ(s);
        } else {
          fmtS(s);
        }
        break;
      case 's':
        fmtS(s);
        break;
      case 'x':
        fmtSx(s, kLowerHex);
        break;
      case 'X':
        fmtSx(s, kUpperHex);
        break;
      case 'q':
        fmtQ(s);
        break;
      default:
        badVerb(arg, verb);
    }
  }

  // Builds the text reversed: digits, zero fill to precision, base prefix, sign, then one
  // reversal. A negative signed value is negated in two's complement, so the magnitude of
  // INT64_MIN still fits.
  void fmtInteger(uint64_t u, unsigned base, bool is_signed, char32_t verb, std::string_view digits) {
    const bool negative = is_signed && static_cast<int64_t>(u) < 0;
    if (negative) u = ~u + 1;
    int prec = 0;
    if (F.PrecPresent) {
      prec = F.Prec;
      // Precision 0 and value 0 print nothing but the padding.
      if (prec == 0 && u == 0) {
        const bool old_zero = F.Zero;
        F.Zero = false;
        writePadding(F.Wid);
        F.Zero = old_zero;
        return;
      }
    } else if (F.Zero && F.WidPresent) {
      prec = F.Wid;
      if (negative || F.Plus || F.Space) --prec;  // room for the sign
    }
    // Digits are produced right to left.
    std::string tmp;
    tmp.reserve(70 + static_cast<size_t>(std::max(prec, 0)));
    do {
      tmp += digits[u % base];
      u /= base;
    } while (u != 0);
    while (static_cast<int>(tmp.size()) < prec) tmp += '0';
    if (F.Sharp) {
      switch (base) {
        case 2:
          tmp += 'b';
          tmp += '0';
          break;
        case 8:
          // The octal # prefix adds a leading 0 only when the most significant digit is not
          // already 0.
          if (tmp.back() != '0') tmp += '0';
          break;
        case 16:
          tmp += digits[16];
          tmp += '0';
          break;
        default:
          break;
      }
    }
    // %O always prefixes 0o, with or without #.
    if (verb == 'O') {
      tmp += 'o';
      tmp += '0';
    }
    if (negative) {
      tmp += '-';
    } else if (F.Plus) {
      tmp += '+';
    } else if (F.Space) {
      tmp += ' ';
    }
    std::string s(tmp.rbegin(), tmp.rend());
    // Zero padding was done above as precision, or is overridden by an explicit precision.
    const bool old_zero = F.Zero;
    F.Zero = false;
    pad(s);
    F.Zero = old_zero;
  }

  void fmtC(uint64_t c) {
    // Values past the largest rune print as the replacement rune.
    char32_t r = c > utf8::kMaxRune ? utf8::kRuneError : static_cast<char32_t>(c);
    std::string s;
    utf8::AppendRune(s, r);
    pad(s);
  }

  // Quotes one rune in single quotes, so a ' inside is escaped; + forces ASCII escapes.
  void fmtQc(uint64_t c) {
    char32_t r = c > utf8::kMaxRune ? utf8::kRuneError : static_cast<char32_t>(c);
    if (!utf8::ValidRune(r)) r = utf8::kRuneError;
    std::string s = "'";
    appendEscapedRune(s, r, '\'', F.Plus);
    s += '\'';
    pad(s);
  }

  // U+0041 form; with # the character itself follows when printable: U+0041 'A'.
  void fmtUnicode(uint64_t u) {
    // Prints at least four hex digits, more when a precision above 4 is given: %U of 0x41 gives
    // U+0041, and %.6U gives U+000041.
    const uint64_t orig = u;
    std::string hex;
    do {
      hex += kUpperHex[u % 16];
      u /= 16;
    } while (u != 0);
    int prec = 4;
    if (F.PrecPresent && F.Prec > 4) prec = F.Prec;
    while (static_cast<int>(hex.size()) < prec) hex += '0';
    std::string s = "U+";
    s.append(hex.rbegin(), hex.rend());
    // # appends the character only for a valid, printable rune.
    if (F.Sharp && orig <= utf8::kMaxRune && utf8::IsPrint(static_cast<char32_t>(orig))) {
      s += " '";
      utf8::AppendRune(s, static_cast<char32_t>(orig));
      s += '\'';
    }
    const bool old_zero = F.Zero;
    F.Zero = false;
    pad(s);
    F.Zero = old_zero;
  }

  // A sign byte is always placed first so later steps can index num[1]. It is stripped at the end
  // unless + was given or the number is negative. NaN keeps a sign only under + or space.
  void fmtFloat(double v, char verb, int prec) {
    if (F.PrecPresent) prec = F.Prec;
    std::string num = formatFloatImpl(v, verb == 'F' ? 'f' : verb, prec);
    // Reserve the first byte for the sign.
    if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
    if (F.Space && num[0] == '+' && !F.Plus) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {
      // Infinities and NaN are never zero padded.
      const bool old_zero = F.Zero;
      F.Zero = false;
      if (num[1] == 'N' && !F.Space && !F.Plus) num.erase(0, 1);
      pad(num);
      F.Zero = old_zero;
      return;
    }
    // # keeps a decimal point and trailing zeros. For g it pads significant digits, counted from
    // the first nonzero digit, up to the precision (6 by default): %#g of 1.5 gives 1.50000.
    if (F.Sharp) {
      int digits = 0;
      if (verb == 'g' || verb == 'G') {
        digits = prec;
        if (digits == -1) digits = 6;
      }
      std::string tail;
      bool has_point = false, saw_nonzero = false;
      for (size_t i = 1; i < num.size(); ++i) {
        const char c = num[i];
        if (c == '.') {
          has_point = true;
        } else if (c == 'e' || c == 'E') {
          tail = num.substr(i);
          num.resize(i);
          break;
        } else {
          if (c != '0') saw_nonzero = true;
          if (saw_nonzero) --digits;
        }
      }
      if (!has_point) {
        // A lone 0 counts as one significant digit, although no nonzero digit was seen.
        if (num.size() == 2 && num[1] == '0') --digits;
        num += '.';
      }
      while (digits > 0) {
        num += '0';
        --digits;
      }
      num += tail;
    }
    if (F.Plus || num[0] != '+') {
      // With zero padding the sign goes before the zeros.
      if (F.Zero && F.WidPresent && F.Wid > static_cast<int>(num.size())) {
        buf_ += num[0];
        writePadding(F.Wid - static_cast<int>(num.size()));
        buf_.append(num, 1);
        return;
      }
      pad(num);
      return;
    }
    // A plain positive number drops its reserved '+' byte.
    pad(std::string_view(num).substr(1));
  }

  std::string& buf_;
};

// Parses a decimal number at format[i...]; returns false (and i = end) when it is too large.
bool parseNum(std::string_view format, size_t& i, int& num, bool& present) {
  num = 0;
  present = false;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // The check runs before each digit is added, so num never exceeds 10,000,009 and cannot
    // overflow int.
    if (num > kMaxNum) return false;
    num = num * 10 + (format[i] - '0');
    present = true;
    ++i;
  }
  return true;
}

// Reads an int argument for a '*' width or precision.
bool intFromArg(std::span<const FmtArg> args, size_t& arg_num, int& out) {
  // The argument is consumed even when rejected. Only int64 or uint64 values within kMaxNum in
  // magnitude are accepted.
  if (arg_num >= args.size()) return false;
  const auto& v = args[arg_num].V;
  ++arg_num;
  int64_t n;
  if (const auto* i = std::get_if<int64_t>(&v)) {
    n = *i;
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    if (*u > static_cast<uint64_t>(kMaxNum)) return false;
    n = static_cast<int64_t>(*u);
  } else {
    return false;
  }
  if (n > kMaxNum || n < -kMaxNum) return false;
  out = static_cast<int>(n);
  return true;
}

}  // namespace

// ASCII counts as printable from space through tilde. Other runes count when their Unicode general
// category lies from Lu to So in utf8proc's order, that is letters, marks, numbers, punctuation
// and symbols, so separators and controls are excluded.
bool utf8::IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (!ValidRune(r)) return false;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

// wrapped, if non-null and still pointing at null, receives the first Error passed to %w; later %w
// arguments only print.
std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args, const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer p(out);
  size_t arg_num = 0;
  const size_t end = format.size();
  size_t i = 0;
  while (i < end) {
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip '%'
    p.F = Flags{};
    Flags& f = p.F;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f.Sharp = true;
      } else if (c == '0') {
        f.Zero = !f.Minus;  // zero padding only on the left
      } else if (c == '+') {
        f.Plus = true;
      } else if (c == '-') {
        f.Minus = true;
        f.Zero = false;
      } else if (c == ' ') {
        f.Space = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      // A * width takes the next argument, and a negative value means left alignment with its
      // magnitude as the width.
      f.WidPresent = intFromArg(args, arg_num, f.Wid);
      if (!f.WidPresent) {
        f.Wid = 0;
        out += "%!(BADWIDTH)";
      }
      if (f.Wid < 0) {
        f.Wid = -f.Wid;
        f.Minus = true;
        f.Zero = false;
      }
    } else if (!parseNum(format, i, f.Wid, f.WidPresent)) {
      out += "%!(NOVERB)";
      break;
    }
    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        f.PrecPresent = intFromArg(args, arg_num, f.Prec);
        // A negative * precision is treated as absent, and because PrecPresent is then false it
        // also produces BADPREC.
        if (f.Prec < 0) {
          f.Prec = 0;
          f.PrecPresent = false;
        }
        if (!f.PrecPresent) {
          f.Prec = 0;
          out += "%!(BADPREC)";
        }
      } else {
        if (!parseNum(format, i, f.Prec, f.PrecPresent)) {
          out += "%!(NOVERB)";
          break;
        }
        // A '.' with no digits means precision 0: %.f prints no decimals.
        f.PrecPresent = true;
      }
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    auto d = utf8::Decode(format.substr(i));
    const char32_t verb = d.Rune;
    i += d.Width;
    // %% consumes no argument, even with flags or a width in between.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (arg_num >= args.size()) {
      out += "%!";
      utf8::AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    char32_t print_verb = verb;
    if (verb == 'w') {
      // %w prints like %v; Errorf keeps the first wrapped error as the cause.
      if (const auto* e = std::get_if<Error>(&args[arg_num].V); e != nullptr && wrapped && !*wrapped) {
        *wrapped = e;
      }
      print_verb = 'v';
    }
    // For v, # and + move to SharpV and PlusV, so %#v quotes strings and %+v adds no sign to
    // numbers.
    if (print_verb == 'v') {
      f.SharpV = f.Sharp;
      f.Sharp = false;
      f.PlusV = f.Plus;
      f.Plus = false;
    }
    p.printArg(args[arg_num], print_verb);
    ++arg_num;
  }
  // Leftover arguments print as type=value with fresh flags, separated by commas.
  if (arg_num < args.size()) {
    p.F = Flags{};
    out += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) out += ", ";
      if (std::holds_alternative<FmtArg::Nil>(args[k].V)) {
        out += "<nil>";
      } else {
        out += typeName(args[k]);
        out += '=';
        p.printArg(args[k], 'v');
      }
    }
    out += ')';
  }
  return out;
}

std::string FormatFloat(double v, char fmt, int prec) { return formatFloatImpl(v, fmt, prec); }

// Printable non-ASCII runes stay as UTF-8; only unprintable runes and invalid bytes are escaped.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s, '"', false);
  return out;
}

namespace {

// Writes the fraction of v / 10^prec (".12345"), without trailing zeros, in front of `tail`
// (which is built right to left); returns v / 10^prec.
uint64_t fmtFrac(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void fmtInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

// Below one second the unit is chosen by size (ns, µs or ms), with the fraction of that unit as
// decimals. From one second up it prints h, m and s parts, with up to nine decimals on the
// seconds: 90500000000 gives 1m30.5s.
std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Negating in uint64 handles the most negative count without overflow.
  if (neg) u = ~u + 1;
  std::string rev;  // built right to left
  if (u < 1000000000ULL) {
    int prec;
    rev += 's';
    if (u < 1000ULL) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" (U+00B5), reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    rev += 's';
    u = fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace penlark::base
