// One canonical byte form for a tool's JSON schema, so that a request's tool list, and with it
// the service's prompt cache, stays byte-stable from call to call.
#pragma once

#include <string>
#include <string_view>

namespace penlark::provider {

// Re-encodes a JSON schema compactly with object keys sorted, numbers in shortest round-trip
// form, <, > and & escaped, and the arrays under "required" and "dependentRequired" sorted.
// Empty or invalid input comes back unchanged. Never fails.
std::string CanonicalizeSchema(std::string_view raw);

}  // namespace penlark::provider
