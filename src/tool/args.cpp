/*
 * Decodes a tool call's argument text into a JSON object and copies typed fields out of it. Object
 * runs first; String, Bool, Int and StringList then each look their key up through field, which
 * treats a non-object, a missing key or a null value as absent so the caller's default in out
 * stays. A present value of another type fails with a message from wrongType that names the type
 * found and the key.
 */
#include "tool/args.h"

#include "base/format.h"
#include "base/strings.h"

namespace penlark::tool::args {

namespace {

// The returned pointer points into obj and is valid only while obj lives unchanged.
const base::json::Value* field(const base::json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Integer, unsigned and floating numbers all report as "number", so messages do not depend on how
// a number was parsed.
std::string typeName(const base::json::Value& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

base::Error wrongType(std::string_view key, const base::json::Value& v, std::string_view want) {
  return base::Error(base::Sprintf("cannot read %s %q as %s", typeName(v), key, want));
}

}  // namespace

base::Result<base::json::Value> Object(std::string_view text) {
  // Blank or whitespace-only text means no arguments and never reaches the parser.
  if (base::strings::TrimSpace(text).empty()) return base::json::Value::object();
  PL_ASSIGN_OR_RETURN(auto v, base::json::Parse(text));
  // A literal null is accepted the same way as empty text.
  if (v.is_null()) return base::json::Value::object();
  if (!v.is_object()) return base::Fail(base::Sprintf("cannot read %s as the arguments object", typeName(v)));
  return v;
}

base::Status String(const base::json::Value& obj, std::string_view key, std::string& out) {
  const auto* v = field(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return base::Fail(wrongType(key, *v, "a string"));
  out = v->get<std::string>();
  return base::Ok();
}

base::Status Bool(const base::json::Value& obj, std::string_view key, bool& out) {
  const auto* v = field(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_boolean()) return base::Fail(wrongType(key, *v, "a boolean"));
  out = v->get<bool>();
  return base::Ok();
}

base::Status Int(const base::json::Value& obj, std::string_view key, int64_t& out) {
  const auto* v = field(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_number_integer()) return base::Fail(wrongType(key, *v, "an integer"));
  // An unsigned value above INT64_MAX, such as 2^63, would not fit out, so it fails rather than
  // being converted.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return base::Fail(wrongType(key, *v, "a 64-bit integer"));
  }
  out = v->get<int64_t>();
  return base::Ok();
}

base::Status StringList(const base::json::Value& obj, std::string_view key, std::vector<std::string>& out) {
  const auto* v = field(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_array()) return base::Fail(wrongType(key, *v, "a list of strings"));
  // The items go into a local list first, so out stays untouched when any item is not a string.
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (!item.is_string()) return base::Fail(wrongType(key, item, "a list of strings"));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return base::Ok();
}

}  // namespace penlark::tool::args
