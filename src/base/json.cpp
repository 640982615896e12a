#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <numeric>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"

namespace penlark::base::json {

namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// Bytes below 0x80 that are written as they are; the rest get an escape.
bool safeAscii(unsigned char b, bool escape_html) {
  if (b < 0x20 || b == '"' || b == '\\') return false;
  if (escape_html && (b == '<' || b == '>' || b == '&')) return false;
  return true;
}

// Numbers as Go's encoder writes them: the shortest text that reads back exactly, in plain
// decimal between 1e-6 and 1e21 and in exponent form outside, with "e-7" rather than "e-07".
void appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // JSON has no text for these; writing null keeps the document valid (never throw).
    out += "null";
    return;
  }
  const double abs = std::fabs(f);
  char fmt = 'f';
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) fmt = 'e';
  std::string b = FormatFloat(f, fmt, -1);
  if (fmt == 'e') {
    const size_t n = b.size();
    if (n >= 4 && b[n - 4] == 'e' && b[n - 3] == '-' && b[n - 2] == '0') {
      b[n - 2] = b[n - 1];
      b.pop_back();
    }
  }
  out += b;
}

template <class T>
void appendInt(std::string& out, T v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void appendBase64(std::string& out, const std::vector<std::uint8_t>& data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < data.size()) {
    uint32_t n = uint32_t{data[i]} << 16;
    if (i + 1 < data.size()) n |= uint32_t{data[i + 1]} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

class Encoder {
 public:
  Encoder(std::string& out, const MarshalOptions& opts) : out_(out), opts_(opts) {}

  // Iterative, so that a deeply nested document from outside cannot exhaust the stack.
  void Encode(const Value& root) {
    writeValue(root);
    while (!stack_.empty()) {
      Frame& fr = stack_.back();
      const bool is_object = fr.V->is_object();
      const size_t n = fr.V->size();
      if (fr.Next == n) {
        const char close = is_object ? '}' : ']';
        stack_.pop_back();
        newline();
        out_ += close;
        continue;
      }
      if (fr.Next > 0) out_ += ',';
      const size_t depth = stack_.size();
      newline(depth);
      const Value* child;
      if (is_object) {
        const auto& obj = fr.V->get_ref<const Value::object_t&>();
        const size_t idx = fr.Order.empty() ? fr.Next : fr.Order[fr.Next];
        const auto& entry = *(obj.begin() + static_cast<std::ptrdiff_t>(idx));
        AppendQuoted(out_, entry.first, opts_.EscapeHtml);
        out_ += ':';
        if (!opts_.Indent.empty()) out_ += ' ';
        child = &entry.second;
      } else {
        child = &(*fr.V)[fr.Next];
      }
      ++fr.Next;
      writeValue(*child);  // may push a frame: fr is not used after this
    }
  }

 private:
  struct Frame {
    const Value* V;
    size_t Next = 0;
    std::vector<size_t> Order;  // key order when sorting
  };

  void newline() { newline(stack_.size()); }
  void newline(size_t depth) {
    if (opts_.Indent.empty()) return;
    out_ += '\n';
    out_ += opts_.Prefix;
    for (size_t i = 0; i < depth; ++i) out_ += opts_.Indent;
  }

  void writeValue(const Value& v) {
    switch (v.type()) {
      case Value::value_t::null:
      case Value::value_t::discarded:
        out_ += "null";
        return;
      case Value::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Value::value_t::number_integer:
        appendInt(out_, v.get<std::int64_t>());
        return;
      case Value::value_t::number_unsigned:
        appendInt(out_, v.get<std::uint64_t>());
        return;
      case Value::value_t::number_float:
        appendFloat(out_, v.get<double>());
        return;
      case Value::value_t::string:
        AppendQuoted(out_, v.get_ref<const std::string&>(), opts_.EscapeHtml);
        return;
      case Value::value_t::binary:
        appendBase64(out_, v.get_binary());
        return;
      case Value::value_t::array:
      case Value::value_t::object:
        break;
    }
    const bool is_object = v.is_object();
    if (v.empty()) {
      out_ += is_object ? "{}" : "[]";
      return;
    }
    out_ += is_object ? '{' : '[';
    Frame fr{&v, 0, {}};
    if (is_object && opts_.SortKeys) {
      const auto& obj = v.get_ref<const Value::object_t&>();
      fr.Order.resize(obj.size());
      std::iota(fr.Order.begin(), fr.Order.end(), size_t{0});
      std::stable_sort(fr.Order.begin(), fr.Order.end(), [&](size_t a, size_t b) {
        return (obj.begin() + static_cast<std::ptrdiff_t>(a))->first <
               (obj.begin() + static_cast<std::ptrdiff_t>(b))->first;
      });
    }
    stack_.push_back(std::move(fr));
  }

  std::string& out_;
  const MarshalOptions& opts_;
  std::vector<Frame> stack_;
};

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (safeAscii(b, escape_html)) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Other control bytes (\b and \f included) and, when escaping HTML, < > &.
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const auto d = utf8::Decode(s.substr(i));
    if (!d.Ok) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.Rune == 0x2028 || d.Rune == 0x2029) {
      // Valid JSON, but they end lines in JavaScript source.
      out.append(s, start, i - start);
      out += d.Rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.Width;
      start = i;
      continue;
    }
    i += d.Width;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

std::string Marshal(const Value& v, const MarshalOptions& opts) {
  std::string out;
  try {
    Encoder(out, opts).Encode(v);
  } catch (const std::exception&) {
    // Only allocation can fail here; an empty text is the least harmful answer.
    out.clear();
  }
  return out;
}

std::string MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent) {
  MarshalOptions opts;
  opts.Prefix = std::string(prefix);
  opts.Indent = std::string(indent);
  return Marshal(v, opts);
}

