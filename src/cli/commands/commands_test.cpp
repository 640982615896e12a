/*
 * Tests drive RunSlashCommand directly, or send Enter through the chat's Update, and then inspect
 * the transcript, the returned Cmd and the chat's fields. A chat built without a Controller covers
 * the notices, usage and unavailable paths. withController gives the chat a Controller whose
 * Runner records each turn's text. Fallback order and queued input are then checked by waiting for
 * those texts. Colour is switched off, so the transcript compares as plain strings.
 */
#include "cli/commands/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/interfaces.h"
#include "base/strings.h"
#include "cli/render/theme.h"
#include "control/control.h"
#include "i18n/i18n.h"

namespace penlark::cli {
namespace {

// A runner that records the text of each turn.
class RecordingRunner : public agent::Runner {
 public:
  // Run can be called from another thread, so the text is stored under the lock and waiters are
  // woken.
  base::Status Run(const base::Context&, const std::string& text) override {
    std::lock_guard lk(mu_);
    texts_.push_back(text);
    cv_.notify_all();
    return base::Ok();
  }
  // The texts once n have arrived, waiting at most a few seconds.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    // The ten-second bound keeps a missing turn from hanging the suite. On timeout fewer texts
    // come back, and the caller's size assertion fails.
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return texts_.size() >= n; });
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

// A quit is a Message-kind Cmd carrying QuitMsg; an empty Cmd is not a quit.
bool isQuit(const tui::Cmd& c) {
  return c && c.node()->Kind == tui::Cmd::CmdKind::Message && c.node()->Msg.Is<tui::QuitMsg>();
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUseColor(false);
    RegisterCommands();
    queue_ = std::make_shared<EventQueue>(kEventQueueCapacity);
    // The chat starts without a Controller, so handlers that need one take their no-session paths.
    chat_ = std::make_unique<ChatTUI>(nullptr, "", queue_, 80);
    chat_->Update(tui::WindowSizeMsg{80, 24});
  }

  // Gives the chat a Controller whose turns are recorded, with one custom command and two skills.
  void withController() {
    runner_ = std::make_shared<RecordingRunner>();
    control::Options o;
    o.Runner = runner_;
    command::Command review;
    review.Name = "review";
    review.Body = "custom review of $ARGUMENTS";
    o.Commands = {review};
    skill::Skill same, lint;
    // A skill named like the custom command lets FallbackOrder check which of the two wins.
    same.Name = "review";
    same.Body = "skill review";
    lint.Name = "lint";
    lint.Body = "skill lint";
    o.Skills = {same, lint};
    chat_->Ctrl = control::New(o);
  }

  // An empty transcript yields "" instead of indexing an empty vector.
  std::string last() const { return chat_->Transcript().empty() ? "" : chat_->Transcript().back(); }
  size_t size() const { return chat_->Transcript().size(); }

  // Enter is sent through Update, the same path a typed line takes, so queueing rules apply.
  tui::Cmd enter(const std::string& text) {
    chat_->Input.SetValue(text);
    tui::KeyMsg k;
    k.Type = tui::KeyType::Enter;
    return chat_->Update(k);
  }

  std::shared_ptr<EventQueue> queue_;
  std::unique_ptr<ChatTUI> chat_;
  std::shared_ptr<RecordingRunner> runner_;
};

TEST(SlashCommandWord, Cases) {
  struct Case {
    std::string Line, Want;
  };
  const std::vector<Case> cases = {
      {"/help", "/help"},
      {"/help me please", "/help"},
      {"/HELP", "/HELP"},
      {"/mcp\tlist", "/mcp\tlist"},  // only a space cuts the word
      {"/compact  focus", "/compact"},
      {"/mcp__docs__outline a b", "/mcp__docs__outline"},
  };
  for (const auto& c : cases) EXPECT_EQ(SlashCommandWord(c.Line), c.Want) << c.Line;
}

