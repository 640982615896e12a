// The JSON value type alone, for headers that only name it in declarations; the full library
// (base/json.h) stays out of widely included headers.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace penlark::base::json {

using Value = nlohmann::ordered_json;

}  // namespace penlark::base::json
