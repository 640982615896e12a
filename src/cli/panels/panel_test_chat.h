// Test helper: a chat with a Controller in a temporary home and project, for driving a panel by
// its keys and reading what it shows and notices.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "config/test_home.h"
#include "control/control.h"

namespace penlark::cli::testing {

class PanelChatTest : public config::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetUseColor(false);
  }
  // The chat over a Controller built from o (call from SetUp).
  void startChat(control::Options o) {
    ctrl_ = control::New(std::move(o));
    chat_ = std::make_unique<ChatTUI>(ctrl_, "", std::make_shared<EventQueue>(16), 80);
  }
  void TearDown() override {
    chat_.reset();
    ctrl_.reset();
    TempHomeTest::TearDown();
  }

  // The last transcript entry without the notice's mark.
  std::string lastNotice() const {
    if (chat_->Transcript().empty()) return "";
    const std::string& t = chat_->Transcript().back();
    return t.starts_with("  · ") ? t.substr(std::string("  · ").size()) : t;
  }
  // One key to the open panel.
  tui::Cmd key(const std::string& k) {
    EXPECT_NE(chat_->Picker, nullptr) << "panel closed before " << k;
    return chat_->Picker ? chat_->Picker->Key(*chat_, k) : tui::Cmd();
  }
  // The open panel's text and its footer, if any.
  std::string view() const {
    if (!chat_->Picker) return "";
    std::string out = chat_->Picker->Render(*chat_);
    if (auto f = chat_->Picker->RenderFooter(*chat_); !f.empty()) out += "\n" + f;
    return out;
  }

  std::shared_ptr<control::Controller> ctrl_;
  std::unique_ptr<ChatTUI> chat_;
};

}  // namespace penlark::cli::testing
