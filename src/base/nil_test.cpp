/*
 * Checks that IsNil reports each absent kind (null raw, shared, unique and weak pointers, empty
 * function) and never reports present references or plain values, empty ones included.
 */
#include "base/nil.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace penlark::base {
namespace {

struct Iface {
  virtual ~Iface() = default;
};
struct Impl : Iface {};

TEST(IsNilTest, AbsentReferences) {
  Iface* raw = nullptr;
  std::shared_ptr<Iface> shared;
  // Converting an empty shared_ptr<Impl> gives an empty shared_ptr<Iface>, still nil.
  std::shared_ptr<Iface> from_null_impl = std::shared_ptr<Impl>();
  std::unique_ptr<Iface> unique;
  std::function<void()> fn;
  std::weak_ptr<Iface> weak;
  EXPECT_TRUE(IsNil(nullptr));
  EXPECT_TRUE(IsNil(raw));
  EXPECT_TRUE(IsNil(shared));
  EXPECT_TRUE(IsNil(from_null_impl));
  EXPECT_TRUE(IsNil(unique));
  EXPECT_TRUE(IsNil(fn));
  EXPECT_TRUE(IsNil(weak));
}

TEST(IsNilTest, PresentReferencesAndValues) {
  Impl impl;
  auto shared = std::make_shared<Impl>();
  std::weak_ptr<Impl> weak = shared;
  std::function<void()> fn = [] {};
  EXPECT_FALSE(IsNil(&impl));
  EXPECT_FALSE(IsNil(shared));
  EXPECT_FALSE(IsNil(std::make_unique<Impl>()));
  EXPECT_FALSE(IsNil(weak));
  EXPECT_FALSE(IsNil(fn));
  // Values are never absent, whatever their content.
  EXPECT_FALSE(IsNil(0));
  EXPECT_FALSE(IsNil(std::string()));
  EXPECT_FALSE(IsNil(std::vector<int>()));
  // Resetting the only owner expires the weak pointer, which turns it nil.
  shared.reset();
  EXPECT_TRUE(IsNil(weak));
}

}  // namespace
}  // namespace penlark::base
