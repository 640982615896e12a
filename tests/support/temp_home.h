// Test fixture: a temporary directory holding a home folder ("home"), with HOME pointing there and
// the variables that would move penlark's own folders elsewhere (XDG_CONFIG_HOME, XDG_CACHE_HOME,
// XDG_RUNTIME_DIR, penlark_CACHE_DIR) removed for the test's duration; everything penlark keeps
// for the user, the sandbox's records among it, stays below that home.
#pragma once

#include <filesystem>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace penlark::testsupport {

class TempHomeTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(path("home"));
    env_.Set("HOME", path("home"));
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "penlark_CACHE_DIR"}) {
      env_.Set(name, std::nullopt);
    }
  }
  void TearDown() override {
    env_.Restore();
    TempDirTest::TearDown();
  }
  ScopedEnv env_;
};

}  // namespace penlark::testsupport
