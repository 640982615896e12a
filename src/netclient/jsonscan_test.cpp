#include "netclient/jsonscan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace penlark::netclient {
namespace {

TEST(JsonScan, ReadsWhatTheStreamsCarry) {
  JsonScan js;
  ASSERT_TRUE(js.Parse(R"( {"a":"x\"y\\u\n\u00e9\ud83d\ude00","n":-12,"f":1.5e2,"t":true,"z":null,)"
                       R"("arr":[1,{"k":"v"},[]],"o":{}} )"));
  const auto* r = js.Root();
  EXPECT_EQ(js.Str(r, "a"), "x\"y\\u\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(js.Int(r, "n"), -12);
  EXPECT_EQ(js.Int(r, "f"), 150);
  EXPECT_EQ(js.Get(r, "z"), nullptr);  // null reads as absent
  EXPECT_EQ(js.Str(r, "missing"), "");
  const auto* arr = js.Get(r, "arr");
  ASSERT_NE(arr, nullptr);
  const auto* second = js.Next(js.First(arr));
  EXPECT_EQ(js.Str(second, "k"), "v");
  EXPECT_EQ(js.First(js.Next(second)), nullptr);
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
  for (const auto& c : cases) {
    JsonScan js;
    const std::string doc = std::string(R"({"n":)") + c.Number + "}";  // the scan refers into it
    ASSERT_TRUE(js.Parse(doc)) << c.Number;
    int64_t got = js.Int(js.Root(), "n");
    if (c.Want) {
      EXPECT_FALSE(js.TypeError()) << c.Number;
      EXPECT_EQ(got, *c.Want) << c.Number;
    } else {
      EXPECT_TRUE(js.TypeError()) << c.Number;
      EXPECT_EQ(got, 0) << c.Number;
    }
  }
}

TEST(JsonScan, RejectsMalformedInput) {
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
  std::string deep(2000, '[');
  JsonScan js;
  EXPECT_FALSE(js.Parse(deep));
}

}  // namespace
}  // namespace penlark::netclient
