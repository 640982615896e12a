/*
 * Parses a JSON text in one recursive pass into a flat vector of nodes linked by First and Next
 * indices; strings and numbers are views into the input, or into kept copies for strings that hold
 * escapes. Parse resets all state and calls value(), which recurses through containers, uses str
 * for names and strings, and records the first error through fail. After a successful Parse, Get
 * walks an object's chain of members. Str, Int and the typed helpers read members and set a sticky
 * type flag instead of failing. Int goes through integral, which takes any exact integer spelling
 * of a number.
 */
#include "netclient/jsonscan.h"

#include <charconv>
#include <cstring>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace penlark::netclient {

// Keeps only the first message, so an error raised deep in recursion is not overwritten as callers
// unwind. The -1 lets value() return it directly, and str turns it into false with the >= 0 test.
int32_t JsonScan::fail(const char* what) {
  if (error_.empty()) error_ = std::string(what) + " at offset " + std::to_string(pos_);
  return -1;
}

// Every field is reset, so one JsonScan can be reused. Views from an earlier parse go stale,
// because nodes_ and unescaped_ are cleared.
bool JsonScan::Parse(std::string_view input) {
  in_ = input;
  pos_ = 0;
  depth_ = 0;
  nodes_.clear();
  unescaped_.clear();
  error_.clear();
  type_error_ = false;
  // Leading white space is skipped here, because value() expects pos_ to sit on the first
  // character of a value.
  ws();
  if (value() < 0) return false;
  ws();
  // A value followed by anything but white space fails; for "{} {}", pos_ stops at the second
  // brace.
  if (pos_ != in_.size()) {
    fail("invalid character after top-level value");
    return false;
  }
  return true;
}

