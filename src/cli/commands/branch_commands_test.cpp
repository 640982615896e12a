// The branch commands through the chat's dispatcher on a Controller with real session files and
// checkpoints, against the scripted model service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/branch.h"
#include "agent/save.h"
#include "base/strings.h"
#include "cli/commands/commands.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "control/ops_fixture_test.h"
#include "tui/text.h"

namespace penlark::cli {
namespace {

class BranchCommandsTest : public control::testing::OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    SetUseColor(false);
    RegisterCommands();
    control::Options o;
    o.SessionDir = sessions_;
    o.SessionPath = agent::NewSessionPath(sessions_, "fake/model");
    ctrl_ = make(std::move(o));
    for (const char* t : {"turn one", "turn two", "turn three"}) submitTurn(*ctrl_, t, std::string("answer to ") + t);
    chat_ = std::make_unique<ChatTUI>(ctrl_, "", nullptr, 80);
    chat_->Update(tui::WindowSizeMsg{80, 24});
  }
  void TearDown() override {
    chat_.reset();
    ctrl_->Close();
    OpsTest::TearDown();
  }
  // The transcript from entry `from` on, joined.
  std::string since(size_t from) const {
    std::string out;
    for (size_t i = from; i < chat_->Transcript().size(); ++i) out += chat_->Transcript()[i] + "\n";
    return out;
  }
  std::string lastEntry() const { return std::string(base::strings::TrimSpace(chat_->Transcript().back())); }

  std::shared_ptr<control::Controller> ctrl_;
  std::unique_ptr<ChatTUI> chat_;
};

TEST_F(BranchCommandsTest, ForkSwitchAndTree) {
  const std::string original = agent::BranchID(ctrl_->SessionPath());
  for (const char* line : {"/branch 0", "/branch -3"}) {
    (void)RunSlashCommand(*chat_, line);
    EXPECT_EQ(lastEntry(), "· usage: /branch [turn] [name]") << line;
  }

  // A fork at turn 3 replays turns 1 and 2 below the transcript; the panels of the old history go.
  chat_->TodoArgs = "{\"todos\":[{\"content\":\"x\",\"status\":\"pending\"}]}";
  chat_->PendingApproval = event::Approval{"a1", "bash", "ls"};
  size_t from = chat_->Transcript().size();
  (void)RunSlashCommand(*chat_, "/branch 3 second try");
  std::string shown = since(from);
  EXPECT_NE(shown.find("  › /branch 3 second try\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  -- branched from turn 3 --\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("turn two"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("turn three"), std::string::npos) << shown;
  EXPECT_TRUE(chat_->TodoArgs.empty());
  EXPECT_FALSE(chat_->PendingApproval.has_value());
  const std::string forked = agent::BranchID(ctrl_->SessionPath());
  EXPECT_NE(forked, original);

  from = chat_->Transcript().size();
  (void)RunSlashCommand(*chat_, "/tree");
  const std::string tree = chat_->Transcript().back();
  EXPECT_TRUE(tree.starts_with("branches:\n")) << tree;
  EXPECT_NE(tree.find("second try"), std::string::npos) << tree;
  EXPECT_NE(tree.find("current"), std::string::npos) << tree;

  (void)RunSlashCommand(*chat_, "/switch");
  EXPECT_EQ(lastEntry(), "· usage: /switch <branch id|name>");
  from = chat_->Transcript().size();
  (void)RunSlashCommand(*chat_, "/switch " + original);
  shown = since(from);
  EXPECT_NE(shown.find("  -- switched branch --\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("turn three"), std::string::npos) << shown;
  EXPECT_EQ(agent::BranchID(ctrl_->SessionPath()), original);

  // A very narrow chat still wraps the tree at 20 cells.
  chat_->Update(tui::WindowSizeMsg{8, 24});
  (void)RunSlashCommand(*chat_, "/tree");
  for (const std::string& line : tui::SplitLines(chat_->Transcript().back())) {
    EXPECT_LE(VisibleWidth(line), 20) << line;
  }
}

// Without a turn number the branch is made at the current point and the tree is shown.
TEST_F(BranchCommandsTest, BranchAtTheCurrentPoint) {
  (void)RunSlashCommand(*chat_, "/branch alt");
  const std::string tree = chat_->Transcript().back();
  EXPECT_TRUE(tree.starts_with("branches:\n")) << tree;
  EXPECT_NE(tree.find("alt"), std::string::npos) << tree;
  EXPECT_EQ(ctrl_->History().size(), 7u);  // the conversation goes on unchanged
}

}  // namespace
}  // namespace penlark::cli