// Which lines are echoed, what the chat shows afterwards, and which command comes back.
TEST_F(CommandsTest, EchoAndReturnPerWord) {
  struct Case {
    std::string Line;
    bool Echo;
    std::string LastLine;  // the text the last entry holds, trimmed and unwrapped; empty: not checked
    bool Quit;
  };
  const std::vector<Case> cases = {
      {"/exit", false, "", true},
      {"/quit", false, "", true},
      {"/todo", true, "· task list dismissed", false},
      {"/remember", false, "· nothing to remember", false},
      {"/remember   ", false, "· nothing to remember", false},
      {"/switch", true, "· usage: /switch <branch id|name>", false},
      {"/switch   ", true, "· usage: /switch <branch id|name>", false},
      {"/branch 0", true, "· usage: /branch [turn] [name]", false},
      {"/branch -3", true, "· usage: /branch [turn] [name]", false},
      {"/mcp add", true, "· mcp add: missing server name", false},
      {"/mcp add --http http://x", true,
       "· mcp add: first argument must be the server name, got \"--http\"", false},
      {"/mcp add docs --http=", true, "· mcp add: need a command (stdio) or a --http/--sse URL", false},
      {"/mcp show", true, "· usage: /mcp show <name>", false},
      {"/mcp tools", true, "· usage: /mcp tools <name>", false},
      {"/mcp connect", true, "· usage: /mcp connect <name>", false},
      {"/mcp remove", true, "· usage: /mcp remove <name>", false},
      {"/mcp rm", true, "· usage: /mcp remove <name>", false},
      {"/mcp LIST", true,
       "· unknown /mcp subcommand LIST — try: /mcp, /mcp list, /mcp show, /mcp add, /mcp connect, /mcp remove",
       false},
      {"/help", true, "", false},
      {"/verbose", false, "· verbose on — thinking text will be shown", false},
      {"/output-style", true, "", false},
      {"/paste-image", false, "", false},
      {"/hooks", true, "", false},
      {"/hooks bogus", true, "· unknown /hooks subcommand bogus — try: /hooks, /hooks trust", false},
      {"/HELP", false, "· unknown command: /HELP", false},
      {"/mcp\tlist", false, "· unknown command: /mcp    list", false},  // the tab laid out as blanks
  };
  for (const auto& c : cases) {
    chat_->TodoArgs = "{\"todos\":[]}";
    const size_t before = size();
    const tui::Cmd cmd = RunSlashCommand(*chat_, c.Line);
    EXPECT_EQ(isQuit(cmd), c.Quit) << c.Line;
    // An echo counts only if the first new entry equals "  › " plus the trimmed line.
    const bool echoed = size() > before && chat_->Transcript()[before] ==
                                               "  › " + std::string(base::strings::TrimSpace(c.Line));
    EXPECT_EQ(echoed, c.Echo) << c.Line;
    if (!c.LastLine.empty()) {
      // A notice wider than the transcript continues on lines under its indent.
      std::string text(base::strings::TrimSpace(last()));
      // Each wrapped continuation (a newline and four spaces) is replaced by one space, giving
      // back the unwrapped notice.
      for (size_t at; (at = text.find("\n    ")) != std::string::npos;) text.replace(at, 5, " ");
      EXPECT_EQ(text, c.LastLine) << c.Line;
    }
  }
  RunSlashCommand(*chat_, "/todo");
  EXPECT_TRUE(chat_->TodoArgs.empty());
}

