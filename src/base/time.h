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

// Go's layout-based formatting: 2006 06 01 1 Jan January 02 2 _2 002 Mon Monday 15 03 3 04 4
// 05 5 PM pm .000 / ,000 (fixed digits) .999 (trailing zeros trimmed) MST Z07:00 Z0700 Z07
// -07:00 -0700 -07 (and the seconds forms); other text is copied. utc selects UTC, else the
// local zone (localtime_r, so TZ applies).
std::string Format(Time t, std::string_view layout, bool utc = true);

// RFC 3339 with nanoseconds, trailing zeros trimmed, "Z" in UTC (Go's time.RFC3339Nano).
std::string FormatRFC3339Nano(Time t, bool utc = true);
// RFC 3339 to the second.
std::string FormatRFC3339(Time t, bool utc = true);
// Parses RFC 3339 with an optional fraction and a Z or ±hh:mm offset.
Result<Time> ParseRFC3339(std::string_view text);
// Parses text with the same layout elements as Format (in UTC unless the layout has a zone;
// a zone abbreviation reads as UTC). A fraction may follow the seconds even when the layout
// has none. Dates outside what Time holds (about 1678..2262, so also layouts without a year)
// are errors. Day-of-year elements cannot be parsed.
Result<Time> Parse(std::string_view layout, std::string_view text);

inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

}  // namespace penlark::base::timefmt
