/*
 * Tests the error type: Wrap keeps both the joined message and the chain, so As finds a payload
 * and Is finds a sentinel several levels down. Errno codes compare equal to the matching
 * sentinels, and PL_ASSIGN_OR_RETURN passes a failure from an inner call straight out.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace penlark::base {
namespace {

struct HTTPFailure {
  int Status;
};

TEST(ErrorTest, WrapChainIsAndAs) {
  Error inner = Error::WithPayload("status 429", HTTPFailure{429});
  Error mid = Error::Wrap("provider: " + inner.Message(), inner);
  Error outer = Error::Wrap("turn: " + mid.Message(), mid);
  EXPECT_EQ(outer.Message(), "turn: provider: status 429");
  ASSERT_NE(outer.As<HTTPFailure>(), nullptr);
  EXPECT_EQ(outer.As<HTTPFailure>()->Status, 429);
  // As for a type that no error in the chain carries yields null rather than failing.
  EXPECT_EQ(outer.As<int>(), nullptr);
  EXPECT_TRUE(outer.Is(inner));
  // Is only follows the chain inward: inner wraps nothing, so it cannot match the outer error that
  // wraps it.
  EXPECT_FALSE(inner.Is(outer));
  // Same text is not the same error.
  EXPECT_FALSE(Error("context canceled").Is(ErrCanceled));
  EXPECT_TRUE(Error::Wrap("x", ErrCanceled).Is(ErrCanceled));
}

TEST(ErrorTest, ErrnoErrorsMapToSentinels) {
  EXPECT_TRUE(ErrnoError("open a", ENOENT).Is(ErrNotExist));
  EXPECT_TRUE(ErrnoError("mkdir a", EEXIST).Is(ErrExist));
  EXPECT_TRUE(ErrnoError("open a", EACCES).Is(ErrPermission));
  EXPECT_FALSE(ErrnoError("read", EIO).Is(ErrNotExist));
  EXPECT_EQ(ErrnoError("open a", ENOENT).Message(), "open a: No such file or directory");
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  // A failing Half returns its error from Quarter at once: Quarter(6) passes Half(6)=3, then stops
  // at Half(3) with "odd".
  PL_ASSIGN_OR_RETURN(int h, Half(v));
  PL_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ErrorTest, PropagationMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd");
}

}  // namespace
}  // namespace penlark::base