namespace {

// The lexer: a strict one-pass JSON checker over a byte range. The grammar is RFC 8259's; strings
// must be valid UTF-8 (no overlong forms, no encoded surrogates, nothing past U+10FFFF) and a \u
// escape of a surrogate must be a high one followed by a low one.
class Checker {
 public:
  explicit Checker(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // After a refused text: the offset where checking stopped, and whether it stopped at a bracket
  // that opens a level past kMaxDepth.
  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }
  bool TooDeep() const { return too_deep_; }

  // The whole text is one value; when top is given it must be an object and its members are
  // recorded there.
  bool Document(std::vector<RawField>* top) {
    space();
    if (top != nullptr) {
      top->clear();
      if (p_ == end_ || *p_ != '{') return false;
      if (!object(1, top)) return false;
    } else if (!value(0)) {
      return false;
    }
    space();
    return p_ == end_;
  }

 private:
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return deeper(depth) && object(depth + 1, nullptr);
      case '[':
        return deeper(depth) && array(depth + 1);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool deeper(int depth) {
    too_deep_ = depth >= kMaxDepth;
    return !too_deep_;
  }

  bool object(int depth, std::vector<RawField>* members) {
    ++p_;  // '{'
    space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      const char* key = p_ + 1;
      if (!string()) return false;
      const std::string_view raw_key(key, static_cast<size_t>(p_ - 1 - key));
      space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      space();
      const char* start = p_;
      if (!value(depth)) return false;
      if (members != nullptr) members->push_back({raw_key, std::string_view(start, static_cast<size_t>(p_ - start))});
      space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        space();
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return true;
    }
  }

  bool array(int depth) {
    ++p_;  // '['
    space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        space();
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool number() {
    const size_t n = NumberLength(std::string_view(p_, static_cast<size_t>(end_ - p_)));
    p_ += n;
    return n != 0;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      int d = 0;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  bool escape() {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        const int u = hex4();
        if (u < 0) return false;
        if (u >= 0xDC00 && u <= 0xDFFF) return false;
        if (u < 0xD800 || u > 0xDBFF) return true;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        const int low = hex4();
        return low >= 0xDC00 && low <= 0xDFFF;
      }
      default:
        return false;
    }
  }

  static bool cont(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

  // One multi-byte UTF-8 sequence starting at p_.
  bool utf8() {
    const auto b = static_cast<unsigned char>(*p_);
    const auto at = [&](int i) { return static_cast<unsigned char>(p_[i]); };
    const ptrdiff_t left = end_ - p_;
    int n = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
      if (left < 2 || !cont(at(1))) return false;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
      if (left < 3 || !cont(at(1), lo, hi) || !cont(at(2))) return false;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
      if (left < 4 || !cont(at(1), lo, hi) || !cont(at(2)) || !cont(at(3))) return false;
    } else {
      return false;
    }
    p_ += n;
    return true;
  }

