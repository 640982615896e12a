/*
 * Tests the time formatting and parsing helpers against fixed instants built by at. The tests
 * cover every layout element in UTC, local output under a temporarily set TZ, RFC 3339 parsing of
 * good and bad text, and round trips of Format through Parse. ScopedTZ changes the process
 * environment, so anything reading TZ while a test runs sees the test's zone. Local output comes
 * through localtime_r, which is why tzset follows each change.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace penlark::base::timefmt {
namespace {

using namespace std::chrono;

// Adds the time of day to the start of a civil day taken as UTC. For example, 2026-03-05 with 7h
// 8min 9s gives that midnight plus 25689 s.
Time at(year_month_day date, hours h, minutes m, seconds s, nanoseconds ns = nanoseconds(0)) {
  return Time(sys_days(date).time_since_epoch() + h + m + s + ns);
}

// Sets TZ for the duration of a test and restores the previous value.
class ScopedTZ {
 public:
  // Keeps the old TZ before overwriting it. tzset makes the C library adopt the new value, because
  // localtime_r is not required to read the environment again.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back the exact prior state: a TZ that was unset is unset again, not left holding the
  // test's zone.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset at construction.
  std::optional<std::string> old_;
};

TEST(TimeFormat, LayoutElementsInUTC) {
  // 12345600 ns is 0.0123456 s. A trimmed fraction keeps seven digits, .000 shows 012 and nine
  // fixed digits show 012345600.
  const Time t = at(2026y / March / 5, 7h, 8min, 9s, 12345600ns);
  struct Case {
    std::string_view Layout;
    std::string Want;
  };
  // March 5, 2026 is a Thursday and day 064 of the year (31+28+5). Jana is copied, _2006 reads as
  // an underscore then the year, and 1/2 and 4:5 print without padding.
  const std::vector<Case> cases = {
      {kRFC3339Nano, "2026-03-05T07:08:09.0123456Z"},
      {kRFC3339, "2026-03-05T07:08:09Z"},
      {"20060102-150405.000000000", "20260305-070809.012345600"},
      {"2006/01/02 15:04:05", "2026/03/05 07:08:09"},
      {"Mon Jan _2 3:04PM MST", "Thu Mar  5 7:08AM UTC"},
      {"Monday, January 2 '06 .000 ,999 pm", "Thursday, March 5 '26 .012 ,012 am"},
      {"-0700|-07:00|-07|Z0700|Z07", "+0000|+00:00|+00|Z|Z"},
      {"Jana _2006 002 1/2 4:5", "Jana _2026 064 3/5 8:9"},
      {"no elements here", "no elements here"},
  };
  // Streams the layout so that a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(Format(t, c.Layout), c.Want) << c.Layout;

  // With a zero fraction the dot and its digits disappear entirely.
  EXPECT_EQ(FormatRFC3339Nano(at(2026y / March / 5, 7h, 8min, 9s)), "2026-03-05T07:08:09Z");
  EXPECT_EQ(FormatRFC3339Nano(at(2026y / March / 5, 7h, 8min, 9s, 500ms)), "2026-03-05T07:08:09.5Z");
  // The 12-hour clock has no hour 0, so 00:01 prints as 12AM and 12:01 as 12PM.
  EXPECT_EQ(Format(at(2026y / March / 5, 0h, 1min, 0s), "3PM"), "12AM");
  EXPECT_EQ(Format(at(2026y / March / 5, 12h, 1min, 0s), "03PM"), "12PM");
  // Before the epoch the fraction still counts forward from the second.
  EXPECT_EQ(FormatRFC3339Nano(Time(-500ms)), "1969-12-31T23:59:59.5Z");
}

// In the POSIX TZ string IST-5:30, local time is 5 h 30 min ahead of UTC, so 07:08:09 reads
// 12:38:09 +05:30. FormatRFC3339 without utc=false stays in UTC.
TEST(TimeFormat, LocalTimeUsesTheZoneOffsetAndName) {
  ScopedTZ tz("IST-5:30");
  const Time t = at(2026y / March / 5, 7h, 8min, 9s, 250ms);
  EXPECT_EQ(Format(t, "2006-01-02 15:04:05 -07:00 -0700 MST", false), "2026-03-05 12:38:09 +05:30 +0530 IST");
  EXPECT_EQ(FormatRFC3339Nano(t, false), "2026-03-05T12:38:09.25+05:30");
  EXPECT_EQ(FormatRFC3339(t), "2026-03-05T07:08:09Z");

  // Nests inside the first ScopedTZ; the destructors run in reverse order, restoring IST and then
  // the prior value. XYZ+3 is three hours behind UTC.
  ScopedTZ west("XYZ+3");
  EXPECT_EQ(FormatRFC3339(t, false), "2026-03-05T04:08:09-03:00");
}

// A tenth fractional digit is dropped, not rounded: .1234567899 gives 123456789 ns. The cases also
// include a negative offset, a leap day and an instant before the epoch.
TEST(TimeParse, RFC3339) {
  struct Case {
    std::string_view Text;
    Time Want;
  };
  const std::vector<Case> good = {
      {"2026-03-05T07:08:09Z", at(2026y / March / 5, 7h, 8min, 9s)},
      {"2026-03-05T07:08:09.5Z", at(2026y / March / 5, 7h, 8min, 9s, 500ms)},
      {"2026-03-05T07:08:09.123456789Z", at(2026y / March / 5, 7h, 8min, 9s, 123456789ns)},
      {"2026-03-05T07:08:09.1234567899Z", at(2026y / March / 5, 7h, 8min, 9s, 123456789ns)},
      {"2026-03-05T12:38:09+05:30", at(2026y / March / 5, 7h, 8min, 9s)},
      {"2026-03-05T04:08:09.000-03:00", at(2026y / March / 5, 7h, 8min, 9s)},
      {"2024-02-29T00:00:00Z", at(2024y / February / 29, 0h, 0min, 0s)},
      {"1969-12-31T23:59:59.5Z", Time(-500ms)},
  };
  for (const auto& c : good) {
    auto got = ParseRFC3339(c.Text);
    // The streamed error is only evaluated when the assertion fails, that is, when there is no
    // value.
    ASSERT_TRUE(got.has_value()) << c.Text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.Want) << c.Text;
  }
  // Each bad text breaks one rule: missing time or zone, a space instead of T, trailing text, an
  // unpadded month, month 13, Feb 29 of a non-leap year, hour 24, minute 60, an unpadded or
  // hour-only offset, or an empty fraction.
  for (std::string_view bad :
       {"", "2026-03-05", "2026-03-05 07:08:09Z", "2026-03-05T07:08:09", "2026-03-05T07:08:09Zjunk",
        "2026-3-05T07:08:09Z", "2026-13-05T07:08:09Z", "2026-02-29T07:08:09Z", "2026-03-05T24:08:09Z",
        "2026-03-05T07:60:09Z", "2026-03-05T07:08:09+5:30", "2026-03-05T07:08:09.Z",
        "2026-03-05T07:08:09+05"}) {
    auto got = ParseRFC3339(bad);
    EXPECT_FALSE(got.has_value()) << bad;
    if (!got) {
      // Every RFC 3339 parse error must carry the phrase "parsing time".
      EXPECT_NE(got.error().Message().find("parsing time"), std::string::npos) << got.error().Message();
    }
  }
}

TEST(TimeParse, LayoutsRoundTrip) {
  // 17h exercises the PM and 12-hour forms. Want states what the layout keeps, so the millisecond
  // layout floors 12345600 ns to 12 ms and the minute layout drops 9 s and the fraction.
  const Time t = at(2026y / March / 5, 17h, 8min, 9s, 12345600ns);
  struct Case {
    std::string_view Layout;
    Time Want;  // what survives the layout's precision
  };
  const std::vector<Case> cases = {
      {"20060102-150405.000000000", t},
      {kRFC3339Nano, t},
      {"Mon, 02 Jan 2006 03:04:05.000 PM -0700", floor<milliseconds>(t)},
      {"January 2, 2006 at 3:04pm", floor<minutes>(t)},
  };
  for (const auto& c : cases) {
    auto back = Parse(c.Layout, Format(t, c.Layout));
    ASSERT_TRUE(back.has_value()) << c.Layout << ": " << back.error().Message();
    EXPECT_EQ(*back, c.Want) << c.Layout;
  }
  // A layout without a date reads as year 1, which a nanosecond clock cannot hold: an error,
  // not an overflow.
  EXPECT_FALSE(Parse("15:04", "10:30").has_value());
  // A day of 0x is not two digits, so the parse fails.
  EXPECT_FALSE(Parse("2006-01-02", "2026-03-0x").has_value());
}

}  // namespace
}  // namespace penlark::base::timefmt
