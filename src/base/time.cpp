/*
 * Formats and parses times by layouts whose elements are spelled as pieces of one reference time,
 * such as "2006" for a four-digit year or "-07:00" for a zone offset. nextChunk splits a layout
 * into a literal prefix, one element and the layout still to scan. Format and Parse both loop over
 * nextChunk, so each layout is scanned again on every call. Format breaks the time into calendar
 * fields once and writes each element from them. Parse reads the text element by element into
 * fields that default to year 1, January 1, midnight and offset zero, then checks the day and
 * converts the result to nanoseconds since the epoch.
 */
#include "base/time.h"

#include <ctime>
#include <limits>
#include <optional>

#include "base/format.h"

namespace penlark::base::timefmt {

namespace {

// Indexed by month minus one; Format writes a whole name or its first three letters, and Parse
// matches either form through lookup.
constexpr std::string_view kLongMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
// Indexed by tm_wday, so Sunday is 0.
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

// Layout elements, recognised as Go's layouts spell them (reference time Mon Jan 2 15:04:05 MST 2006).
enum class StdKind {
  // Marks a chunk with no element: its Prefix is the whole remaining layout.
  None,
  LongMonth,          // January
  Month,              // Jan
  NumMonth,           // 1
  ZeroMonth,          // 01
  LongWeekDay,        // Monday
  WeekDay,            // Mon
  Day,                // 2
  UnderDay,           // _2
  ZeroDay,            // 02
  UnderYearDay,       // __2
  ZeroYearDay,        // 002
  Hour,               // 15
  Hour12,             // 3
  ZeroHour12,         // 03
  Minute,             // 4
  ZeroMinute,         // 04
  Second,             // 5
  ZeroSecond,         // 05
  LongYear,           // 2006
  Year,               // 06
  PM,                 // PM
  Pm,                 // pm
  TZ,                 // MST
  ISO8601TZ,          // Z0700
  ISO8601SecTZ,       // Z070000
  ISO8601ShortTZ,     // Z07
  ISO8601ColonTZ,     // Z07:00
  ISO8601ColonSecTZ,  // Z07:00:00
  NumTZ,              // -0700
  NumSecTZ,           // -070000
  NumShortTZ,         // -07
  NumColonTZ,         // -07:00
  NumColonSecTZ,      // -07:00:00
  FracSecond0,        // .000 (fixed number of digits)
  FracSecond9,        // .999 (trailing zeros trimmed)
};

// How a numeric zone element is written: with a colon, hours only, with seconds.
struct ZoneForm {
  // Colon puts ':' between the parts, ShortForm writes the hours alone, and Seconds adds the
  // seconds of the offset.
  bool Colon, ShortForm, Seconds;
};
// NumColonSecTZ gives colon and seconds, NumShortTZ gives hours only, and NumTZ gives none of the
// three flags.
ZoneForm zoneForm(StdKind s) {
  return {s == StdKind::ISO8601ColonTZ || s == StdKind::ISO8601ColonSecTZ || s == StdKind::NumColonTZ ||
              s == StdKind::NumColonSecTZ,
          s == StdKind::ISO8601ShortTZ || s == StdKind::NumShortTZ,
          s == StdKind::ISO8601SecTZ || s == StdKind::ISO8601ColonSecTZ || s == StdKind::NumSecTZ ||
              s == StdKind::NumColonSecTZ};
}

// FracDigits counts the 0s or 9s after the separator, and FracSep is that separator, '.' or ','.
struct Chunk {
  std::string_view Prefix;
  StdKind Std = StdKind::None;
  std::string_view Element;  // the layout text of the element
  int FracDigits = 0;
  char FracSep = '.';
  std::string_view Suffix;
};

bool startsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Splits layout at its first element, as Go's layout scanner does.
Chunk nextChunk(std::string_view layout) {
  // Builds the chunk for an element of len bytes at index i; Suffix is everything after it.
  auto at = [&](size_t i, StdKind std, size_t len) {
    return Chunk{layout.substr(0, i), std, layout.substr(i, len), 0, '.', layout.substr(i + len)};
  };
  auto has = [&](size_t i, std::string_view s) { return layout.substr(i, s.size()) == s; };
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (has(i, "January")) return at(i, StdKind::LongMonth, 7);
        // "Jan" followed by a lower-case letter is literal text, so "Janet" holds no month.
        if (has(i, "Jan") && !startsWithLower(layout.substr(i + 3))) return at(i, StdKind::Month, 3);
        break;
      case 'M':
        if (has(i, "Monday")) return at(i, StdKind::LongWeekDay, 6);
        if (has(i, "Mon") && !startsWithLower(layout.substr(i + 3))) return at(i, StdKind::WeekDay, 3);
        if (has(i, "MST")) return at(i, StdKind::TZ, 3);
        break;
      case '0':
        // "01" to "06" map in order to month, day, 12-hour, minute, second and two-digit year;
        // "00" and "07" go on to the "002" check or stay literal.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr StdKind k0x[] = {StdKind::ZeroMonth,  StdKind::ZeroDay,    StdKind::ZeroHour12,
                                            StdKind::ZeroMinute, StdKind::ZeroSecond, StdKind::Year};
          return at(i, k0x[layout[i + 1] - '1'], 2);
        }
        if (has(i, "002")) return at(i, StdKind::ZeroYearDay, 3);
        break;
      case '1':
        if (has(i, "15")) return at(i, StdKind::Hour, 2);
        // Any '1' that does not begin "15" is the month number, just as any '2' that does not
        // begin "2006" is the day below.
        return at(i, StdKind::NumMonth, 1);
      case '2':
        if (has(i, "2006")) return at(i, StdKind::LongYear, 4);
        return at(i, StdKind::Day, 1);
      case '_':
        if (has(i, "_2")) {
          // "_2006" is a literal underscore followed by the year.
          if (has(i + 1, "2006")) return at(i + 1, StdKind::LongYear, 4);
          return at(i, StdKind::UnderDay, 2);
        }
        if (has(i, "__2")) return at(i, StdKind::UnderYearDay, 3);
        break;
      case '3':
        return at(i, StdKind::Hour12, 1);
      case '4':
        return at(i, StdKind::Minute, 1);
      case '5':
        return at(i, StdKind::Second, 1);
      case 'P':
        if (has(i, "PM")) return at(i, StdKind::PM, 2);
        break;
      case 'p':
        if (has(i, "pm")) return at(i, StdKind::Pm, 2);
        break;
      case '-':
        // Longer spellings are tried first: "-0700" begins "-070000" and "-07" begins every form,
        // so testing a short one earlier would leave the rest of a longer form as literal text.
        if (has(i, "-070000")) return at(i, StdKind::NumSecTZ, 7);
        if (has(i, "-07:00:00")) return at(i, StdKind::NumColonSecTZ, 9);
        if (has(i, "-0700")) return at(i, StdKind::NumTZ, 5);
        if (has(i, "-07:00")) return at(i, StdKind::NumColonTZ, 6);
        if (has(i, "-07")) return at(i, StdKind::NumShortTZ, 3);
        break;
      case 'Z':
        if (has(i, "Z070000")) return at(i, StdKind::ISO8601SecTZ, 7);
        if (has(i, "Z07:00:00")) return at(i, StdKind::ISO8601ColonSecTZ, 9);
        if (has(i, "Z0700")) return at(i, StdKind::ISO8601TZ, 5);
        if (has(i, "Z07:00")) return at(i, StdKind::ISO8601ColonTZ, 6);
        if (has(i, "Z07")) return at(i, StdKind::ISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A separator followed by a run of one repeated digit, '0' or '9', may be a fraction of a
        // second.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // Only a run of digits that ends here is a fraction of a second.
          if (!isDigit(layout, j)) {
            // For ".000Z" the run stops at 'Z', so the element is ".000" with FracDigits 3; for
            // ".0001" the '.' stays literal and scanning goes on at the next byte.
            Chunk c = at(i, ch == '0' ? StdKind::FracSecond0 : StdKind::FracSecond9, j - i);
            c.FracDigits = static_cast<int>(j - i - 1);
            c.FracSep = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // No element is left: the whole layout is literal.
  return Chunk{layout, StdKind::None, {}, 0, '.', {}};
}

struct Parts {
  int64_t Year;
  int Month;  // 1..12
  int Day;
  int Hour, Minute, Second;
  int64_t Nsec;
  int Wday;    // 0 = Sunday
  int Yday;    // 1..366
  int Offset;  // seconds east of UTC
  std::string Zone;
};

// Rounds toward negative infinity: floorDiv(-1, 1000000000) is -1, so a time 1 ns before the epoch
// gets secs -1 and Nsec 999999999, keeping Nsec within 0 to 999999999.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Whole seconds go through gmtime_r or localtime_r, which know only seconds, and the nanoseconds
// are kept aside. In UTC mode Offset stays 0 from value-initialisation.
Parts breakdown(Time t, bool utc) {
  const int64_t ns = t.time_since_epoch().count();
  const int64_t secs = floorDiv(ns, 1000000000);
  Parts p{};
  p.Nsec = ns - secs * 1000000000;
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
    p.Zone = "UTC";
  } else {
    localtime_r(&tt, &tm);
    // tm_gmtoff and tm_zone are the BSD and glibc extensions of struct tm: seconds east of UTC and
    // the zone abbreviation.
    p.Offset = static_cast<int>(tm.tm_gmtoff);
    if (tm.tm_zone != nullptr) p.Zone = tm.tm_zone;
  }
  p.Year = int64_t{tm.tm_year} + 1900;
  p.Month = tm.tm_mon + 1;
  p.Day = tm.tm_mday;
  p.Hour = tm.tm_hour;
  p.Minute = tm.tm_min;
  p.Second = tm.tm_sec;
  p.Wday = tm.tm_wday;
  p.Yday = tm.tm_yday + 1;
  return p;
}

// Pads with pad to width digits after any minus sign; width 0 means no padding. appendInt(out, 7,
// 2) writes "07" and appendInt(out, 7, 3, ' ') writes "  7".
void appendInt(std::string& out, int64_t v, int width, char pad = '0') {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  const std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += pad;
  out += digits;
}

// Writes a zone offset: sign, hours, then minutes (and seconds) with or without colons.
void appendOffset(std::string& out, int offset, bool colon, bool with_minutes, bool with_seconds) {
  // For +19800 (UTC+5:30) zone is 330 minutes, written as "+05" and then "30"; for -3600 it is
  // "-01" and "00".
  int zone = offset / 60;  // minutes
  int abs_offset = offset;
  if (zone < 0) {
    out += '-';
    zone = -zone;
    abs_offset = -abs_offset;
  } else {
    out += '+';
  }
  appendInt(out, zone / 60, 2);
  if (with_minutes) {
    if (colon) out += ':';
    appendInt(out, zone % 60, 2);
  }
  if (with_seconds) {
    if (colon) out += ':';
    appendInt(out, abs_offset % 60, 2);
  }
}

// FracSecond0 always writes FracDigits digits; FracSecond9 writes up to that many, drops trailing
// zeros, and writes nothing, not even the separator, when none remain. 120000000 ns gives ".120"
// under ".000" and ".12" under ".999".
void appendNano(std::string& out, int64_t nsec, const Chunk& c) {
  const bool trim = c.Std == StdKind::FracSecond9;
  if (trim && (c.FracDigits == 0 || nsec == 0)) return;
  std::string digits;
  // Nine digits with leading zeros, so cutting keeps the most significant ones: 5000000 ns becomes
  // "005000000", and three digits give "005".
  appendInt(digits, nsec, 9);
  if (c.FracDigits < 9) digits.resize(static_cast<size_t>(c.FracDigits));
  if (trim) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (digits.empty()) return;
  }
  out += c.FracSep;
  out += digits;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Gregorian leap rule; month must be 1 to 12, which every path in Parse ensures.
int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

}  // namespace

