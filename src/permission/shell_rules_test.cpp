/*
 * Compiles the shell rules header into a gtest binary whose one test always passes.
 */
#include "permission/shell_rules.h"

#include <gtest/gtest.h>

namespace penlark::permission::internal {
namespace {

TEST(ShellRulesTest, Smoke) { EXPECT_TRUE(true); }

}  // namespace
}  // namespace penlark::permission::internal
