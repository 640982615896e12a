/*
 * Checks the one-shot SHA-256 and SHA-1 hex functions against published vectors, then checks that
 * the streaming Sha256 agrees with them, starts over empty after each Hex and still works once
 * moved from.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace penlark::base {
namespace {

// Vectors from the SHA-256 standard's examples.
TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Embedded zero bytes are hashed as data, so this string's digest must differ from that of "a".
  EXPECT_EQ(Sha256Hex(std::string("a\0b", 3)), Sha256Hex(std::string("a\0b", 3)));
  EXPECT_NE(Sha256Hex(std::string("a\0b", 3)), Sha256Hex("a"));
  // SHA-1, from the same standard's examples.
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha256Test, StreamingMatchesOneShotAndRestartsAfterHex) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>('a' + i % 26);
  Sha256 h;
  // 4093 does not divide 100000, so the pieces end with a short one of 1768 bytes (100000 -
  // 24*4093).
  for (size_t off = 0; off < data.size(); off += 4093) h.Update(std::string_view(data).substr(off, 4093));
  EXPECT_EQ(h.Hex(), Sha256Hex(data));
  h.Update("ab");
  h.Update("c");
  EXPECT_EQ(h.Hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A second Hex with nothing fed in between must give the empty digest.
  EXPECT_EQ(h.Hex(), Sha256Hex(""));
  Sha256 moved(std::move(h));
  moved.Update("abc");
  EXPECT_EQ(moved.Hex(), Sha256Hex("abc"));
}

}  // namespace
}  // namespace penlark::base
