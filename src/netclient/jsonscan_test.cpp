#include "netclient/jsonscan.h"

#include <gtest/gtest.h>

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
