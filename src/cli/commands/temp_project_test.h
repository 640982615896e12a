// Test fixture of the commands that write settings: the temporary home and project of the
// configuration tests (the project is the working directory), English texts without colour, and a
// chat without a session.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "config/config.h"
#include "config/test_home.h"
#include "control/control.h"
#include "i18n/i18n.h"
#include "tests/support/scoped_env.h"

namespace penlark::cli {

namespace fs = std::filesystem;

class TempProjectTest : public config::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetUseColor(false);
    env_.Set("PENLARK_LANG", std::nullopt);
    chat_ = std::make_unique<ChatTUI>(nullptr, "", nullptr, 80);
  }
  void TearDown() override {
    i18n::DetectLanguage("en");
    TempHomeTest::TearDown();
  }

  // The chat's session becomes one built in a trusted project (the decision its reads take).
  void trustedSession() {
    control::Options o;
    o.ProjectTrusted = true;
    chat_->Ctrl = control::New(std::move(o));
  }

  std::string lastNotice() const {
    return std::string(base::strings::TrimSpace(chat_->Transcript().empty() ? "" : chat_->Transcript().back()));
  }

  penlark::testsupport::ScopedEnv env_;
  std::unique_ptr<ChatTUI> chat_;
};

}  // namespace penlark::cli
