/*
 * Tests /effort against a temporary home with a user configuration of three providers. The
 * fixture's controller builder records each reference it is asked to build instead of starting a
 * real session. The tests check several things: refusals and reports leave the user file and the
 * builder untouched, and successful changes store the normalized level and return a rebuild. They
 * also check that a trusted project's own provider list blocks the rebuild, and that the status
 * tag follows model switches.
 */
#include "cli/commands/effort.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/commands/commands.h"
#include "cli/render/theme.h"
#include "config/config.h"
#include "config/test_home.h"

namespace penlark::cli {
namespace {

// The expectations show "mine" with six levels, "deep" with three (default high) and "plain" with
// no configurable effort.
constexpr std::string_view kUserToml = R"(default_model = "mine"

[[providers]]
name = "mine"
kind = "anthropic"
base_url = "https://llm.user.example/v1"
model = "m1"
api_key_env = "PL_EFFORT_KEY"

[[providers]]
name = "deep"
kind = "openai"
base_url = "https://api.deepseek.com/v1"
model = "deepseek-chat"
api_key_env = "PL_EFFORT_KEY"

[[providers]]
name = "plain"
kind = "openai"
base_url = "https://llm.other.example/v1"
model = "p1"
api_key_env = "PL_EFFORT_KEY"
)";

// Redefines only "mine". It counts only once the session is trusted.
constexpr std::string_view kProjectToml = R"(
[[providers]]
name = "mine"
kind = "anthropic"
base_url = "https://llm.project.example/v1"
model = "m1"
api_key_env = "PL_EFFORT_KEY"
)";

class EffortTest : public config::testing::TempHomeTest {
 protected:
  // Colour is turned off so that notices compare as plain text.
  void SetUp() override {
    TempHomeTest::SetUp();
    SetUseColor(false);
    chat_ = std::make_unique<ChatTUI>(nullptr, "", nullptr, 80);
    chat_->BuildController = [this](const std::string& ref, const std::vector<provider::Message>&,
                                   const std::string&) -> base::Result<std::shared_ptr<control::Controller>> {
      // Each requested reference is recorded, so the tests can assert which rebuilds ran and in
      // what order.
      built_.push_back(ref);
      return control::New(control::Options{});
    };
    write(userFile(), std::string(kUserToml));
  }
  // The chat's session becomes one built in a trusted project.
  void trustedSession() {
    control::Options o;
    o.ProjectTrusted = true;
    chat_->Ctrl = control::New(std::move(o));
  }
  // Notices reach the transcript prefixed with "· ", which the expected strings include.
  std::string last() const { return std::string(base::strings::TrimSpace(chat_->Transcript().back())); }
  const config::ProviderEntry* saved(const std::string& name) {
    // The config is kept in cfg_ because the returned pointer points into it; it stays valid until
    // the next call.
    cfg_ = config::LoadForEdit(userFile());
    return cfg_.Provider(name);
  }

  std::unique_ptr<ChatTUI> chat_;
  std::vector<std::string> built_;
  config::Config cfg_;
};

// Each case must return no command and print the expected notice. The file must stay byte-for-byte
// unchanged and the builder must never be called.
TEST_F(EffortTest, ReportsAndRefusesWithoutWriting) {
  struct Case {
    std::string Model, Line, Want;
  };
  const std::vector<Case> cases = {
      {"mine", "/effort", "· effort for mine: auto (default: auto; options: auto|low|medium|high|xhigh|max)"},
      {"deep", "/effort", "· effort for deep: auto (default: high; options: auto|high|max)"},
      {"plain", "/effort high", "· effort is not configurable for plain"},
      {"mine", "/effort high max", "· usage: /effort auto|low|medium|high|xhigh|max"},
      {"deep", "/effort extreme", "· usage: /effort auto|high|max"},
      {"nothere", "/effort", "· effort: unknown model \"nothere\""},
  };
  // "deep extreme" expects the usage text: an unknown level is rejected by normalization with the
  // same wording.
  const std::string before = read(userFile());
  for (const auto& c : cases) {
    chat_->ModelRef = c.Model;
    EXPECT_FALSE(RunEffortCommand(*chat_, c.Line)) << c.Line;
    EXPECT_EQ(last(), c.Want) << c.Model << " " << c.Line;
  }
  EXPECT_EQ(read(userFile()), before);
  EXPECT_TRUE(built_.empty());
}

