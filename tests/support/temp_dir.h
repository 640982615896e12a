// Test fixture: a fresh temporary directory for each test, removed afterwards, and files named
// and written inside it; and a writable folder outside the temporary directories.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/env.h"

namespace penlark::testsupport {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/penlark-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }

  std::string dir_;
};

// A writable folder below neither /tmp nor $TMPDIR (which a sandbox makes writable): /var/tmp,
// else the current directory. A checkout, and so the test's own directory, may sit below /tmp.
inline std::string FolderOutsideTemp() {
  const std::string tmpdir = base::env::Getenv("TMPDIR");
  auto below = [](const std::string& dir, std::string top) {
    if (top.empty()) return false;
    if (top.back() != '/') top += '/';
    return dir + "/" == top || dir.starts_with(top);
  };
  for (std::string dir : {std::string("/var/tmp"), std::filesystem::current_path().string()}) {
    if (!below(dir, "/tmp") && !below(dir, tmpdir) && ::access(dir.c_str(), W_OK) == 0) return dir;
  }
  return std::filesystem::current_path().string();
}

}  // namespace penlark::testsupport
