#include "base/base64.h"

#include <gtest/gtest.h>

namespace penlark::base {
namespace {

TEST(Base64Test, DecodesPaddedTextAndRefusesTheRest) {
  struct Case {
    std::string_view In;
    std::optional<std::string> Out;  // nullopt: an error
  };
  const Case cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"AP8A", std::string("\0\xff\0", 3)},
      {"YWJ", std::nullopt},        // not a multiple of four
      {"YW=j", std::nullopt},       // padding inside
      {"Y*==", std::nullopt},       // outside the alphabet
      {"YWJj\n", std::nullopt},     // a line feed is not skipped
      {"YQ==YQ==", std::nullopt},   // padding before the end
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.In);
    if (!c.Out) {
      EXPECT_FALSE(got) << c.In;
      continue;
    }
    ASSERT_TRUE(got) << c.In << ": " << got.error().Message();
    EXPECT_EQ(*got, *c.Out) << c.In;
  }
}

}  // namespace
}  // namespace penlark::base