// Truncates the clock's reading to whole nanoseconds.
Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

// Literal text is copied as it stands; once a chunk has no element its prefix was the rest of the
// layout, and the loop ends.
std::string Format(Time t, std::string_view layout, bool utc) {
  const Parts p = breakdown(t, utc);
  std::string out;
  out.reserve(layout.size() + 10);
  while (!layout.empty()) {
    const Chunk c = nextChunk(layout);
    out += c.Prefix;
    if (c.Std == StdKind::None) break;
    layout = c.Suffix;
    switch (c.Std) {
      case StdKind::None:
        break;
      case StdKind::LongMonth:
        out += kLongMonths[p.Month - 1];
        break;
      case StdKind::Month:
        out += kLongMonths[p.Month - 1].substr(0, 3);
        break;
      case StdKind::NumMonth:
        appendInt(out, p.Month, 0);
        break;
      case StdKind::ZeroMonth:
        appendInt(out, p.Month, 2);
        break;
      case StdKind::LongWeekDay:
        out += kLongDays[p.Wday];
        break;
      case StdKind::WeekDay:
        out += kLongDays[p.Wday].substr(0, 3);
        break;
      case StdKind::Day:
        appendInt(out, p.Day, 0);
        break;
      case StdKind::UnderDay:
        appendInt(out, p.Day, 2, ' ');
        break;
      case StdKind::ZeroDay:
        appendInt(out, p.Day, 2);
        break;
      case StdKind::UnderYearDay:
        appendInt(out, p.Yday, 3, ' ');
        break;
      case StdKind::ZeroYearDay:
        appendInt(out, p.Yday, 3);
        break;
      case StdKind::Hour:
        appendInt(out, p.Hour, 2);
        break;
      case StdKind::Hour12:
        // Hour 0 is written as 12 and hour 13 as 1.
        appendInt(out, p.Hour % 12 == 0 ? 12 : p.Hour % 12, 0);
        break;
      case StdKind::ZeroHour12:
        appendInt(out, p.Hour % 12 == 0 ? 12 : p.Hour % 12, 2);
        break;
      case StdKind::Minute:
        appendInt(out, p.Minute, 0);
        break;
      case StdKind::ZeroMinute:
        appendInt(out, p.Minute, 2);
        break;
      case StdKind::Second:
        appendInt(out, p.Second, 0);
        break;
      case StdKind::ZeroSecond:
        appendInt(out, p.Second, 2);
        break;
      case StdKind::LongYear:
        appendInt(out, p.Year, 4);
        break;
      case StdKind::Year:
        // Keeps the remainder non-negative: for year -5, -5 % 100 is -5, and adding 100 before the
        // second % gives 95.
        appendInt(out, ((p.Year % 100) + 100) % 100, 2);
        break;
      case StdKind::PM:
        out += p.Hour >= 12 ? "PM" : "AM";
        break;
      case StdKind::Pm:
        out += p.Hour >= 12 ? "pm" : "am";
        break;
      case StdKind::TZ:
        if (!p.Zone.empty()) {
          out += p.Zone;
        } else {
          // No abbreviation known: the numeric offset instead.
          appendOffset(out, p.Offset, false, true, false);
        }
        break;
      case StdKind::ISO8601TZ:
      case StdKind::ISO8601SecTZ:
      case StdKind::ISO8601ShortTZ:
      case StdKind::ISO8601ColonTZ:
      case StdKind::ISO8601ColonSecTZ:
        // The ISO forms write 'Z' for a zero offset and otherwise fall through to the numeric
        // forms: +02:00 under "Z07:00" gives "+02:00".
        if (p.Offset == 0) {
          out += 'Z';
          break;
        }
        [[fallthrough]];
      case StdKind::NumTZ:
      case StdKind::NumSecTZ:
      case StdKind::NumShortTZ:
      case StdKind::NumColonTZ:
      case StdKind::NumColonSecTZ: {
        const auto [colon, short_form, seconds] = zoneForm(c.Std);
        appendOffset(out, p.Offset, colon, !short_form, seconds);
        break;
      }
      case StdKind::FracSecond0:
      case StdKind::FracSecond9:
        appendNano(out, p.Nsec, c);
        break;
    }
  }
  return out;
}

