#include "base/strings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace penlark::base::strings {
namespace {

TEST(Strings, TrimSpaceRemovesWhiteSpaceAtTheEnds) {
  struct Case {
    std::string In;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b\t", "a b"},
      {"\r\nline\r\n", "line"},
      {"inner  space", "inner  space"},
      {"\u00a0x\u00a0", "x"},    // no-break space
      {"\u3000 x \u3000", "x"},  // ideographic space typed by a Chinese input method
      {"\u2028x\u0085", "x"},
      {"\u3000", ""},
      {"x\u00e9", "x\u00e9"},              // a letter ending in a continuation byte stays
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {"\x85x\xa0", "\x85x\xa0"},  // stray continuation bytes are invalid UTF-8, not spaces
      {"\xc2", "\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.In), c.Want) << c.In;
}

TEST(Strings, CaseHelpersTouchOnlyAsciiLetters) {
  EXPECT_EQ(ToLower("MiXeD 123 @[`{"), "mixed 123 @[`{");
  EXPECT_EQ(ToLower("\u00c9T\u00c9"), "\u00c9t\u00c9");  // É is not ASCII: its bytes stay
  EXPECT_EQ(ToLower(""), "");

  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_FALSE(EqualFold("@", "`"));  // 0x40 and 0x60 differ by the case bit but are not letters
  EXPECT_FALSE(EqualFold("[", "{"));
  EXPECT_FALSE(EqualFold("\u00e9", "\u00c9"));
}

TEST(Strings, ToLowerUnicodeLowersCharactersAndKeepsBadBytes) {
  struct Case {
    std::string In;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Hello, World", "hello, world"},
      {"\u00c9T\u00c9 \u0391\u0392\u0393 \u0416", "\u00e9t\u00e9 \u03b1\u03b2\u03b3 \u0436"},
      {"\u4e2d\u6587 123", "\u4e2d\u6587 123"},  // no case: unchanged
      {"\U0001D400", "\U0001D400"},              // a letter with no simple lower case
      {"A\xff"
       "B\xe4\xb8",
       "a\xff"
       "b\xe4\xb8"},               // invalid and truncated bytes kept
      {"\xc0\x80Z", "\xc0\x80z"},  // an overlong form is not a character
  };
  for (const auto& c : cases) EXPECT_EQ(ToLowerUnicode(c.In), c.Want) << c.In;
}

TEST(Strings, HexDigitValue) {
  const std::string digits = "0123456789abcdef";
  for (size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(HexDigitValue(digits[i]), static_cast<int>(i));
    EXPECT_EQ(HexDigitValue(static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i])))),
              static_cast<int>(i));
  }
  for (char c : std::string("gG/:@`x \0\xff", 10)) EXPECT_EQ(HexDigitValue(c), -1) << static_cast<int>(c);
}

TEST(Strings, IsUnicodeSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                     U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsUnicodeSpace(r)) << static_cast<unsigned>(r);
  }
  for (char32_t r :
       {U'\0', U'a', U'\x1c', U'\u00ad', U'\u180e', U'\u200b', U'\u1fff', U'\u2060', U'\ufeff', U'\ufffd'}) {
    EXPECT_FALSE(IsUnicodeSpace(r)) << static_cast<unsigned>(r);
  }
  for (char c : std::string(" \t\n\v\f\r")) EXPECT_TRUE(IsAsciiSpace(c));
  for (char c : std::string("a\0\x1c\x85\xa0", 5)) EXPECT_FALSE(IsAsciiSpace(c));
}

}  // namespace
}  // namespace penlark::base::strings
