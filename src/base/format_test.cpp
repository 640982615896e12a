/*
 * Checks Quote, Sprintf and Errorf against fixed expected strings, grouped by kind: quoting,
 * integers, strings, floats, booleans with durations, errors and nil, malformed formats, and the
 * cause chain Errorf builds for %w. Most tests format every call while building a vector of Case
 * pairs, then hand it to checkAll. checkAll compares each pair and tags a failure with its index.
 * The Quote and Errorf tests compare directly. The tests share no state, so they can run alone or
 * in any order.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace penlark::base {
namespace {

using namespace std::chrono_literals;

// One already formatted result and the text it should equal; Got is computed while the vector is
// built, before any comparison runs.
struct Case {
  std::string Got;
  std::string Want;
};

// EXPECT_EQ rather than ASSERT_EQ, so every mismatching case is reported, not just the first; the
// index counts from 0 in the order the cases are listed.
void checkAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].Got, cases[i].Want) << "case #" << i;
  }
}

// Expected strings are what Go's strconv.Quote produces for the same bytes.
TEST(Quote, MatchesGoStringLiterals) {
  struct Q {
    std::string In;
    std::string Want;
  };
  const std::vector<Q> cases = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {"it's", R"("it's")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"caf\u00e9 \u4e2d\u6587", "\"caf\u00e9 \u4e2d\u6587\""},
      {"e\u0301", "\"e\u0301\""},                              // combining mark is printable
      {"\U0001F600 \U0001F44D", "\"\U0001F600 \U0001F44D\""},  // emoji are symbols
      {"\ufffd", "\"\ufffd\""},                                // a real U+FFFD is printable
      {"a\u00a0b", R"("a\u00a0b")"},                           // no-break space
      {"\u3000", R"("\u3000")"},                               // ideographic space
      {"\u2028\u2029", R"("\u2028\u2029")"},                   // line and paragraph separators
      {"\u200b\ufeff\u00ad", R"("\u200b\ufeff\u00ad")"},       // format characters
      {"\u0085", R"("\u0085")"},                               // C1 control
      {"\ue000", R"("\ue000")"},                               // private use
      {"\U000E0001", R"("\U000e0001")"},                       // language tag (format)
      {"\U0010FFFF", R"("\U0010ffff")"},                       // unassigned
      {"\xff", R"("\xff")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong slash
      {"a\xe2\x82", R"("a\xe2\x82")"},                // truncated sequence
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  // The failure message streams Want rather than In, because In may hold raw bytes that print
  // unreadably, while Want is always escaped text.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.In), c.Want) << c.Want;
}

TEST(Sprintf, Integers) {
  // Worked example for the padding cases: "%05d" of -42 counts the sign in the width of 5 and puts
  // the zeros after it, giving "-0042"; with a precision, as in "%08.3d", the 0 flag gives way to
  // spaces, so 7 becomes "     007".
  checkAll({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%v", -7), "-7"},
      {Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%+d % d %+d", 5, 5, -5), "+5  5 -5"},
      {Sprintf("%x %X %#x %o %#o %b", 255, 255, 255, 8, 8, 5), "ff FF 0xff 10 010 101"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%.3d|%8.3d|%08.3d", 7, 7, 7), "007|     007|     007"},
      {Sprintf("[%.0d]", 0), "[]"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%c%c", 0x4E2D, 'x'), "\u4e2dx"},
      {Sprintf("%c", 0x110000), "\ufffd"},
      {Sprintf("%q %q %q", 'a', '\'', 0x1F600), "'a' '\\'' '\U0001F600'"},
      {Sprintf("%q %+q", 10, 0xE9), "'\\n' '\\u00e9'"},
      {Sprintf("%U %#U", 0x1F600, 'x'), "U+1F600 U+0078 'x'"},
      {Sprintf("%v", uint8_t{200}), "200"},
  });
}

TEST(Sprintf, Strings) {
  // The é here is two UTF-8 bytes, so "%.2s" yielding "hé" (three bytes) shows that precision
  // counts runes, not bytes.
  const std::string s = "h\u00e9llo";
  checkAll({
      {Sprintf("%s|%v", "abc", std::string("def")), "abc|def"},
      {Sprintf("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
      {Sprintf("%.2s", s), "h\u00e9"},
      {Sprintf("%3s|", "\u4e2d"), "  \u4e2d|"},  // width counts runes
      {Sprintf("%q", "a\n\"b\""), R"("a\n\"b\"")"},
      {Sprintf("%+q", "\u00e9"), R"("\u00e9")"},
      {Sprintf("%#q|%#q", "a\"b", "a`b"), R"(`a"b`|"a`b")"},
      {Sprintf("%8q|", "x"), R"(     "x"|)"},
      {Sprintf("%x|%X|% x|%#x|% #x", "hi", "\xff", "hi", "hi", "hi"), "6869|FF|68 69|0x6869|0x68 0x69"},
      {Sprintf("%.1x", "hi"), "68"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), "<nil>"},
      {Sprintf("%#v", "a\tb"), R"("a\tb")"},
  });
}

TEST(Sprintf, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  // "%.0f" of 2.5 and 3.5 expects "2" and "4", rounding half to even. "%05v" of infinity expects
  // spaces, not zeros, around "+Inf".
  checkAll({
      {Sprintf("%f|%.2f|%.0f|%.0f", 3.14159, 3.14159, 2.5, 3.5), "3.141590|3.14|2|4"},
      {Sprintf("%.2f", 1.005), "1.00"},  // 1.005 is just below 1.005 in binary
      {Sprintf("%8.3f|%-8.2f|%08.3f", -3.14159, 2.5, -3.14159), "  -3.142|2.50    |-003.142"},
      {Sprintf("%+.1f|% .1f", 2.0, 2.0), "+2.0| 2.0"},
      {Sprintf("%e|%E|%.2e", 123456.0, 0.000123, 0.0), "1.234560e+05|1.230000E-04|0.00e+00"},
      {Sprintf("%e", 1e100), "1.000000e+100"},
      {Sprintf("%g|%g|%g|%g", 0.000012, 100000.0, 1e6, 0.0001), "1.2e-05|100000|1e+06|0.0001"},
      {Sprintf("%.3g|%.3g|%.10g", 1234.5678, 100.0, 1.0 / 3), "1.23e+03|100|0.3333333333"},
      {Sprintf("%v|%v|%v|%v", 0.1 + 0.2, 3.0, 1e21, 123456789.0),
       "0.30000000000000004|3|1e+21|1.23456789e+08"},
      {Sprintf("%v|%v|%v|%v", -0.0, 1e-7, 1e20, 100000.0), "-0|1e-07|1e+20|100000"},
      {Sprintf("%v|%v|%v|%5.1f|%05v", inf, -inf, std::nan(""), inf, inf), "+Inf|-Inf|NaN| +Inf| +Inf"},
      {Sprintf("%#g|%#.3g|%#.0f", 1.0, 2.0, 3.0), "1.00000|2.00|3."},
  });
}

TEST(Sprintf, BooleansDurationsErrorsAndNil) {
  // Named matches no earlier branch of MakeFmtArg (not a number, string, error, pointer or
  // duration), so it reaches the HasStringMethod branch and prints through String().
  struct Named {
    std::string String() const { return "named!"; }
  };
  const Error err("boom");
  // Worked example for durations: 90min + 5s is 5405s, printed "1h30m5s". The int64 minimum checks
  // that negating the most negative count still yields a correct "-2562047h…" text.
  checkAll({
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%v|%v|%v|%v|%v|%v", 1500ms, 2min, 1h, 150ms, 0s, 1us), "1.5s|2m0s|1h0m0s|150ms|0s|1\u00b5s"},
      {Sprintf("%v|%v|%v|%v", 90min + 5s, -1500ms, 1500ns, Duration(1234567)),
       "1h30m5s|-1.5s|1.5\u00b5s|1.234567ms"},
      {Sprintf("%v", Duration(std::numeric_limits<int64_t>::min())), "-2562047h47m16.854775808s"},
      {Sprintf("%s|%q|%d|%6v|", 2min, 150ms, 1s, 2s), "2m0s|\"150ms\"|1000000000|    2s|"},
      {Sprintf("%v|%s|%q|%w", err, err, err, err), "boom|boom|\"boom\"|boom"},
      {Sprintf("%v|%s", nullptr, nullptr), "<nil>|%!s(<nil>)"},
      {Sprintf("%v", Named{}), "named!"},
      {Sprintf("%T %T %T", 1, "s", 1.5), "int string float64"},
  });
}

TEST(Sprintf, MalformedFormatsAndArguments) {
  // In "%*d|%-*d|%*d|", a width taken from an argument may be negative, which left-justifies as
  // '-' does: -3 gives "7  ". A non-integer width argument prints "%!(BADWIDTH)" and is still
  // consumed, so the next argument feeds the verb.
  checkAll({
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%5d", "x"), "%!d(string=    x)"},
      {Sprintf("%t|%s|%z", 1, true, 2.5), "%!t(int=1)|%!s(bool=true)|%!z(float64=2.5)"},
      {Sprintf("%d", Error("boom")), "%!d(*errors.errorString=boom)"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%d", 1, "two", nullptr), "1%!(EXTRA string=two, <nil>)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("%-"), "%!(NOVERB)"},
      {Sprintf("%*d|%-*d|%*d|", 4, 7, 3, 7, -3, 7), "   7|7  |7  |"},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%*d", "x", 1), "%!(BADWIDTH)1"},
      {Sprintf("%99999999999d", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("%\u00e9", 1), "%!\u00e9(int=1)"},
  });
}

TEST(Errorf, WrapsTheErrorGivenToPercentW) {
  // inner wraps ErrNotExist and outer wraps inner, so Is must search two causes deep; SameAs
  // checks that the direct cause is inner itself, not a copy of its text.
  const Error inner = Errorf("open %s: %w", "/x", ErrNotExist);
  const Error outer = Errorf("load config: %w", inner);
  EXPECT_EQ(outer.Message(), "load config: open /x: file does not exist");
  EXPECT_TRUE(outer.Is(ErrNotExist));
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_TRUE(outer.Cause()->SameAs(inner));

  // %v prints the same text but keeps no cause; %w of a non-error keeps none either.
  const Error flat = Errorf("load config: %v", inner);
  EXPECT_EQ(flat.Message(), outer.Message());
  EXPECT_FALSE(flat.Is(ErrNotExist));
  // The argument to %w here is a string, not an Error, so it prints like %v and leaves no cause.
  EXPECT_EQ(Errorf("bad %w", "text").Cause(), nullptr);
  EXPECT_EQ(Errorf("bad %w", "text").Message(), "bad text");
}

}  // namespace
}  // namespace penlark::base
