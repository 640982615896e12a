// The folders the skill tests work in: a home directory and a project below a fresh temporary
// folder, and a store built without any workspace.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "skill/skill.h"
#include "tests/support/temp_dir.h"

namespace penlark::skill::testing {

class SkillDirTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = path("home");
    proj_ = path("proj");
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(proj_);
  }

  // Writes text at dir_/rel, creating the folders on the way.
  void put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    write(rel, text);
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // A store built where the working directory no longer exists: it has no project root.
  Store storeWithoutWorkspace() {
    const auto before = std::filesystem::current_path();
    std::filesystem::create_directories(path("gone"));
    EXPECT_EQ(::chdir(path("gone").c_str()), 0);
    std::filesystem::remove(path("gone"));
    auto s = Store::New(home_, "", {}, {}, false, &warnings_);
    EXPECT_EQ(::chdir(before.c_str()), 0);
    EXPECT_FALSE(s.HasProjectScope());
    return s;
  }

  std::string home_, proj_;
  std::ostringstream warnings_;
};

}  // namespace penlark::skill::testing