// A word that is not registered goes to a custom command, then a skill, then the notice; the
// rendered prompt is sent and the line as typed is shown.
TEST_F(CommandsTest, FallbackOrder) {
  withController();
  struct Case {
    std::string Line, Sent;  // Sent empty: no turn, the unknown-command notice
  };
  const std::vector<Case> cases = {
      {"/review src/a.cpp", "custom review of src/a.cpp"},  // the custom command wins over the skill
      {"/lint", "skill lint"},
      {"/nope x", ""},
  };
  // Only cases that send a turn are counted, because WaitFor waits for a running total.
  size_t turns = 0;
  for (const auto& c : cases) {
    RunSlashCommand(*chat_, c.Line);
    if (c.Sent.empty()) {
      EXPECT_EQ(base::strings::TrimSpace(last()), "· unknown command: /nope") << c.Line;
      continue;
    }
    ++turns;
    auto texts = runner_->WaitFor(turns);
    ASSERT_EQ(texts.size(), turns) << c.Line;
    // The check is a substring match on the text the runner recorded.
    EXPECT_NE(texts.back().find(c.Sent), std::string::npos) << texts.back();
    // SubmittedInputs holds the line as typed, not the rendered prompt.
    EXPECT_EQ(chat_->SubmittedInputs.back(), c.Line);
    // Wait for the Controller to finish the turn before the next line.
    for (int i = 0; i < 1000 && chat_->Ctrl->Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    chat_->State = TuiState::Idle;
  }
}

// Text submitted while /compact runs waits and is sent once the compaction reports.
TEST_F(CommandsTest, TextTypedDuringCompactionIsSentAfterIt) {
  withController();
  // Only the returned command and the Compacting flag are checked here; the compaction itself
  // never runs.
  const tui::Cmd cmd = RunSlashCommand(*chat_, "/compact  keep the API notes ");
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(chat_->Compacting);
  // Both lines queue in PendingInterject while Compacting is set, instead of starting turns.
  enter("first");
  enter("second");
  EXPECT_EQ(chat_->PendingInterject, (std::vector<std::string>{"first", "second"}));
  // Delivering the message clears Compacting and sends only the first queued line as a turn; the
  // second stays queued.
  chat_->Update(CompactDoneMsg{});
  EXPECT_FALSE(chat_->Compacting);
  auto texts = runner_->WaitFor(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("first"), std::string::npos);
  EXPECT_EQ(chat_->PendingInterject, (std::vector<std::string>{"second"}));
}

TEST_F(CommandsTest, MCPPromptWordIsResolvedInTheBackground) {
  const size_t before = size();
  const tui::Cmd cmd = RunSlashCommand(*chat_, "/mcp__docs__outline intro");
  // "/mcp__" words skip the echo, so the transcript does not grow.
  EXPECT_EQ(size(), before);  // not echoed
  ASSERT_TRUE(cmd);
  ASSERT_EQ(cmd.node()->Kind, tui::Cmd::CmdKind::Func);
  // The command's function is called directly, as the scheduler would call it.
  const tui::Msg m = cmd.node()->Func(base::Context::Background());
  const auto* pr = m.As<PromptResolvedMsg>();
  ASSERT_NE(pr, nullptr);
  EXPECT_EQ(pr->Display, "/mcp__docs__outline intro");
  ASSERT_TRUE(pr->Err.has_value());
  // The chat has no Controller, so the lookup reports the unknown-command error with the slash
  // restored.
  EXPECT_EQ(pr->Err->Message(), "unknown command: /mcp__docs__outline");
}

// "/mcp" alone, list, show and tools reach what the panels library registered under its phrases,
// with the server name; until then they say the view is unavailable.
TEST_F(CommandsTest, MCPViewFormsGoToThePanelsPhrases) {
  // Before any phrase is registered, the list form shows the unavailable notice.
  RunSlashCommand(*chat_, "/mcp list");
  EXPECT_EQ(base::strings::TrimSpace(last()), "· " + std::string(i18n::Active().SlashUnavailable));
  auto calls = std::make_shared<std::vector<std::string>>();
  for (std::string_view phrase : {kMCPOpenPhrase, kMCPListPhrase, kMCPShowPhrase, kMCPToolsPhrase}) {
    // Each handler records the phrase it was registered under and the name it received.
    RegisterSlash(std::string(phrase), [calls, phrase](ChatTUI&, std::string_view name) -> tui::Cmd {
      calls->push_back(std::string(phrase) + "|" + std::string(name));
      return {};
    });
  }
  // In "/mcp show docs extra" the extra word is ignored. The final bare "/mcp show" triggers no
  // call and ends with the usage notice.
  for (const char* line : {"/mcp", "/mcp list", "/mcp ls", "/mcp show docs extra", "/mcp tools 'my server'",
                           "/mcp show"}) {
    RunSlashCommand(*chat_, line);
  }
  // The bare "/mcp" reaches the open phrase with an empty name, and "ls" reaches the list phrase.
  EXPECT_EQ(*calls, (std::vector<std::string>{"/mcp open|", "/mcp list|", "/mcp list|", "/mcp show|docs",
                                              "/mcp tools|my server"}));
  EXPECT_EQ(base::strings::TrimSpace(last()), "· usage: /mcp show <name>");
}

// An open question set, its chooser in typing mode with an answer half typed.
Chooser typingChooser(ChatTUI& chat) {
  event::Ask ask{.ID = "q1", .Questions = {{.ID = "a", .Header = "h", .Prompt = "which?", .Options = {{"one", ""}}}}};
  Chooser c = Chooser::For(ask);
  // Typing mode with text in the input lets the tests check that the panel and the half-typed
  // answer are both cleared.
  c.Typing = true;
  chat.Input.SetValue("half an answer");
  return c;
}

TEST_F(CommandsTest, ReplayDropsPanelsAndAppendsBelow) {
  chat_->TodoArgs = "{\"todos\":[{\"content\":\"x\"}]}";
  chat_->PendingApproval = event::Approval{};
  chat_->AskChooser = typingChooser(*chat_);
  chat_->BubblePending = true;
  const size_t before = size();
  ReplayActiveBranch(*chat_, "switched branch");
  EXPECT_TRUE(chat_->TodoArgs.empty());
  EXPECT_FALSE(chat_->PendingApproval.has_value());
  EXPECT_FALSE(chat_->AskChooser.has_value());
  EXPECT_EQ(chat_->Input.Value(), "");
  EXPECT_FALSE(chat_->BubblePending);
  ASSERT_GT(size(), before + 2);
  // The replay starts with a blank line, then the divider with the given label.
  EXPECT_EQ(chat_->Transcript()[before], "");
  EXPECT_EQ(chat_->Transcript()[before + 1], "  -- switched branch --");
}

TEST_F(CommandsTest, NewClosesTheQuestionPanel) {
  withController();
  chat_->AskChooser = typingChooser(*chat_);
  chat_->PendingApproval = event::Approval{};
  (void)RunSlashCommand(*chat_, "/new");
  // The Controller's NewSession succeeds here, so the done notice is the last entry.
  EXPECT_EQ(base::strings::TrimSpace(last()), "· " + std::string(i18n::Active().SlashNewDone));
  EXPECT_FALSE(chat_->AskChooser.has_value());
  EXPECT_FALSE(chat_->PendingApproval.has_value());
  EXPECT_EQ(chat_->Input.Value(), "");
}

TEST(RenderBranchTreeLine, Pieces) {
  // Colour is on so the expected escape pieces can be built, and off again at the end for the
  // tests after it.
  SetUseColor(true);
  const Palette& p = CurrentTheme();
  const auto faint = [&](std::string_view s) { return ThemeFg(p.Faint, s); };
  const auto accent = [&](std::string_view s) { return ThemeFg(p.Accent, s); };
  struct Case {
    std::string In, Want;
  };
  const std::vector<Case> cases = {
      {"branches:", accent("branches:")},
      {"no connector here", "no connector here"},
      {"├─ abc  only two", "├─ abc  only two"},
      {"├─ abc  main  3 turns  current",
       faint("├─ ") + faint("abc") + "  main  " + faint("3 turns") + "  " + accent("current")},
      {"│  └─ def  fix  1 turn", faint("│  └─ ") + faint("def") + "  fix  " + faint("1 turn")},
      {"└─ x  t  2 turns  other", faint("└─ ") + faint("x") + "  t  " + faint("2 turns") + "  other"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderBranchTreeLine(c.In), c.Want) << c.In;
  SetUseColor(false);
}

}  // namespace
}  // namespace penlark::cli
