// JSON: nlohmann's ordered_json as the value type; every JSON text penlark writes goes
// through Marshal, which escapes <, >, &, U+2028 and U+2029 and never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace penlark::base::json {

using Value = nlohmann::ordered_json;

struct MarshalOptions {
  // Indentation per level; empty means compact output.
  std::string Indent;
  // Prefix written before each line after the first, when indenting.
  std::string Prefix;
  // Sort object keys (byte order) instead of keeping insertion order.
  bool SortKeys = false;
  // Escape <, > and & as \u003c, \u003e, \u0026 (on by default, as Go's encoder does).
  bool EscapeHtml = true;
};

// Serialises v as Go's encoder does: in strings each invalid UTF-8 byte becomes the escape
// \ufffd, control characters are \n, \r, \t or \u00XX, U+2028 and U+2029 are escaped; numbers
// are integers exactly and floats in their shortest round-trip text ("3", "0.1", "1e+21",
// "1e-7"). NaN and infinities, which JSON cannot hold, are written as null. Never throws.
std::string Marshal(const Value& v, const MarshalOptions& opts = {});

// Marshal with indentation (two spaces by default); prefix starts every line but the first.
std::string MarshalIndent(const Value& v, std::string_view prefix = "", std::string_view indent = "  ");

// Appends the JSON string literal for s (quotes included) to out.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);

// Deepest nesting of arrays and objects that Parse, Valid and the event-stream scanner accept:
// documents come from outside (model services, project files), and code that walks or copies
// a value recursively must never meet one deep enough to exhaust a stack.
inline constexpr int kMaxDepth = 512;

// Visits each bracket ([ ] { }) of text from start on that stands outside a string, with the
// nesting depth after it, and stops at the first visit that returns true: its offset, or npos
// when none does. The text need not be valid JSON.
template <class Visit>
size_t FindBracket(std::string_view text, size_t start, Visit&& visit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (visit(i, ++depth)) return i;
    } else if (c == ']' || c == '}') {
      if (visit(i, --depth)) return i;
    }
  }
  return std::string_view::npos;
}

// One lexer decides what is JSON for every reader here: Valid, ValidObject, RawMember and Parse
// accept exactly the same texts. The grammar is RFC 8259's with no extension: no comments, no
// trailing commas, no byte-order mark, nothing after the value (a NUL byte included), numbers
// without leading zeros and within a double's range (a reader could hold no value for 1e999),
// strings in valid UTF-8 whose \u escapes pair their surrogates, nesting no deeper than kMaxDepth.

// Parses one JSON document (surrounding white space allowed) that Valid accepts. Errors carry
// nlohmann's text where it has one; nesting deeper than kMaxDepth is "nesting too deep".
Result<Value> Parse(std::string_view text);

// Whether text is one valid JSON document. One pass, no allocation: a line of tens of MiB is
// checked at memory speed.
bool Valid(std::string_view text);

// The length of the JSON number at the start of text, or 0 when none starts there or its value
// lies beyond a double's range. The number rule of the lexer, for readers of their own.
size_t NumberLength(std::string_view text);

// One member of an object as it stands in the text: the key between its quotes (escapes not
// decoded) and the value's text, byte for byte.
struct RawField {
  std::string_view Key;
  std::string_view Value;
};

// Valid, for a document that must be an object: its members in order, found in the same pass
// (the text is walked once however many members are read afterwards). False, with members
// unspecified, when text is not one valid object.
bool ValidObject(std::string_view text, std::vector<RawField>& members);

// The value of key among members: keys written with escapes match by their decoded value, and of
// repeated keys the last counts, as in Parse.
std::optional<std::string_view> FieldValue(const std::vector<RawField>& members, std::string_view key);

// ValidObject and FieldValue in one call, for a reader of a single member: the text of member
// key's value, byte for byte as it stands (never re-encoded), or nullopt when text is not one
// valid object or has no such member.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

}  // namespace penlark::base::json
