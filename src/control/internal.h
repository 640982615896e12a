// Small text helpers shared by the Controller's files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace penlark::control::internal {

// The white-space-separated words of s.
std::vector<std::string> Fields(std::string_view s);
// The first n code points of s (all of s when shorter).
std::string FirstRunes(std::string_view s, size_t n);
// Whether s is a decimal integer: an optional sign, then one or more digits.
bool IsDecimal(std::string_view s);

}  // namespace penlark::control::internal
