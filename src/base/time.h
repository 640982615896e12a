// Time helpers: RFC 3339 with nanoseconds and Go-style fixed layouts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace penlark::base::timefmt {

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

Time Now();

// Go's layout-based formatting for the layout elements penlark uses: 2006 01 02 15 04 05 .000
// .000000000 (fixed) .999999999 (trimmed) Z07:00 -0700 MST Jan Mon. utc selects UTC, else local.
std::string Format(Time t, std::string_view layout, bool utc = true);

// RFC 3339 with nanoseconds, trailing zeros trimmed, "Z" in UTC (Go's time.RFC3339Nano).
std::string FormatRFC3339Nano(Time t, bool utc = true);
// RFC 3339 to the second.
std::string FormatRFC3339(Time t, bool utc = true);
// Parses RFC 3339 with an optional fraction and a Z or ±hh:mm offset.
Result<Time> ParseRFC3339(std::string_view text);
// Parses text with the same layout elements as Format (in UTC unless the layout has a zone).
Result<Time> Parse(std::string_view layout, std::string_view text);

inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

}  // namespace penlark::base::timefmt
