#include "provider/schema_canonicalize.h"

#include <algorithm>
#include <vector>

#include "base/json.h"

namespace penlark::provider {
namespace {

using base::json::Value;

base::json::MarshalOptions sortedKeys() {
  base::json::MarshalOptions o;
  o.SortKeys = true;
  return o;
}

// Stable sort of an array by each element's compact JSON text, compared as bytes.
void sortArray(Value& arr) {
  std::vector<std::pair<std::string, Value>> keyed;
  keyed.reserve(arr.size());
  for (auto& e : arr) {
    std::string k = base::json::Marshal(e, sortedKeys());
    keyed.emplace_back(std::move(k), std::move(e));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Value sorted = Value::array();
  for (auto& [_, e] : keyed) sorted.push_back(std::move(e));
  arr = std::move(sorted);
}

// Sorts the "required" and "dependentRequired" arrays of one object whose members are done.
void sortRequired(Value& v) {
  if (auto it = v.find("required"); it != v.end() && it->is_array()) sortArray(*it);
  if (auto it = v.find("dependentRequired"); it != v.end()) {
    if (it->is_array()) {
      sortArray(*it);
    } else if (it->is_object()) {
      for (auto& [_, member] : it->items()) {
        if (member.is_array()) sortArray(member);
      }
    }
  }
}

// Canonicalises every node, children before their parent, without recursion: schemas also come
// from MCP servers, and a document nested deep enough would otherwise exhaust the stack. Numbers
// become doubles, as the canonical form prints every number as the shortest text that reads back
// to the same double.
void canonicalize(Value& root) {
  // Pre-order list of the containers; walked backwards, every node comes after its
  // descendants. Sorting an array moves only descendants, which have been handled by then.
  std::vector<Value*> containers;
  std::vector<Value*> pending{&root};
  while (!pending.empty()) {
    Value* v = pending.back();
    pending.pop_back();
    if (v->is_number_integer() || v->is_number_unsigned()) {
      *v = v->get<double>();
    } else if (v->is_object() || v->is_array()) {
      containers.push_back(v);
      for (auto& child : *v) pending.push_back(&child);
    }
  }
  for (auto it = containers.rbegin(); it != containers.rend(); ++it) {
    if ((*it)->is_object()) sortRequired(**it);
  }
}

}  // namespace

std::string CanonicalizeSchema(std::string_view raw) {
  if (raw.empty()) return std::string(raw);
  auto parsed = base::json::Parse(raw);
  if (!parsed) return std::string(raw);
  Value tree = std::move(*parsed);
  canonicalize(tree);
  return base::json::Marshal(tree, sortedKeys());
}

}  // namespace penlark::provider
