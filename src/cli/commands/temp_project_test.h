// Test fixture of the commands that write settings: a temporary home with a project directory as
// the working directory, and a chat without a session.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "tests/support/scoped_env.h"

namespace penlark::cli {

namespace fs = std::filesystem;

// A temporary home with a project directory as the working directory.
class TempProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUseColor(false);
    char tmpl[] = "/tmp/penlark-commands-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/home/.config");
    fs::create_directories(root_ + "/proj");
    env_.Set("HOME", root_ + "/home");
    env_.Set("XDG_CONFIG_HOME", root_ + "/home/.config");
    env_.Set("PENLARK_LANG", std::nullopt);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir((root_ + "/proj").c_str()), 0);
    chat_ = std::make_unique<ChatTUI>(nullptr, "", nullptr, 80);
  }
  void TearDown() override {
    (void)chdir(old_cwd_.c_str());
    i18n::DetectLanguage("en");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string userFile() const { return config::UserConfigPath(); }
  static void write(const std::string& path, const std::string& text) {
    if (fs::path(path).has_parent_path()) fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string lastNotice() const {
    return std::string(base::strings::TrimSpace(chat_->Transcript().empty() ? "" : chat_->Transcript().back()));
  }

  std::string root_, old_cwd_;
  penlark::testsupport::ScopedEnv env_;
  std::unique_ptr<ChatTUI> chat_;
};

}  // namespace penlark::cli
