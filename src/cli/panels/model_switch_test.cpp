// /model switching between two configured provider entries, each its own scripted model service,
// with Controllers assembled from the configuration as the chat's launcher does.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/save.h"
#include "agent/session.h"
#include "base/env.h"
#include "base/format.h"
#include "boot/boot.h"
#include "cli/panels/views.h"
#include "cli/render/theme.h"
#include "config/config.h"
#include "config/test_home.h"
#include "tests/support/fake_model_server.h"

namespace penlark::cli {
namespace {

namespace stdfs = std::filesystem;
using testsupport::OpenAIStream;

// Fixture with two fake model servers, each named in the user config as its own openai provider
// entry with its own key variable, plus the chat under test, which TearDown closes.
class ModelSwitchTest : public config::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetUseColor(false);
    base::env::Setenv("SWITCH_ONE_KEY", "k1");
    base::env::Setenv("SWITCH_TWO_KEY", "k2");
    // Both entries point at their own server's URL under /v1/, and "one" is the default; the
    // servers are members, so they already exist and have URLs when SetUp writes the config.
    write(config::UserConfigPath(), base::Sprintf(R"(default_model = "one"

[[providers]]
name = "one"
kind = "openai"
base_url = "%s/v1/"
model = "m1"
api_key_env = "SWITCH_ONE_KEY"

[[providers]]
name = "two"
kind = "openai"
base_url = "%s/v1/"
model = "m2"
api_key_env = "SWITCH_TWO_KEY"

[codegraph]
enabled = false
)",
                                                  one_.URL(), two_.URL()));
  }
  void TearDown() override {
    if (chat_) {
      // Controllers replaced by a /model switch stay in OldControllers, so each one is closed here
      // along with the current one, before the key variables and the temporary home go away.
      for (const auto& old : chat_->OldControllers) old->Close();
      if (chat_->Ctrl) chat_->Ctrl->Close();
    }
    base::env::Unsetenv("SWITCH_ONE_KEY");
    base::env::Unsetenv("SWITCH_TWO_KEY");
    TempHomeTest::TearDown();
  }

  // The launcher's rebuild: a Controller for ref carrying history and the session path.
  static base::Result<std::shared_ptr<control::Controller>> build(const std::string& ref,
                                                                  const std::vector<provider::Message>& history,
                                                                  const std::string& session_path) {
    // Builds the Controller from the config by ref, as in "one" or "two", through the same boot
    // path the chat uses.
    boot::Options o;
    o.Model = ref;
    auto ctrl = boot::Build(base::Context::Background(), std::move(o));
    // A failed build is returned as is, so the chat sees the error and keeps its current
    // Controller.
    if (!ctrl) return ctrl;
    std::string path = session_path;
    // With no session path to carry over, a fresh path is made in the new Controller's session
    // directory from its label.
    if (path.empty()) path = agent::NewSessionPath((*ctrl)->SessionDir(), (*ctrl)->Label());
    auto sess = std::make_shared<agent::Session>();
    if (!history.empty()) sess->Replace(history);
    // Only a non-empty history resumes a session; with none, the Controller just takes the path,
    // so its next snapshot writes to that same file.
    if (!history.empty()) {
      (*ctrl)->Resume(std::move(sess), path);
    } else {
      (*ctrl)->SetSessionPath(path);
    }
    return ctrl;
  }

  testsupport::FakeModelServer one_;
  testsupport::FakeModelServer two_;
  std::unique_ptr<ChatTUI> chat_;
};