  // Bytes a string's plain run stops at: the quote, the backslash, control characters and the
  // start of every multi-byte sequence.
  static const std::array<bool, 256>& stops() {
    static const std::array<bool, 256> kTable = [] {
      std::array<bool, 256> t{};
      for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
      return t;
    }();
    return kTable;
  }

  bool string() {
    ++p_;  // '"'
    const auto& stop = stops();
    for (;;) {
      while (p_ != end_ && !stop[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (!utf8()) {
        return false;
      }
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool too_deep_ = false;
};

// Whether the key text between a member's quotes stands for key.
bool keyMatches(std::string_view raw_key, std::string_view key) {
  if (raw_key == key) return true;
  if (raw_key.find('\\') == std::string_view::npos) return false;
  std::string quoted;
  quoted.reserve(raw_key.size() + 2);
  quoted += '"';
  quoted += raw_key;
  quoted += '"';
  auto decoded = Parse(quoted);
  return decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
}

// nlohmann's parser run over a text without building anything, for the words of its error.
class ErrorText final : public nlohmann::json_sax<Value> {
 public:
  std::string Message;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    Message = ex.what();
    return false;
  }
};

// Whether a number the grammar accepts stands for a value beyond a double's range. A value too
// small for a double reads as zero or a subnormal, as nlohmann reads it, and is kept.
bool beyondDouble(std::string_view t) {
  double d = 0;
  if (std::from_chars(t.data(), t.data() + t.size(), d).ec != std::errc::result_out_of_range) return false;
  // Out of range one way or the other: the decimal exponent of its first significant digit, which
  // lies hundreds away from zero, says which.
  const size_t e = std::min(t.find_first_of("eE"), t.size());
  const std::string_view mantissa = t.substr(0, e);
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  int64_t exp10 = first < point ? static_cast<int64_t>(point - first) : -static_cast<int64_t>(first - point);
  if (e < t.size()) {
    size_t j = e + 1;
    const bool negative = t[j] == '-';
    if (t[j] == '+' || t[j] == '-') ++j;
    int64_t v = 0;
    for (; j < t.size(); ++j) {
      if (v < 1'000'000'000) v = v * 10 + (t[j] - '0');  // saturates far past any double
    }
    exp10 += negative ? -v : v;
  }
  return exp10 > 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

size_t NumberLength(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < n && isDigit(text[i])) ++i;
    return i - from;
  };
  if (i < n && text[i] == '-') ++i;
  if (i == n) return 0;
  size_t whole = 1;
  if (text[i] == '0') {
    ++i;
  } else if ((whole = digits()) == 0) {
    return 0;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  bool exponent = false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  // Without an exponent, up to 308 digits before the point stay below a double's largest value.
  if ((exponent || whole > 308) && beyondDouble(text.substr(0, i))) return 0;
  return i;
}

Result<Value> Parse(std::string_view text) {
  Checker check(text);
  if (!check.Document(nullptr)) {
    const size_t at = check.Offset();
    if (check.TooDeep()) {
      return Fail(Sprintf("nesting too deep (more than %d levels) at offset %d", kMaxDepth, at));
    }
    ErrorText reader;
    (void)Value::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false);
    if (!reader.Message.empty()) return Fail(Error(reader.Message));
    // What nlohmann alone would take: a byte-order mark before the value, or a NUL byte after it.
    if (at == text.size()) return Fail(Sprintf("parse error at offset %d: unexpected end of input", at));
    return Fail(Sprintf("parse error at offset %d: unexpected byte 0x%02x", at,
                        static_cast<unsigned char>(text[at])));
  }
  try {
    return Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

bool Valid(std::string_view text) { return Checker(text).Document(nullptr); }

bool ValidObject(std::string_view text, std::vector<RawField>& members) {
  return Checker(text).Document(&members);
}

std::optional<std::string_view> FieldValue(const std::vector<RawField>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (keyMatches(it->Key, key)) return it->Value;
  }
  return std::nullopt;
}

std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  std::vector<RawField> members;
  if (!ValidObject(text, members)) return std::nullopt;
  return FieldValue(members, key);
}

}  // namespace penlark::base::json