std::string FormatRFC3339Nano(Time t, bool utc) { return Format(t, kRFC3339Nano, utc); }
std::string FormatRFC3339(Time t, bool utc) { return Format(t, kRFC3339, utc); }

namespace {

// Reads 1 or 2 digits (exactly 2 when fixed).
bool getNum(std::string_view& v, bool fixed, int& out) {
  if (!isDigit(v, 0)) return false;
  if (!isDigit(v, 1)) {
    if (fixed) return false;
    out = v[0] - '0';
    v.remove_prefix(1);
    return true;
  }
  out = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return true;
}

// Needs exactly n digits; on failure v is left unchanged.
bool getDigits(std::string_view& v, size_t n, int64_t& out) {
  if (v.size() < n) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!isDigit(v, i)) return false;
    out = out * 10 + (v[i] - '0');
  }
  v.remove_prefix(n);
  return true;
}

// Matches one of names (case-insensitively) at the start of v; returns its index.
template <size_t N>
std::optional<int> lookup(std::string_view& v, const std::string_view (&names)[N], size_t len) {
  for (size_t i = 0; i < N; ++i) {
    const std::string_view name = len == 0 ? names[i] : names[i].substr(0, len);
    if (v.size() < name.size()) continue;
    bool eq = true;
    for (size_t k = 0; k < name.size() && eq; ++k) {
      eq = (v[k] | 0x20) == (name[k] | 0x20);
    }
    if (eq) {
      v.remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// Reads a fraction's digits after the separator; more than 9 digits are cut (not rounded).
int64_t fractionNanos(std::string_view digits) {
  int64_t ns = 0;
  for (size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return ns;
}

bool isFrac(StdKind s) { return s == StdKind::FracSecond0 || s == StdKind::FracSecond9; }

}  // namespace

// Returns an error for the first element or literal that does not match, for a field out of range
// and for text left over at the end.
Result<Time> Parse(std::string_view layout, std::string_view text) {
  const std::string_view orig_layout = layout;
  std::string_view value = text;
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nsec = 0;
  int offset = 0;
  bool pm_set = false, pm = false;

  // The message quotes the whole text, the layout, the unread part of the value and the element
  // expected.
  auto fail = [&](std::string_view elem, std::string_view rest, std::string_view extra = "") {
    return Fail(Sprintf("parsing time %s as %s: cannot parse %s as %s%s", Quote(text), Quote(orig_layout),
                        Quote(rest), Quote(elem), extra));
  };
  auto range_error = [&](std::string_view what) {
    return Fail(Sprintf("parsing time %s: %s out of range", Quote(text), what));
  };

  while (true) {
    const Chunk c = nextChunk(layout);
    // The literal text must match exactly.
    if (value.substr(0, c.Prefix.size()) != c.Prefix) return fail(c.Prefix, value);
    value.remove_prefix(c.Prefix.size());
    if (c.Std == StdKind::None) {
      if (!value.empty()) {
        return Fail(Sprintf("parsing time %s: extra text: %s", Quote(text), Quote(value)));
      }
      break;
    }
    layout = c.Suffix;
    const std::string_view before = value;
    bool ok = true;
    switch (c.Std) {
      case StdKind::None:
        break;
      case StdKind::LongYear: {
        ok = getDigits(value, 4, year);
        break;
      }
      case StdKind::Year: {
        int64_t y = 0;
        ok = getDigits(value, 2, y);
        // Two-digit years 69 to 99 become 1969 to 1999, and 00 to 68 become 2000 to 2068.
        year = y >= 69 ? 1900 + y : 2000 + y;
        break;
      }
      case StdKind::LongMonth:
      case StdKind::Month: {
        auto m = lookup(value, kLongMonths, c.Std == StdKind::Month ? 3 : 0);
        ok = m.has_value();
        if (ok) month = *m + 1;
        break;
      }
      case StdKind::NumMonth:
      case StdKind::ZeroMonth:
        ok = getNum(value, c.Std == StdKind::ZeroMonth, month);
        if (ok && (month < 1 || month > 12)) return range_error("month");
        break;
      case StdKind::LongWeekDay:
      case StdKind::WeekDay:
        // The weekday is read but not checked against the date, as Go does.
        ok = lookup(value, kLongDays, c.Std == StdKind::WeekDay ? 3 : 0).has_value();
        break;
      case StdKind::Day:
      case StdKind::UnderDay:
      case StdKind::ZeroDay:
        // One leading space is skipped, so both " 7" and "17" read for "_2".
        if (c.Std == StdKind::UnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = getNum(value, c.Std == StdKind::ZeroDay, day);
        break;
      case StdKind::Hour:
        ok = getNum(value, false, hour);
        if (ok && hour > 23) return range_error("hour");
        break;
      case StdKind::Hour12:
      case StdKind::ZeroHour12:
        ok = getNum(value, c.Std == StdKind::ZeroHour12, hour);
        // Accepts 0 to 12; the AM/PM step after the loop turns it into a 24-hour value.
        if (ok && (hour < 0 || hour > 12)) return range_error("hour");
        break;
      case StdKind::Minute:
      case StdKind::ZeroMinute:
        ok = getNum(value, c.Std == StdKind::ZeroMinute, minute);
        if (ok && minute > 59) return range_error("minute");
        break;
      case StdKind::Second:
      case StdKind::ZeroSecond: {
        ok = getNum(value, c.Std == StdKind::ZeroSecond, second);
        if (!ok) break;
        if (second > 59) return range_error("second");
        // A fraction may follow the seconds even when the layout has none.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigit(value, 1) &&
            !isFrac(nextChunk(layout).Std)) {
          size_t n = 1;
          while (isDigit(value, n)) ++n;
          nsec = fractionNanos(value.substr(1, n - 1));
          value.remove_prefix(n);
        }
        break;
      }
      case StdKind::PM:
      case StdKind::Pm: {
        // Only "AM", "PM", "am" or "pm" match, whichever of the two elements is used; "Am" fails.
        const std::string_view v2 = value.substr(0, 2);
        pm_set = true;
        if (v2 == "PM" || v2 == "pm") {
          pm = true;
        } else if (v2 == "AM" || v2 == "am") {
          pm = false;
        } else {
          ok = false;
        }
        if (ok) value.remove_prefix(2);
        break;
      }
      case StdKind::ISO8601TZ:
      case StdKind::ISO8601SecTZ:
      case StdKind::ISO8601ShortTZ:
      case StdKind::ISO8601ColonTZ:
      case StdKind::ISO8601ColonSecTZ:
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          offset = 0;
          break;
        }
        [[fallthrough]];
      case StdKind::NumTZ:
      case StdKind::NumSecTZ:
      case StdKind::NumShortTZ:
      case StdKind::NumColonTZ:
      case StdKind::NumColonSecTZ: {
        const auto [colon, short_form, seconds] = zoneForm(c.Std);
        if (value.empty() || (value[0] != '+' && value[0] != '-')) {
          ok = false;
          break;
        }
        const int sign = value[0] == '-' ? -1 : 1;
        value.remove_prefix(1);
        int64_t hh = 0, mm = 0, ss = 0;
        ok = getDigits(value, 2, hh);
        if (ok && !short_form) {
          // The comma expression consumes the colon only when it is there.
          if (colon) ok = !value.empty() && value[0] == ':' && (value.remove_prefix(1), true);
          ok = ok && getDigits(value, 2, mm);
        }
        if (ok && seconds) {
          if (colon) ok = !value.empty() && value[0] == ':' && (value.remove_prefix(1), true);
          ok = ok && getDigits(value, 2, ss);
        }
        // Hours up to 24 are accepted.
        if (ok && (hh > 24 || mm > 59 || ss > 59)) return range_error("time zone offset");
        // "-05:30" gives -19800 seconds.
        offset = sign * static_cast<int>(hh * 3600 + mm * 60 + ss);
        break;
      }
      case StdKind::TZ: {
        // An abbreviation: "UTC", "GMT" or 3 to 5 capital letters. Its offset is not known,
        // so the time is read as UTC.
        size_t n = 0;
        while (n < value.size() && value[n] >= 'A' && value[n] <= 'Z') ++n;
        // "UTC" and "CEST" fit; a run of two or six capitals fails.
        ok = n >= 3 && n <= 5;
        if (ok) value.remove_prefix(n);
        offset = 0;
        break;
      }
      case StdKind::FracSecond0: {
        const size_t n = static_cast<size_t>(c.FracDigits);
        // Needs the layout's separator and exactly FracDigits digits; any further digits stay in
        // value and fail at the next literal or as extra text.
        ok = value.size() >= n + 1 && value[0] == c.FracSep;
        for (size_t k = 1; ok && k <= n; ++k) ok = isDigit(value, k);
        if (ok) {
          nsec = fractionNanos(value.substr(1, n));
          value.remove_prefix(n + 1);
        }
        break;
      }
      case StdKind::FracSecond9: {
        // Optional: absent when the value has no separator and digit here.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !isDigit(value, 1)) break;
        size_t n = 1;
        while (isDigit(value, n)) ++n;
        nsec = fractionNanos(value.substr(1, n - 1));
        value.remove_prefix(n);
        break;
      }
      case StdKind::UnderYearDay:
      case StdKind::ZeroYearDay:
        // These elements always fail to parse.
        ok = false;
        break;  // not used by penlark's layouts
    }
    if (!ok) return fail(c.Element, before);
  }

  // "12 AM" becomes 0, "1 PM" 13 and "12 PM" stays 12; without an AM/PM element the hour is used
  // as read.
  if (pm_set) {
    if (pm && hour < 12) hour += 12;
    if (!pm && hour == 12) hour = 0;
  }
  // The day is checked only once month and year are both known, so February 29 is judged correctly
  // even when the layout puts the day before the year.
  if (day < 1 || day > daysIn(month, year)) return range_error("day");
  const int64_t days = daysFromCivil(year, month, day);
  // Subtracting the offset gives UTC: 10:00 at +02:00 becomes 08:00.
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Time counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // The bound is one second below the largest whole second, leaving room to add up to 999999999 ns
  // without leaving int64.
  if (secs < -kMaxSecs || secs > kMaxSecs) return range_error("year");
  return Time(std::chrono::nanoseconds(secs * 1000000000 + nsec));
}

Result<Time> ParseRFC3339(std::string_view text) { return Parse(kRFC3339, text); }

}  // namespace penlark::base::timefmt
