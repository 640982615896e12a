/*
 * Tests the chat panels: the model list and its cut to a width, the /model command's refusals and
 * delayed rebuild, completion of model references from a config in a temporary home, the memory
 * panel, and the /theme command saving to the user config. Each chat fixture turns colour off,
 * picks the graphite style and sizes the chat to 80 by 24, so rendered text compares as plain
 * strings. The fixtures based on TempHomeTest and TempDirTest keep config writes and saved
 * memories in temporary directories.
 */
#include "cli/panels/views.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "config/config.h"
#include "base/env.h"
#include "config/test_home.h"
#include "memory/store.h"
#include "tests/support/temp_dir.h"
#include "tui/text.h"

namespace penlark::cli {
namespace {

class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Colour off keeps escape codes out of every expected string below.
    SetUseColor(false);
    SetThemeStyle("graphite");
    chat_ = std::make_unique<ChatTUI>(nullptr, "", std::make_shared<EventQueue>(kEventQueueCapacity), 80);
    // The size message sets the width of 80 columns before any view is rendered.
    chat_->Update(tui::WindowSizeMsg{80, 24});
  }
  // An empty transcript gives "", so the find checks below fail cleanly rather than calling back()
  // on an empty vector.
  std::string lastEntry() const { return chat_->Transcript().empty() ? "" : chat_->Transcript().back(); }
  std::unique_ptr<ChatTUI> chat_;
};

TEST_F(ViewsTest, ModelListTagsTheActiveReference) {
  const std::vector<std::string> refs = {"alpha/small", "beta/large"};
  struct Case {
    int Width;
    std::vector<std::string> Want;
  };
  // Width 0 renders the same as 80. At 18 each line is cut to 18 columns with an ellipsis: "models
  // (/model <p" is 17 columns plus "…". In "  beta/la…  active" the reference is clipped (2+8
  // columns) and the 8-column active tag is kept.
  const Case cases[] = {
      {80,
       {"models (/model <provider/model> to switch)", "  alpha/small", "  beta/large  active",
        "  switch with /model <provider/model>"}},
      {0,
       {"models (/model <provider/model> to switch)", "  alpha/small", "  beta/large  active",
        "  switch with /model <provider/model>"}},
      {18, {"models (/model <p…", "  alpha/small", "  beta/la…  active", "  switch with /mo…"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tui::SplitLines(RenderModels(c.Width, refs, "beta/large")), c.Want) << c.Width;
  }
  // With no references, the header and the switch hint are still drawn, and "x" marks nothing.
  EXPECT_EQ(tui::SplitLines(RenderModels(80, {}, "x")),
            (std::vector<std::string>{"models (/model <provider/model> to switch)",
                                      "  switch with /model <provider/model>"}));
}

TEST_F(ViewsTest, ModelSwitchRefusals) {
  // Counts calls to the builder, so the test can show that refusals and issuing the command never
  // build a controller.
  std::atomic<int> builds{0};
  auto build = [&](const std::string&, const std::vector<provider::Message>&,
                   const std::string&) -> base::Result<std::shared_ptr<control::Controller>> {
    ++builds;
    return std::shared_ptr<control::Controller>();
  };
  chat_->ModelRef = "alpha/small";

  // BuildController is not set yet, so the switch is refused.
  EXPECT_FALSE(RunModelSubcommand(*chat_, "/model beta/large"));
  EXPECT_NE(lastEntry().find("model switching is unavailable in this session"), std::string::npos)
      << lastEntry();

  chat_->BuildController = build;
  // A running turn refuses the switch and does not leave it pending.
  chat_->State = TuiState::Running;
  EXPECT_FALSE(RunModelSubcommand(*chat_, "/model beta/large"));
  EXPECT_NE(lastEntry().find("finish or cancel the current turn before switching models"), std::string::npos);
  EXPECT_FALSE(chat_->ModelSwitchPending);
  chat_->State = TuiState::Idle;

  // Asking for the reference already in ModelRef is refused as well.
  EXPECT_FALSE(RunModelSubcommand(*chat_, "/model alpha/small"));
  EXPECT_NE(lastEntry().find("already on alpha/small"), std::string::npos) << lastEntry();
  EXPECT_EQ(builds.load(), 0);

  // A switch marks the chat_ pending and rebuilds only when its command runs.
  tui::Cmd cmd = RunModelSubcommand(*chat_, "/model   beta/large  ");
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(chat_->ModelSwitchPending);
  EXPECT_NE(lastEntry().find("beta/large"), std::string::npos) << lastEntry();
  EXPECT_EQ(builds.load(), 0);
  // Running the command's function is what calls the builder, once, and it yields a ModelSwitchMsg
  // for the new reference.
  const tui::Msg msg = cmd.node()->Func(base::Context::Background());
  EXPECT_EQ(builds.load(), 1);
  const auto* sw = msg.As<ModelSwitchMsg>();
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->Ref, "beta/large");
}