TEST_F(EffortTest, SavesAndRebuilds) {
  struct Case {
    std::string Model, Arg, Stored, Thinking;
  };
  // Levels outside an entry's list are moved up to an allowed one: for deep (auto|high|max),
  // "xhigh" is stored as "max" and "medium" as "high". "HIGH" is matched case-insensitively. For
  // mine it also sets thinking to "adaptive".
  const std::vector<Case> cases = {
      {"deep", "xhigh", "max", ""},
      {"deep", "medium", "high", ""},
      {"mine", "auto", "", ""},  // auto leaves thinking alone
      {"mine", "HIGH", "high", "adaptive"},
  };
  // Saving must keep the user file's permission bits.
  const unsigned mode_before = mode(userFile());
  for (const auto& c : cases) {
    chat_->ModelRef = c.Model;
    // Reset on each case, so each case shows that the flag is set again.
    chat_->ModelSwitchPending = false;
    const tui::Cmd cmd = RunEffortCommand(*chat_, "/effort " + c.Arg);
    ASSERT_TRUE(cmd) << c.Arg << ": " << last();
    EXPECT_TRUE(chat_->ModelSwitchPending);
    EXPECT_EQ(last(), "· effort for " + c.Model + " set to " + (c.Stored.empty() ? "auto" : c.Stored));
    const config::ProviderEntry* p = saved(c.Model);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Effort, c.Stored) << c.Arg;
    EXPECT_EQ(p->Thinking, c.Thinking) << c.Arg;
    // The rebuild is run directly with a background context, as the TUI would run it, and must
    // yield a ModelSwitchMsg without an error.
    const tui::Msg m = cmd.node()->Func(base::Context::Background());
    ASSERT_NE(m.As<ModelSwitchMsg>(), nullptr);
    EXPECT_FALSE(m.As<ModelSwitchMsg>()->Err.has_value());
  }
  // Bare model names reach the builder as full references, e.g. "deep" becomes
  // "deep/deepseek-chat".
  EXPECT_EQ(built_, (std::vector<std::string>{"deep/deepseek-chat", "deep/deepseek-chat", "mine/m1", "mine/m1"}));
  // The user's file keeps the mode it had.
  EXPECT_EQ(mode(userFile()), mode_before);
}

// A trusted project that defines its own provider list keeps the saved effort out of the session:
// the chat says so and does not rebuild. An untrusted project's list is not applied.
TEST_F(EffortTest, ProjectProviderListOverride) {
  write(projectFile(), std::string(kProjectToml));
  chat_->ModelRef = "mine";
  // The session is not yet trusted, so the project's list is ignored and the rebuild is returned.
  ASSERT_TRUE(RunEffortCommand(*chat_, "/effort max"));

  trustedSession();
  chat_->ModelSwitchPending = false;
  // Now trusted, the project's [[providers]] replace the user's, so no rebuild is returned and the
  // flag stays false. The save itself has still happened.
  EXPECT_FALSE(RunEffortCommand(*chat_, "/effort low"));
  EXPECT_FALSE(chat_->ModelSwitchPending);
  EXPECT_EQ(last(), "· effort: saved to " + userFile() + ", but penlark.toml" +
                        " defines [[providers]] and overrides it");
  EXPECT_EQ(saved("mine")->Effort, "low");
}

// The status line's effort tag follows a model switch; a failed switch leaves it.
TEST_F(EffortTest, TagFollowsTheModelSwitch) {
  RegisterCommands();
  chat_->ModelRef = "plain";
  RefreshEffortStatus(*chat_);
  EXPECT_EQ(chat_->EffortLevel, "");
  struct Case {
    std::string Ref;
    bool Fails;
    std::string Want;
  };
  // mine shows auto. A failed switch to plain keeps "auto", a successful one clears the tag, and
  // deep shows auto again.
  const Case cases[] = {{"mine", false, "auto"}, {"plain", true, "auto"}, {"plain", false, ""}, {"deep", false, "auto"}};
  for (const auto& c : cases) {
    ModelSwitchMsg m;
    m.Ref = c.Ref;
    m.Label = c.Ref;
    if (c.Fails) {
      m.Err = base::Error("build failed");
    } else {
      m.Ctrl = control::New(control::Options{});
    }
    chat_->Update(m);
    EXPECT_EQ(chat_->EffortLevel, c.Want) << c.Ref;
  }
}

TEST_F(EffortTest, UnparsableUserFileIsLeftAlone) {
  // A user file that does not parse must not be rewritten. The trusted project supplies
  // default_model and "mine", so the model still resolves and the refusal comes from the save.
  const std::string broken = "[[providers]\nname = \"mine\"\n";
  write(userFile(), broken);
  write(projectFile(), std::string("default_model = \"mine\"\n") + std::string(kProjectToml));
  trustedSession();
  chat_->ModelRef = "mine";
  EXPECT_FALSE(RunEffortCommand(*chat_, "/effort high"));
  EXPECT_EQ(read(userFile()), broken);
}

}  // namespace
}  // namespace penlark::cli
