// Test fixture: a temporary home, configuration directory and project, with HOME,
// XDG_CONFIG_HOME and the working directory pointing into it for the test's duration.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/env.h"

namespace penlark::config::testing {

// Each test runs with HOME, XDG_CONFIG_HOME and the working directory inside a fresh directory
// under /tmp, so paths built from them land in the temporary tree; TearDown puts all three back
// and deletes the tree.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/penlark-config-test-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl holds the created directory's name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    xdg_ = root_ + "/xdg";
    project_ = root_ + "/project";
    for (const auto& d : {home_, xdg_, project_}) std::filesystem::create_directories(d);
    // A nullopt records that the variable was unset, so restore can unset it again.
    saved_home_ = base::env::LookupEnv("HOME");
    saved_xdg_ = base::env::LookupEnv("XDG_CONFIG_HOME");
    saved_cwd_ = std::filesystem::current_path();
    base::env::Setenv("HOME", home_);
    base::env::Setenv("XDG_CONFIG_HOME", xdg_);
    std::filesystem::current_path(project_);
  }

  void TearDown() override {
    // The old working directory comes back before remove_all deletes project_, the current one.
    std::filesystem::current_path(saved_cwd_);
    restore("HOME", saved_home_);
    restore("XDG_CONFIG_HOME", saved_xdg_);
    // With ec, remove_all reports failure instead of throwing, so cleanup cannot fail the test.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      base::env::Setenv(name, *v);
    } else {
      base::env::Unsetenv(name);
    }
  }

 public:
  static void write(const std::string& path, const std::string& text) {
    // Missing parent directories are created first, so userFile() can be written before its
    // penlark directory exists.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Only the permission bits, such as 0600; 0 when stat fails, such as for a missing file.
  static unsigned mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

 protected:
  std::string userFile() const { return xdg_ + "/penlark/config.toml"; }
  std::string projectFile() const { return project_ + "/penlark.toml"; }

  std::string root_, home_, xdg_, project_;
  std::optional<std::string> saved_home_, saved_xdg_;
  std::filesystem::path saved_cwd_;
};

}  // namespace penlark::config::testing
