// JSON: nlohmann's ordered_json as the value type; every JSON text penlark writes goes
// through Marshal, which escapes <, >, &, U+2028 and U+2029 and never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

// Parses one JSON document (surrounding white space allowed). Errors carry nlohmann's text;
// nesting deeper than kMaxDepth is refused with "nesting too deep" before parsing.
Result<Value> Parse(std::string_view text);

// Whether text is one valid JSON document no deeper than kMaxDepth.
bool Valid(std::string_view text);

}  // namespace penlark::base::json
