// Reading a tool call's arguments as the model sends them: one JSON
// object, or null for none; keys outside the schema are ignored, a null value counts as absent
// and a value of the wrong type is an error naming its key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace penlark::tool::args {

// The arguments as an object; null and empty text give an empty object.
base::Result<base::json::Value> Object(std::string_view text);

// Each reads obj[key] into out when present and not null; out is left alone otherwise.
base::Status String(const base::json::Value& obj, std::string_view key, std::string& out);
base::Status Bool(const base::json::Value& obj, std::string_view key, bool& out);
base::Status Int(const base::json::Value& obj, std::string_view key, int64_t& out);
base::Status StringList(const base::json::Value& obj, std::string_view key, std::vector<std::string>& out);

}  // namespace penlark::tool::args
