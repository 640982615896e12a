/*
 * Tests the JSON scanner on hand-written documents. It reads a mixed document through Get, Str,
 * Int, First and Next, and converts many number spellings with Int. It checks that base::json's
 * readers and JsonScan agree on a table of accepted and refused texts, and that malformed input is
 * refused with an error text. Each case builds a fresh JsonScan, and documents are held in named
 * strings because nodes refer into the parsed text.
 */
#include "netclient/jsonscan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace penlark::netclient {
namespace {

// One document covers string escapes, a surrogate pair, a negative integer, an exponent number, a
// null member and nested containers.
TEST(JsonScan, ReadsWhatTheStreamsCarry) {
  JsonScan js;
  ASSERT_TRUE(js.Parse(R"( {"a":"x\"y\\u\n\u00e9\ud83d\ude00","n":-12,"f":1.5e2,"t":true,"z":null,)"
                       R"("arr":[1,{"k":"v"},[]],"o":{}} )"));
  const auto* r = js.Root();
  EXPECT_EQ(js.Str(r, "a"), "x\"y\\u\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(js.Int(r, "n"), -12);
  // 1.5e2 is integral (150), so Int takes it without the type error.
  EXPECT_EQ(js.Int(r, "f"), 150);
  EXPECT_EQ(js.Get(r, "z"), nullptr);  // null reads as absent
  EXPECT_EQ(js.Str(r, "missing"), "");
  const auto* arr = js.Get(r, "arr");
  ASSERT_NE(arr, nullptr);
  // The second element of "arr" is the object with member k; the empty array after it has no
  // First.
  const auto* second = js.Next(js.First(arr));
  EXPECT_EQ(js.Str(second, "k"), "v");
  EXPECT_EQ(js.First(js.Next(second)), nullptr);
  // Missing and null members leave the flag clear; only the later string read of a number sets it.
  EXPECT_FALSE(js.TypeError());
  EXPECT_EQ(js.Str(r, "n"), "");  // a number where a string belongs
  EXPECT_TRUE(js.TypeError());
}

// Int takes an integral value in range however it is spelt; a fraction or a value beyond
// int64_t is the type error (the stream parsers turn it into their decode error), never a
// wrapped or undefined conversion.
TEST(JsonScan, IntAcceptsIntegralSpellingsAndRefusesTheRest) {
  struct Case {
    const char* Number;
    std::optional<int64_t> Want;  // nullopt: the type error
  } cases[] = {
      {"100", 100},
      {"1e2", 100},
      {"1E+2", 100},
      {"100.0", 100},
      {"1000e-1", 100},
      {"0.1e3", 100},
      {"-0", 0},
      {"-0.0", 0},
      {"0e999999999999", 0},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775808.000", INT64_MIN},
      {"9.223372036854775807e18", INT64_MAX},
      {"1.5", std::nullopt},
      {"-0.5", std::nullopt},
      {"1e-1", std::nullopt},
      {"100.000000000000000000001", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1e19", std::nullopt},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
  };
  // A fresh scanner per case keeps one case's type flag from carrying into the next.
  for (const auto& c : cases) {
    JsonScan js;
    const std::string doc = std::string(R"({"n":)") + c.Number + "}";  // the scan refers into it
    ASSERT_TRUE(js.Parse(doc)) << c.Number;
    int64_t got = js.Int(js.Root(), "n");
    // A nullopt Want expects both the flag and a 0 result.
    if (c.Want) {
      EXPECT_FALSE(js.TypeError()) << c.Number;
      EXPECT_EQ(got, *c.Want) << c.Number;
    } else {
      EXPECT_TRUE(js.TypeError()) << c.Number;
      EXPECT_EQ(got, 0) << c.Number;
    }
  }
}

// One lexer: every reader of JSON text takes or refuses the same bytes, as a whole document and as
// an object's member. The stream reader differs only where its header says: in strings, bytes
// that are not UTF-8 and unpaired surrogate escapes.
TEST(JsonScan, EveryReaderAcceptsWhatTheLexerAccepts) {
  namespace json = base::json;
  // Ok is the verdict of base::json's readers and Scan that of JsonScan. The two differ only in
  // string cases.
  struct Case {
    std::string Name;
    std::string Text;
    bool Ok;    // the lexer: Valid, Parse, ValidObject, RawMember
    bool Scan;  // the stream reader
  };
  // 511 and 513 brackets straddle the nesting limit; 512 is checked separately below.
  const std::string nested511 = std::string(511, '[') + "1" + std::string(511, ']');
  const std::string nested513 = std::string(513, '[') + "1" + std::string(513, ']');
  const std::vector<Case> cases = {
      {"escaped surrogate pair", R"("\ud83d\ude00")", true, true},
      {"lone high surrogate escape", R"("\ud800")", false, true},
      {"lone low surrogate escape", R"("\udc00")", false, true},
      {"high surrogate escape, then a letter", R"("\ud800\u0041")", false, true},
      {"two-byte character", "\"\xc3\xa9\"", true, true},
      {"invalid UTF-8 byte", "\"\xff\"", false, true},
      {"character cut short", "\"\xc3\"", false, true},
      {"overlong form", "\"\xc0\xaf\"", false, true},
      {"encoded surrogate", "\"\xed\xa0\x80\"", false, true},
      {"tab in a string", "\"a\tb\"", false, false},
      {"NUL in a string", std::string("\"a\0b\"", 5), false, false},
      {"unknown escape", R"("\x")", false, false},
      {"zero", "0", true, true},
      {"negative zero", "-0", true, true},
      {"fraction and exponent", "-1.5e-3", true, true},
      {"exponent with sign", "1E+2", true, true},
      {"leading zero", "01", false, false},
      {"negative leading zero", "-01", false, false},
      {"point without digits", "1.", false, false},
      {"point first", ".5", false, false},
      {"point, then exponent", "1.e3", false, false},
      {"minus alone", "-", false, false},
      {"plus sign", "+1", false, false},
      {"exponent without digits", "1e", false, false},
      {"hex", "0x1", false, false},
      {"beyond a double", "1e999", false, false},
      {"beyond a double, negative", "-1e999", false, false},
      {"400 digits", "1" + std::string(399, '0'), false, false},
      {"308 digits", "9" + std::string(307, '9'), true, true},
      {"largest double", "1.7976931348623157e308", true, true},
      {"below a double reads as zero", "1e-999", true, true},
      {"tru", "tru", false, false},
      {"nul", "nul", false, false},
      {"True", "True", false, false},
      {"falsey", "falsey", false, false},
      {"value, then a NUL byte", std::string("1\0", 2), false, false},
      {"object, then a NUL byte", std::string("{}\0", 3), false, false},
      {"value, then a word", "1 x", false, false},
      {"value, then a line feed", "1\n", true, true},
      {"byte-order mark first",
       "\xEF\xBB\xBF"
       "1",
       false, false},
      {"511 levels", nested511, true, true},
      {"513 levels", nested513, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each text is also tried as an object member after another member, so its verdict must not
    // depend on standing alone.
    const std::string member = R"({"id":1,"v":)" + c.Text + "}";
    std::vector<json::RawField> fields;
    JsonScan scan;
    EXPECT_EQ(json::Valid(c.Text), c.Ok);
    EXPECT_EQ(json::Parse(c.Text).has_value(), c.Ok);
    // The scanner's verdict is compared with Scan, and its error text is printed on a mismatch.
    EXPECT_EQ(scan.Parse(c.Text), c.Scan) << scan.Error();
    EXPECT_EQ(json::Valid(member), c.Ok);
    EXPECT_EQ(json::Parse(member).has_value(), c.Ok);
    EXPECT_EQ(json::ValidObject(member, fields), c.Ok);
    EXPECT_EQ(json::RawMember(member, "id").has_value(), c.Ok);
    EXPECT_EQ(scan.Parse(member), c.Scan) << scan.Error();
    // For accepted texts, the raw member found by both lookups must agree, and parsing it must
    // equal parsing the text alone.
    if (c.Ok) {
      EXPECT_EQ(json::FieldValue(fields, "v"), json::RawMember(member, "v"));
      EXPECT_EQ(*json::Parse(*json::RawMember(member, "v")), *json::Parse(c.Text));
    }
  }
  // The deepest nesting, with a value inside.
  const std::string nested512 = std::string(512, '[') + "1" + std::string(512, ']');
  JsonScan scan;
  EXPECT_TRUE(json::Valid(nested512));
  EXPECT_TRUE(scan.Parse(nested512)) << scan.Error();
  // One more bracket pushes the depth past the limit, so both readers refuse.
  EXPECT_FALSE(json::Valid("[" + nested512 + "]"));
  EXPECT_FALSE(scan.Parse("[" + nested512 + "]"));
}

TEST(JsonScan, RejectsMalformedInput) {
  // Each text must fail and leave a message. The list includes empty input, unclosed containers, a
  // missing colon or value, a trailing comma, a raw line feed in a string, a second top-level
  // value and bad numbers.
  for (const char* bad :
       {"", "{", R"({"a":})", R"({"a" 1})", "[1,]", R"("unterminated)", R"({"a":"\x"})", "tru", "{} {}",
        R"({"a":"line)"
        "\n"
        R"("})",
        "-", "1.2.3"}) {
    JsonScan js;
    EXPECT_FALSE(js.Parse(bad)) << bad;
    EXPECT_FALSE(js.Error().empty()) << bad;
  }
  // 2000 open brackets fail on the nesting limit before the missing closers matter.
  std::string deep(2000, '[');
  JsonScan js;
  EXPECT_FALSE(js.Parse(deep));
}

}  // namespace
}  // namespace penlark::netclient