// Fast path: with no backslash, the result is a view into the input. At the first backslash the
// text so far is copied and decoding continues into that copy.
bool JsonScan::str(std::string_view& out) {
  // pos_ is just after the opening quote.
  size_t start = pos_;
  while (pos_ < in_.size()) {
    char c = in_[pos_];
    if (c == '"') {
      out = in_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c == '\\') break;
    // Bytes from 0x20 up, including bytes that are not UTF-8, are taken unchanged; only control
    // characters fail.
    if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string") >= 0;
    ++pos_;
  }
  // Reached when the loop ran off the input; a break at a backslash leaves pos_ below the size.
  if (pos_ >= in_.size()) return fail("unexpected end of string") >= 0;
  // Escapes: build the unescaped copy.
  std::string buf(in_.substr(start, pos_ - start));
  while (pos_ < in_.size()) {
    char c = in_[pos_++];
    if (c == '"') {
      // A deque keeps each stored string at a fixed address as more are pushed, so the view handed
      // out stays valid for the rest of the parse.
      unescaped_.push_back(std::move(buf));
      out = unescaped_.back();
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string") >= 0;
    if (c != '\\') {
      buf += c;
      continue;
    }
    // A backslash as the last byte ends the loop and falls through to the end-of-string failure.
    if (pos_ >= in_.size()) break;
    char e = in_[pos_++];
    switch (e) {
      case '"':
        buf += '"';
        break;
      case '\\':
        buf += '\\';
        break;
      case '/':
        buf += '/';
        break;
      case 'b':
        buf += '\b';
        break;
      case 'f':
        buf += '\f';
        break;
      case 'n':
        buf += '\n';
        break;
      case 'r':
        buf += '\r';
        break;
      case 't':
        buf += '\t';
        break;
      case 'u': {
        // Reads exactly four hex digits at pos_ and advances only when all four are valid.
        auto hex4 = [&](uint32_t& v) {
          if (pos_ + 4 > in_.size()) return false;
          v = 0;
          for (int i = 0; i < 4; ++i) {
            int h = base::strings::HexDigitValue(in_[pos_ + i]);
            if (h < 0) return false;
            v = v << 4 | static_cast<uint32_t>(h);
          }
          pos_ += 4;
          return true;
        };
        uint32_t cp = 0;
        if (!hex4(cp)) return fail("invalid \\u escape") >= 0;
        // A high surrogate combines with a following low one: D801 then DC37 gives 0x10000 + (1 <<
        // 10) + 0x37 = 0x10437. Without a valid partner, the high half becomes U+FFFD.
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo = 0;
          size_t save = pos_;
          // The comma operator steps past the backslash and the u before hex4 reads the digits. If
          // any test fails, save rewinds pos_, so the following escape is decoded on its own.
          if (pos_ + 2 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u' && (pos_ += 2, hex4(lo)) &&
              lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            pos_ = save;
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A low surrogate with no high one before it also becomes U+FFFD.
          cp = 0xFFFD;
        }
        base::utf8::AppendRune(buf, cp);
        break;
      }
      default:
        return fail("invalid escape in string") >= 0;
    }
  }
  return fail("unexpected end of string") >= 0;
}

// Returns the index of the new node, or -1 after fail. The node is reserved before its children,
// so the root is index 0 and a container precedes its descendants. nodes_ may reallocate during
// recursion, so nodes are addressed by index and no reference is held across a call.
int32_t JsonScan::value() {
  if (pos_ >= in_.size()) return fail("unexpected end of input");
  auto idx = static_cast<int32_t>(nodes_.size());
  nodes_.emplace_back();
  char c = in_[pos_];
  if (c == '{' || c == '[') {
    // depth_ counts open containers, and opening one past kMaxDepth fails. It is decremented only
    // on success, because a failure abandons the whole parse.
    if (++depth_ > base::json::kMaxDepth) return fail("nesting too deep");
    bool obj = c == '{';
    nodes_[idx].Type = obj ? NodeType::Object : NodeType::Array;
    ++pos_;
    ws();
    // prev is the last child linked, so siblings are chained through Next in input order.
    int32_t prev = -1;
    if (pos_ < in_.size() && in_[pos_] == (obj ? '}' : ']')) {
      ++pos_;
    } else {
      while (true) {
        std::string_view key;
        if (obj) {
          if (pos_ >= in_.size() || in_[pos_] != '"') return fail("expected a member name");
          ++pos_;
          // Names are decoded like strings. key stays empty for array elements.
          if (!str(key)) return -1;
          ws();
          if (pos_ >= in_.size() || in_[pos_] != ':') return fail("expected ':'");
          ++pos_;
          ws();
        }
        int32_t child = value();
        if (child < 0) return -1;
        nodes_[child].Key = key;
        if (prev < 0) {
          nodes_[idx].First = child;
        } else {
          nodes_[prev].Next = child;
        }
        prev = child;
        ws();
        if (pos_ >= in_.size()) return fail("unexpected end of input");
        // After a comma another value is required, so "[1,]" fails in value() at the closing
        // bracket.
        if (in_[pos_] == ',') {
          ++pos_;
          ws();
          continue;
        }
        if (in_[pos_] == (obj ? '}' : ']')) {
          ++pos_;
          break;
        }
        return fail(obj ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
    --depth_;
  } else if (c == '"') {
    ++pos_;
    std::string_view s;
    if (!str(s)) return -1;
    nodes_[idx].Type = NodeType::String;
    nodes_[idx].Text = s;
  } else if (in_.substr(pos_, 4) == "true") {
    nodes_[idx].Type = NodeType::Bool;
    nodes_[idx].Boolean = true;
    pos_ += 4;
  } else if (in_.substr(pos_, 5) == "false") {
    nodes_[idx].Type = NodeType::Bool;
    pos_ += 5;
  } else if (in_.substr(pos_, 4) == "null") {
    // null leaves the reserved node at its default type, Null.
    pos_ += 4;
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    // NumberLength gives the extent of a valid number, or 0 when there is none. The text is kept
    // unconverted for integral to read later.
    const size_t n = base::json::NumberLength(in_.substr(pos_));
    if (n == 0) return fail("invalid number");
    nodes_[idx].Type = NodeType::Number;
    nodes_[idx].Text = in_.substr(pos_, n);
    pos_ += n;
  } else {
    return fail("invalid character looking for beginning of value");
  }
  return idx;
}

const JsonScan::Node* JsonScan::Get(const Node* obj, std::string_view key) const {
  if (obj == nullptr || obj->Type != NodeType::Object) return nullptr;
  for (const Node* n = First(obj); n != nullptr; n = Next(n)) {
    // The first member with the name wins when names repeat, and a null member reads as absent.
    if (n->Key == key) return n->Type == NodeType::Null ? nullptr : n;
  }
  return nullptr;
}

// An absent or null member gives an empty view and leaves the flag alone. The flag stays set until
// the next Parse clears it.
std::string_view JsonScan::Str(const Node* obj, std::string_view key) {
  const Node* n = Get(obj, key);
  if (n == nullptr) return {};
  if (n->Type != NodeType::String) {
    type_error_ = true;
    return {};
  }
  return n->Text;
}

int64_t JsonScan::Int(const Node* obj, std::string_view key) {
  const Node* n = Get(obj, key);
  if (n == nullptr) return 0;
  std::optional<int64_t> v;
  // Only a Number node is converted, so the string "5" is a type error too.
  if (n->Type == NodeType::Number) v = integral(n->Text);
  if (!v) {
    type_error_ = true;
    return 0;
  }
  return *v;
}

// First tries a plain integer with from_chars, which must consume the whole text. Any other
// spelling is rebuilt as digits times a power of ten.
std::optional<int64_t> JsonScan::integral(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  if (auto [p, ec] = std::from_chars(text.data(), end, v); ec == std::errc() && p == end) return v;
  // Another spelling ("1e2", "100.0", "-0.0"): worked out exactly from its decimal digits, so
  // that a fraction is refused however small and no value passes through a double.
  size_t i = 0;
  bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  std::string digits;  // the significant digits, the decimal point removed
  int64_t exp10 = 0;   // the value is digits * 10^exp10
  bool point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    char c = text[i];
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if (c >= '0' && c <= '9') {
      // Leading zeros are dropped, but every digit after the point still lowers exp10. For
      // "0.1e3", digits is "1" and exp10 goes to -1, then +3 = 2, giving 100.
      if (!digits.empty() || c != '0') digits += c;
      if (point) --exp10;
    } else {
      return std::nullopt;
    }
  }
  if (i < text.size()) {
    ++i;
    bool exp_negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (i == text.size()) return std::nullopt;
    int64_t e = 0;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      // Saturates far beyond any exponent that can still give an int64_t.
      if (e < 1'000'000) e = e * 10 + (text[i] - '0');
    }
    exp10 += exp_negative ? -e : e;
  }
  if (digits.empty()) return 0;  // zero, whatever its exponent
  // Trailing zeros of the digits move into the exponent; what remains below the point is a fraction.
  while (digits.back() == '0') {
    digits.pop_back();
    ++exp10;
  }
  // A negative exponent left here means a nonzero fraction; "1.5" ends as digits "15" with exp10
  // -1.
  if (exp10 < 0) return std::nullopt;
  // Nineteen digits is the most an int64_t can hold, so longer results are refused here. A
  // 19-digit value above the limit, such as 9223372036854775808, is refused by from_chars below.
  if (static_cast<int64_t>(digits.size()) + exp10 > 19) return std::nullopt;  // beyond int64_t
  digits.append(static_cast<size_t>(exp10), '0');
  // The sign is restored before conversion, so INT64_MIN converts directly even though its
  // magnitude has no positive int64_t.
  if (negative) digits.insert(digits.begin(), '-');
  if (auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      ec != std::errc() || p != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace penlark::netclient