class ModelRowsTest : public config::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Three providers: alpha lists two models and beta names one. Gamma's key variable is unset
    // below, so only alpha and beta have keys.
    write(config::UserConfigPath(), R"([[providers]]
name = "alpha"
kind = "openai"
base_url = "http://127.0.0.1:1/v1/"
models = ["small", "large"]
api_key_env = "ROWS_ALPHA_KEY"

[[providers]]
name = "beta"
kind = "openai"
base_url = "http://127.0.0.1:1/v1/"
model = "one"
api_key_env = "ROWS_BETA_KEY"

[[providers]]
name = "gamma"
kind = "openai"
base_url = "http://127.0.0.1:1/v1/"
model = "nokey"
api_key_env = "ROWS_GAMMA_KEY"
)");
    base::env::Setenv("ROWS_ALPHA_KEY", "a");
    base::env::Setenv("ROWS_BETA_KEY", "b");
    base::env::Unsetenv("ROWS_GAMMA_KEY");
  }
  // Gamma's variable is already unset in SetUp, so only the two that were set need clearing.
  void TearDown() override {
    base::env::Unsetenv("ROWS_ALPHA_KEY");
    base::env::Unsetenv("ROWS_BETA_KEY");
    TempHomeTest::TearDown();
  }
};

TEST_F(ModelRowsTest, ReferencesWithAKeyCompleteTheArgument) {
  // References follow the config order, with each of a provider's models expanded as
  // provider/model.
  EXPECT_EQ(ModelRefs(false), (std::vector<std::string>{"alpha/small", "alpha/large", "beta/one"}));
  struct Case {
    std::string V;
    bool Handled;
    size_t Start;
    std::vector<std::string> Labels;
  };
  // Start 7 is the offset just past "/model ". Matching ignores case ("BETA"). With a second word,
  // Start is its offset: "/model alpha/small " is 7+11+1 = 19. "/model" without a space and other
  // commands are not handled.
  const Case cases[] = {
      {"/model ", true, 7, {"alpha/small", "alpha/large", "beta/one"}},
      {"/model al", true, 7, {"alpha/small", "alpha/large"}},
      {"/model BETA", true, 7, {"beta/one"}},
      {"/model beta/one", true, 7, {}},  // typed out in full
      {"/model gamma", true, 7, {}},     // its key variable is not set
      {"/model alpha/small x", true, 19, {}},
      {"/model", false, 0, {}},
      {"/models ", false, 0, {}},
      {"/theme ", false, 0, {}},
  };
  for (const auto& c : cases) {
    const CompletionResult r = ModelArgItems(c.V, "alpha/large", false);
    EXPECT_EQ(r.Handled, c.Handled) << c.V;
    if (!c.Handled) continue;
    EXPECT_EQ(r.Start, c.Start) << c.V;
    std::vector<std::string> labels;
    for (const auto& it : r.Items) labels.push_back(it.Label);
    EXPECT_EQ(labels, c.Labels) << c.V;
  }
  // Only the reference given as current (alpha/large) gets the hint "current". Insert is the full
  // reference.
  const CompletionResult r = ModelArgItems("/model alpha", "alpha/large", false);
  ASSERT_EQ(r.Items.size(), 2u);
  EXPECT_EQ(r.Items[0].Insert, "alpha/small");
  EXPECT_EQ(r.Items[0].Hint, "");
  EXPECT_EQ(r.Items[1].Hint, "current");
}

class MemoryViewTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    SetUseColor(false);
  }
};

TEST_F(MemoryViewTest, DocumentsWithoutSavedMemories) {
  memory::Set set;
  set.Docs = {{.Path = "/p/penlark.md", .Scope = "project", .Body = "x"},
              {.Path = "/home/u/.penlark/AGENTS.md", .Scope = "user", .Body = "y"}};
  // Without a store index there is no saved-memories section: only the docs, each with its scope,
  // and the edit hint.
  EXPECT_EQ(
      tui::SplitLines(RenderMemory(80, set)),
      (std::vector<std::string>{"memory loaded", "  docs", "  (project)  /p/penlark.md",
                                "  (user)  /home/u/.penlark/AGENTS.md", "",
                                "  edit doc files or use “/remember <note>”; doc edits apply next session"}));
}

