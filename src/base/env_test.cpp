#include "base/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace penlark::base::env {
namespace {

TEST(EnvTest, SetIfUnsetNeverOverridesAndKeepsEmptyValues) {
  Unsetenv("PENLARK_ENV_TEST_A");
  EXPECT_FALSE(LookupEnv("PENLARK_ENV_TEST_A").has_value());
  EXPECT_TRUE(SetenvIfUnset("PENLARK_ENV_TEST_A", "one"));
  EXPECT_FALSE(SetenvIfUnset("PENLARK_ENV_TEST_A", "two"));
  EXPECT_EQ(Getenv("PENLARK_ENV_TEST_A"), "one");

  // A variable set to the empty string counts as set.
  Setenv("PENLARK_ENV_TEST_B", "");
  EXPECT_FALSE(SetenvIfUnset("PENLARK_ENV_TEST_B", "x"));
  ASSERT_TRUE(LookupEnv("PENLARK_ENV_TEST_B").has_value());
  EXPECT_EQ(*LookupEnv("PENLARK_ENV_TEST_B"), "");

  EXPECT_FALSE(SetenvIfUnset("", "x"));
  EXPECT_FALSE(SetenvIfUnset("A=B", "x"));
  auto all = Environ();
  EXPECT_NE(std::find(all.begin(), all.end(), "PENLARK_ENV_TEST_A=one"), all.end());
  Unsetenv("PENLARK_ENV_TEST_A");
  Unsetenv("PENLARK_ENV_TEST_B");
}

// Readers and writers on many threads at once: without the lock glibc may hand a reader a
// pointer into an environment array that a concurrent setenv is reallocating.
TEST(EnvTest, ConcurrentReadsAndAddsAreSafe) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        std::string name = "PENLARK_ENV_RACE_" + std::to_string(t) + "_" + std::to_string(i);
        SetenvIfUnset(name, "v");
        EXPECT_EQ(Getenv(name), "v");
        (void)Environ();
      }
    });
  }
  threads.clear();
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 200; ++i) Unsetenv("PENLARK_ENV_RACE_" + std::to_string(t) + "_" + std::to_string(i));
}

}  // namespace
}  // namespace penlark::base::env
