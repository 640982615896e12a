#include "base/json.h"

#include <algorithm>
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

// The offset of the bracket that opens level kMaxDepth + 1, or npos when the text nests no
// deeper than that. The parser reports whatever else is wrong with the text.
size_t tooDeepAt(std::string_view text) {
  return FindBracket(text, 0, [](size_t, int depth) { return depth > kMaxDepth; });
}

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

Result<Value> Parse(std::string_view text) {
  if (size_t at = tooDeepAt(text); at != std::string_view::npos) {
    return Fail(Sprintf("nesting too deep (more than %d levels) at offset %d", kMaxDepth, at));
  }
  try {
    return Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

bool Valid(std::string_view text) {
  if (tooDeepAt(text) != std::string_view::npos) return false;
  try {
    return Value::accept(text.begin(), text.end(), /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isJSONSpace(t[i])) ++i;
  return i;
}

// The offset just past the string starting at t[i] == '"', or npos when it does not end.
size_t stringEnd(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The offset just past the value starting at t[i], or npos when it does not end.
size_t valueEnd(std::string_view t, size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return stringEnd(t, i);
  if (t[i] == '{' || t[i] == '[') {
    const size_t close = FindBracket(t, i, [](size_t, int depth) { return depth == 0; });
    return close == std::string_view::npos ? close : close + 1;
  }
  size_t j = i;
  while (j < t.size() && !isJSONSpace(t[j]) && t[j] != ',' && t[j] != '}' && t[j] != ']') ++j;
  return j == i ? std::string_view::npos : j;
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = skipSpace(text, i + 1);
  if (i < text.size() && text[i] == '}') return std::nullopt;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    const size_t key_end = stringEnd(text, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::string_view raw_key = text.substr(i + 1, key_end - i - 2);
    bool match = raw_key == key;
    if (!match && raw_key.find('\\') != std::string_view::npos) {
      auto decoded = Parse(text.substr(i, key_end - i));
      match = decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
    }
    i = skipSpace(text, key_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = skipSpace(text, i + 1);
    const size_t end = valueEnd(text, i);
    if (end == std::string_view::npos) return std::nullopt;
    if (match) found = text.substr(i, end - i);
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') {
      i = skipSpace(text, i + 1);
      continue;
    }
    if (i < text.size() && text[i] == '}') return found;
    return std::nullopt;
  }
}

}  // namespace penlark::base::json