TEST_F(MemoryViewTest, SavedMemories) {
  memory::Set set;
  // The store directory lies inside the temporary directory, and the last line of the panel shows
  // it.
  set.Store.Dir = dir_ + "/memory";
  ASSERT_TRUE(set.Store.Save({.Name = "plain", .Type = "project", .Body = "b"}));
  ASSERT_TRUE(set.Store.Save(
      {.Name = "titled", .Title = "The title", .Description = "d", .Type = "project", .Body = "b"}));
  ASSERT_TRUE(set.Store.Save(
      {.Name = "described", .Description = "only a description\x1b[2J", .Type = "project", .Body = "b"}));
  // The panel reads Index, so it is taken again after the saves.
  set.Index = set.Store.Index();
  const auto lines = tui::SplitLines(RenderMemory(80, set));
  ASSERT_GE(lines.size(), 7u) << RenderMemory(80, set);
  EXPECT_EQ(lines[0], "memory loaded");
  EXPECT_EQ(lines[1], "  saved memories (delete with “/forget <name>”)");
  // Rows come in name order: described, plain, titled. The check matches a prefix, and the next
  // line requires that the escape byte from the description is gone.
  EXPECT_EQ(lines[2].find("  described  only a description"), 0u) << lines[2];
  EXPECT_EQ(lines[2].find('\x1b'), std::string::npos);
  EXPECT_EQ(lines[3], "  plain");
  // A title is shown in place of the description "d".
  EXPECT_EQ(lines[4], "  titled  The title");
  EXPECT_EQ(lines[5], "  stored under " + set.Store.Dir);
  EXPECT_EQ(lines[6], "");
  // Narrow: every line fits.
  for (const auto& l : tui::SplitLines(RenderMemory(30, set))) EXPECT_LE(VisibleWidth(l), 30) << l;
}

TEST_F(ViewsTest, MemoryAndForgetWithoutASession) {
  ShowMemory(*chat_);
  EXPECT_NE(lastEntry().find("memory: none"), std::string::npos) << lastEntry();
  // A name of only spaces gets the usage message.
  ForgetMemory(*chat_, "   ");
  EXPECT_NE(lastEntry().find("usage: /forget <name>"), std::string::npos) << lastEntry();
}

class ThemeTest : public config::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetUseColor(false);
    SetThemeStyle("graphite");
    chat_ = std::make_unique<ChatTUI>(nullptr, "", std::make_shared<EventQueue>(kEventQueueCapacity), 80);
    chat_->Update(tui::WindowSizeMsg{80, 24});
  }
  void TearDown() override {
    // The theme style is global to the process, so graphite is restored for the tests that follow.
    SetThemeStyle("graphite");
    TempHomeTest::TearDown();
  }
  std::unique_ptr<ChatTUI> chat_;
};

TEST_F(ThemeTest, ModeWordIsSavedWithTheCurrentStyle) {
  const std::string style = CurrentTheme().Style;
  // The mode word is matched ignoring case. It changes the theme name and keeps the current style,
  // which the confirmation reports as "dark / <style>".
  RunThemeSubcommand(*chat_, "/theme Dark");
  EXPECT_EQ(CurrentTheme().Name, "dark");
  EXPECT_NE(chat_->Transcript().back().find("theme switched to dark / " + style), std::string::npos)
      << chat_->Transcript().back();
  const std::string path = config::UserConfigPath();
  ASSERT_FALSE(path.empty());
  // Reloading the user config shows that both the mode and the kept style were written.
  auto saved = config::TryLoadForEdit(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Ui.Theme, "dark");
  EXPECT_EQ(saved->Ui.ThemeStyle, style);
}

TEST_F(ThemeTest, UnknownWordChangesNothing) {
  const Palette before = CurrentTheme();
  RunThemeSubcommand(*chat_, "/theme no-such-style");
  EXPECT_NE(chat_->Transcript().back().find("unknown theme \"no-such-style\""), std::string::npos)
      << chat_->Transcript().back();
  EXPECT_EQ(CurrentTheme().Name, before.Name);
  EXPECT_EQ(CurrentTheme().Style, before.Style);
  // An unknown word leaves the theme unchanged and writes no config file.
  EXPECT_FALSE(std::filesystem::exists(config::UserConfigPath()));
}

}  // namespace
}  // namespace penlark::cli
