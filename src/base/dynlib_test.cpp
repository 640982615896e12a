#include "base/dynlib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace penlark::base {
namespace {

// A library loaded late must say which library is missing and what needed it, never crash or
// report success.
TEST(SharedLibraryTest, LoadsAndNamesWhatIsMissing) {
  auto missing = SharedLibrary::Open("libpenlark-absent.so.9", "testing the loader");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("cannot load libpenlark-absent.so.9 (needed for testing the loader)"),
            std::string::npos)
      << missing.error().Message();

  auto libc = SharedLibrary::Open("libc.so.6", "testing the loader");
  ASSERT_TRUE(libc.has_value()) << libc.error().Message();
  size_t (*len)(const char*) = nullptr;
  std::optional<Error> err;
  ASSERT_TRUE(libc->Bind(len, "strlen", err));
  EXPECT_EQ(len("four"), 4u);

  void (*none)() = nullptr;
  EXPECT_FALSE(libc->Bind(none, "penlark_no_such_symbol", err));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Message().find("libc.so.6"), std::string::npos) << err->Message();
  EXPECT_NE(err->Message().find("penlark_no_such_symbol"), std::string::npos) << err->Message();
}

}  // namespace
}  // namespace penlark::base