TEST_F(ModelSwitchTest, RefusalsThenASwitchKeepingTheSessionFile) {
  auto first = build("one", {}, "");
  ASSERT_TRUE(first) << first.error().Message();
  // A chat over the first Controller with an event queue and a width of 80 columns; the size
  // message below sets the window to 80 by 24.
  chat_ = std::make_unique<ChatTUI>(*first, "", std::make_shared<EventQueue>(kEventQueueCapacity), 80);
  chat_->Update(tui::WindowSizeMsg{80, 24});
  // /model rebuilds through this function, so the switch builds the new Controller just as the
  // launcher would.
  chat_->BuildController = build;
  // The ref the chat thinks it is on; asking /model for this same ref is refused as "already on".
  chat_->ModelRef = "one/m1";
  // Plan mode is set on the chat to check that the switch hands it to the new Controller.
  chat_->PlanMode = true;
  const std::string path = chat_->Ctrl->SessionPath();
  ASSERT_FALSE(path.empty());

  // Server one answers exactly one streamed reply, the first turn "from one".
  one_.Enqueue(OpenAIStream().Text("from one").Finish("stop").Done());
  ASSERT_TRUE(chat_->Ctrl->Run(base::Context::Background(), "hello"));
  ASSERT_TRUE(chat_->Ctrl->Snapshot());
  ASSERT_TRUE(stdfs::exists(path));
  // Removing the file lets the later existence checks show whether a step saved the session.
  stdfs::remove(path);  // a snapshot would bring it back

  auto last = [&] { return chat_->Transcript().back(); };
  // A chat marked as running must refuse the switch with a notice and save nothing.
  chat_->State = TuiState::Running;
  EXPECT_FALSE(RunModelSubcommand(*chat_, "/model two/m2"));
  EXPECT_NE(last().find("finish or cancel the current turn"), std::string::npos) << last();
  EXPECT_FALSE(stdfs::exists(path)) << "a refused switch saved the session";
  chat_->State = TuiState::Idle;

  // Switching to the ref the chat is already on is refused the same way, again without saving.
  EXPECT_FALSE(RunModelSubcommand(*chat_, "/model one/m1"));
  EXPECT_NE(last().find("already on one/m1"), std::string::npos) << last();
  EXPECT_FALSE(stdfs::exists(path));

  const auto old = chat_->Ctrl;
  // The accepted switch returns a Cmd. The session is already saved by now, and the rebuild
  // happens only when the Cmd runs.
  tui::Cmd cmd = RunModelSubcommand(*chat_, "/model two/m2");
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(stdfs::exists(path)) << "the session is saved before the rebuild";
  // Running the Cmd's function gives the message whose Update installs the rebuilt Controller in
  // place of the old one.
  chat_->Update(cmd.node()->Func(base::Context::Background()));
  ASSERT_NE(chat_->Ctrl, old);
  EXPECT_EQ(chat_->ModelRef, "two/m2");
  EXPECT_EQ(chat_->Ctrl->SessionPath(), path);
  EXPECT_TRUE(chat_->Ctrl->PlanMode());  // the chat's plan mode goes to the new Controller

  two_.Enqueue(OpenAIStream().Text("from two").Finish("stop").Done());
  ASSERT_TRUE(chat_->Ctrl->Run(base::Context::Background(), "again"));
  // Collects the bodies of POST requests only, so other requests to a fake server are not counted
  // as model calls.
  const auto posts = [](const testsupport::FakeModelServer& srv) {
    std::vector<std::string> bodies;
    for (const auto& r : srv.Requests()) {
      if (r.Method == "POST") bodies.push_back(r.Body);
    }
    return bodies;
  };
  // Server one saw only the first turn; after the switch no call goes back to it.
  EXPECT_EQ(posts(one_).size(), 1u);
  const auto to_two = posts(two_);
  ASSERT_EQ(to_two.size(), 1u);
  // The second entry's call carries the first turn: the history moved with the session.
  EXPECT_NE(to_two[0].find("from one"), std::string::npos);
  // A fresh snapshot, reloaded from the kept path, must hold both turns, so both models wrote to
  // one session file.
  ASSERT_TRUE(chat_->Ctrl->Snapshot());
  auto saved = agent::LoadSession(path);
  ASSERT_TRUE(saved) << saved.error().Message();
  std::string contents;
  for (const auto& msg : saved->Conversation->Snapshot()) contents += msg.Content + "\n";
  EXPECT_NE(contents.find("from one"), std::string::npos) << contents;
  EXPECT_NE(contents.find("from two"), std::string::npos) << contents;
}

}  // namespace
}  // namespace penlark::cli
