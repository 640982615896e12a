/*
 * Checks that Kind's numbers stay fixed and that iconv-written fixture files round-trip through
 * Detect, Decode and Encode. It also covers the thresholds of the unmarked UTF-16 test, surrogate
 * handling, U+FFFD for invalid bytes, and GB18030 streaming across chunk boundaries. Fixture files
 * come from PENLARK_TESTDATA_DIR; the other cases build their bytes inline.
 */
#include "fileutil/encoding/encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "tests/support/test_paths.h"

namespace penlark::fileutil::encoding {
namespace {

using namespace std::string_literals;

// A missing file fails the current test but returns an empty string, so the caller carries on;
// FixturesRoundTrip then stops on its ASSERT_FALSE(bytes.empty()).
std::string Fixture(const std::string& name) {
  auto data = base::fs::ReadFile(std::string(PENLARK_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(data) << name;
  return data.value_or("");
}

// Lists every Kind, so renumbering any of them fails here.
TEST(EncodingTest, KindNumbersAreStable) {
  // Checkpoint files store these numbers.
  EXPECT_EQ(static_cast<int>(Kind::UTF8), 0);
  EXPECT_EQ(static_cast<int>(Kind::UTF8BOM), 1);
  EXPECT_EQ(static_cast<int>(Kind::UTF16LEBOM), 2);
  EXPECT_EQ(static_cast<int>(Kind::UTF16BEBOM), 3);
  EXPECT_EQ(static_cast<int>(Kind::GB18030), 4);
  EXPECT_EQ(static_cast<int>(Kind::Unknown), 5);
  EXPECT_EQ(static_cast<int>(Kind::UTF16LE), 6);
  EXPECT_EQ(static_cast<int>(Kind::UTF16BE), 7);
}

// Files written by iconv: each is detected as its encoding, decodes to the UTF-8 original and
// encodes back to the same bytes.
TEST(EncodingTest, FixturesRoundTrip) {
  struct Case {
    const char* File;
    const char* Original;
    penlark::fileutil::encoding::Kind Kind;
  } cases[] = {
      {"chapter.utf8.txt", "chapter.utf8.txt", Kind::UTF8},
      {"chapter.utf8bom.txt", "chapter.utf8.txt", Kind::UTF8BOM},
      {"chapter.utf16le-bom.txt", "chapter.utf8.txt", Kind::UTF16LEBOM},
      {"chapter.utf16be-bom.txt", "chapter.utf8.txt", Kind::UTF16BEBOM},
      {"chapter.utf16le.txt", "chapter.utf8.txt", Kind::UTF16LE},
      {"chapter.utf16be.txt", "chapter.utf8.txt", Kind::UTF16BE},
      {"chapter.gb18030.txt", "chapter.utf8.txt", Kind::GB18030},
      {"novel.gb18030.txt", "novel.utf8.txt", Kind::GB18030},
      {"novel.utf8.txt", "novel.utf8.txt", Kind::UTF8},
  };
  // Each case checks all three directions, so an encoder whose output differs from the file by one
  // byte fails even when decoding works.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string bytes = Fixture(c.File);
    const std::string text = Fixture(c.Original);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(Detect(bytes), c.Kind);
    EXPECT_EQ(Decode(bytes, c.Kind), text);
    EXPECT_EQ(Encode(text, c.Kind), bytes);
  }
}

// The empty input is UTF-8, and a lone mark decodes to the empty text. The unmarked UTF-16 cases
// are 20 bytes, just above the 16-byte minimum.
TEST(EncodingTest, SmallCases) {
  struct Case {
    std::string Bytes;
    penlark::fileutil::encoding::Kind Kind;
    std::string Text;
  } cases[] = {
      {"", Kind::UTF8, ""},
      {"\xFF\xFE\x41\x00"s, Kind::UTF16LEBOM, "A"},
      {"\xFE\xFF\x00\x41"s, Kind::UTF16BEBOM, "A"},
      {"\xEF\xBB\xBF"s, Kind::UTF8BOM, ""},
      {[] {
         std::string s;
         for (int i = 0; i < 10; ++i) s += "A\0"s;
         return s;
       }(),
       Kind::UTF16LE, "AAAAAAAAAA"},
      {[] {
         std::string s;
         for (int i = 0; i < 10; ++i) s += "\0A"s;
         return s;
       }(),
       Kind::UTF16BE, "AAAAAAAAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Bytes));
    EXPECT_EQ(Detect(c.Bytes), c.Kind);
    EXPECT_EQ(Decode(c.Bytes, c.Kind), c.Text);
  }
}

// 16 bytes of ASCII (8 units) with a zero byte at the chosen unit positions.
std::string Units(int zero_units, bool at_odd, size_t len = 16) {
  // Unit u's zero goes at byte 2u for the even offset (big-endian shape) or at 2u + 1 for the odd
  // one (little-endian shape). len can be larger for the 20-unit cases.
  std::string s(len, 'a');
  for (int u = 0; u < zero_units; ++u) s[2 * u + (at_odd ? 1 : 0)] = '\0';
  return s;
}

// Each case checks both the test and Detect. When the test fails, the bytes are plain ASCII with
// zeros, which is valid UTF-8, so Detect gives UTF8.
TEST(EncodingTest, UTF16WithoutMarkThresholds) {
  struct Case {
    const char* Name;
    std::string Bytes;
    std::optional<Kind> Found;
    Kind Detected;
  } cases[] = {
      {"15 bytes, every second zero: too short",
       [] {
         std::string s;
         for (int i = 0; i < 7; ++i) s += "a\0"s;
         return s + "a";
       }(),
       std::nullopt, Kind::UTF8},
      {"3 of 8 units zero at odd offset: 30 %", Units(3, true), Kind::UTF16LE, Kind::UTF16LE},
      {"2 of 8 units zero at odd offset", Units(2, true), std::nullopt, Kind::UTF8},
      {"3 of 8 units zero at even offset", Units(3, false), Kind::UTF16BE, Kind::UTF16BE},
      {"2 of 8 units zero at even offset", Units(2, false), std::nullopt, Kind::UTF8},
      {"a trailing odd zero byte is not counted", Units(3, true) + "\0"s, Kind::UTF16LE, Kind::UTF16LE},
      {"1 of 20 units zero at the other offset: 5 %",
       [] {
         // Six odd zeros in 20 units are exactly 30 %. s[20] is the even offset of unit 10, and
         // one such zero is 5 %, which still passes.
         std::string s = Units(6, true, 40);
         s[20] = '\0';
         return s;
       }(),
       Kind::UTF16LE, Kind::UTF16LE},
      {"2 of 20 units zero at the other offset",
       [] {
         // Two even zeros, at units 10 and 11, are 10 %, which is above the 5 % limit.
         std::string s = Units(6, true, 40);
         s[20] = s[22] = '\0';
         return s;
       }(),
       std::nullopt, Kind::UTF8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(DetectUTF16NoBOM(c.Bytes), c.Found);
    EXPECT_EQ(Detect(c.Bytes), c.Detected);
  }
}

TEST(EncodingTest, EncodeWithMarks) {
  // U+00E9 is one unit, 00 E9, written high byte first after the FE FF mark.
  EXPECT_EQ(Encode("é", Kind::UTF16BEBOM), "\xFE\xFF\x00\xE9"s);
  EXPECT_EQ(Encode("é", Kind::UTF8BOM), "\xEF\xBB\xBF\xC3\xA9"s);
  EXPECT_EQ(Encode("é", Kind::UTF16LE), "\xE9\x00"s);
  EXPECT_EQ(Encode("é", Kind::UTF8), "é");
  EXPECT_EQ(Encode("é", Kind::Unknown), "é");
  // Outside the basic plane: a surrogate pair.
  EXPECT_EQ(Encode("😀", Kind::UTF16LE), "\x3D\xD8\x00\xDE"s);
  // Invalid UTF-8 is written as U+FFFD, one per bad byte.
  EXPECT_EQ(Encode("a\xFFz"s, Kind::UTF16BE), "\x00\x61\xFF\xFD\x00\x7A"s);
  // In GB18030 the bad byte becomes the encoding of U+FFFD, the same four bytes that the decoding
  // test maps back to U+FFFD.
  EXPECT_EQ(Encode("a\xFFz"s, Kind::GB18030), "a\x84\x31\xA4\x37z"s);
}

TEST(EncodingTest, UTF16Surrogates) {
  struct Case {
    const char* Name;
    std::string Bytes;  // little-endian units
    std::string Text;
  } cases[] = {
      {"pair", "\x3D\xD8\x00\xDE"s, "😀"},
      {"lone high surrogate", "a\0\x3D\xD8z\0"s, "a\uFFFDz"},
      {"high surrogate at the end", "a\0\x3D\xD8"s, "a\uFFFD"},
      {"lone low surrogate", "\x00\xDE"s, "\uFFFD"},
      {"odd final byte ignored", "a\0b"s, "a"},
  };
  // Each lone or cut-off surrogate becomes one U+FFFD, and the character after it is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Decode(c.Bytes, Kind::UTF16LE), c.Text);
  }
}

TEST(EncodingTest, DecodeKeepsTextWhenMarkIsMissing) {
  EXPECT_EQ(Decode("abc", Kind::UTF8BOM), "abc");
  // A missing mark costs no bytes: the two bytes are read as one unit.
  EXPECT_EQ(Decode("a\0"s, Kind::UTF16LEBOM), "a");
}

TEST(EncodingTest, GB18030InvalidBytesBecomeReplacement) {
  struct Case {
    const char* Name;
    std::string Bytes;
    std::string Text;
  } cases[] = {
      {"valid two-byte", "\xD6\xD0"s, "中"},
      {"lead byte with an ASCII trail", "\x81\x20x"s, "\uFFFD x"},
      {"0xFF", "a\xFF"s, "a\uFFFD"},
      {"truncated at the end", "a\xD6"s, "a\uFFFD"},
      {"truncated four-byte form at the end", "\x81\x30\x81"s, "\uFFFD0\uFFFD"},
      {"encoded replacement character", "\x84\x31\xA4\x37"s, "\uFFFD"},
      {"four-byte emoji", "\x94\x39\xFC\x36"s, "😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Decode(c.Bytes, Kind::GB18030), c.Text);
  }
  // Anything that is not UTF-8 and has no UTF-16 shape is taken for GB18030.
  EXPECT_EQ(Detect("caf\xE9"s), Kind::GB18030);
}

TEST(EncodingTest, GB18030StreamingAcrossChunkBoundaries) {
  const std::string bytes = Fixture("novel.gb18030.txt") + "\x84\x31\xA4\x37\xFF"s;
  const std::string text = Fixture("novel.utf8.txt") + "\uFFFD\uFFFD";
  // Chunk sizes 1 to 7 cut the two- and four-byte sequences at varying offsets, so tail_ must
  // carry them across Write calls. The appended bytes end the input with an encoded U+FFFD and an
  // invalid 0xFF.
  for (size_t chunk = 1; chunk <= 7; ++chunk) {
    SCOPED_TRACE(chunk);
    GB18030Decoder dec;
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += chunk) {
      ASSERT_TRUE(dec.Write(std::string_view(bytes).substr(i, chunk), out));
    }
    ASSERT_TRUE(dec.Finish(out));
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace penlark::fileutil::encoding
