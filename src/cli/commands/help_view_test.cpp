/*
 * Tests the help, hooks and output-style views against exact strings at several widths, with
 * colour off and English messages. It checks that every row fits its width, including for long and
 * wide (CJK) text, and that a language switch changes the built-in hints. It also checks that hook
 * commands are sanitized and that the /hooks subcommands are matched in any case. HooksTrustTest
 * builds on TempProjectTest to follow a project trusted after its session began: the view, the
 * notice, and /new rebuilding the session under that trust.
 */
#include "cli/commands/help_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/commands/temp_project_test.h"
#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "config/config.h"
#include "control/control.h"
#include "i18n/i18n.h"
#include "tui/text.h"

namespace penlark::cli {
namespace {

class HelpViewTest : public ::testing::Test {
 protected:
  // With colour off, the views are plain text that can be compared exactly. Setting English makes
  // the built-in hints match kBuiltinWide, and TearDown restores English after the zh test.
  void SetUp() override {
    SetUseColor(false);
    i18n::DetectLanguage("en");
  }
  void TearDown() override { i18n::DetectLanguage("en"); }
};

// A single custom command whose description is too long for 80 columns and fits only at 120.
std::vector<command::Command> customCommands() {
  command::Command c;
  c.Name = "review";
  c.Description = "review the staged changes and point out anything that looks risky";
  return {c};
}

// Ten skills: eight rows and the overflow line; the second runs as a sub-agent.
std::vector<skill::Skill> tenSkills() {
  std::vector<skill::Skill> out;
  for (int i = 0; i < 10; ++i) {
    skill::Skill s;
    s.Name = "skill" + std::to_string(i);
    s.Description = "does thing " + std::to_string(i);
    if (i == 1) s.RunAs = skill::RunAs::Subagent;
    out.push_back(s);
  }
  return out;
}

std::vector<plugin::Prompt> prompts() {
  plugin::Prompt p;
  p.Name = "mcp__docs__outline";
  p.Description = "outline a document";
  return {p};
}

// The view header and the built-in subhead, as drawn with colour off.
const std::string kHeader = "commands\n  built-in\n";

// From 80 columns up, the hint room is at least 80-18-3 = 59 cells, so every built-in hint fits
// whole.
const std::string kBuiltinWide =
    "  /compact           compact context\n"
    "  /new               fork a fresh session\n"
    "  /rewind            rewind to an earlier turn\n"
    "  /tree              show conversation branches\n"
    "  /branch            create a conversation branch\n"
    "  /switch            switch conversation branch\n"
    "  /todo              dismiss the task list\n"
    "  /model             switch model\n"
    "  /mcp               MCP servers\n"
    "  /skills            manage skills\n"
    "  /hooks             manage hooks\n"
    "  /rag               manage RAG knowledge base\n"
    "  /memory            show memory files\n"
    "  /output-style      list output styles\n"
    "  /language          switch CLI language\n"
    "  /auto-plan         configure automatic plan mode\n"
    "  /help              list commands\n";

// At 40 columns the hint room is 19 cells. "switch CLI language" (19) fits exactly, while "fork a
// fresh session" (20) is cut to 18 cells plus "…".
const std::string kBuiltin40 =
    "  /compact           compact context\n"
    "  /new               fork a fresh sessi…\n"
    "  /rewind            rewind to an earli…\n"
    "  /tree              show conversation …\n"
    "  /branch            create a conversat…\n"
    "  /switch            switch conversatio…\n"
    "  /todo              dismiss the task l…\n"
    "  /model             switch model\n"
    "  /mcp               MCP servers\n"
    "  /skills            manage skills\n"
    "  /hooks             manage hooks\n"
    "  /rag               manage RAG knowled…\n"
    "  /memory            show memory files\n"
    "  /output-style      list output styles\n"
    "  /language          switch CLI language\n"
    "  /auto-plan         configure automati…\n"
    "  /help              list commands\n";

// Eight of the ten skills, then the overflow line for the other two. Only the subagent row differs
// between widths, so the caller passes it in.
std::string skillsSection(std::string_view subagent_row) {
  return "  skills\n"
         "  /skill0            does thing 0\n" +
         std::string(subagent_row) +
         "  /skill2            does thing 2\n"
         "  /skill3            does thing 3\n"
         "  /skill4            does thing 4\n"
         "  /skill5            does thing 5\n"
         "  /skill6            does thing 6\n"
         "  /skill7            does thing 7\n"
         "  +2 more items\n";
}

const std::string kTail =
    "  MCP prompts\n"
    "  /mcp__docs__outline outline a document\n"
    "  type a command, or press Tab after / for completion";
// At 40 columns the hint is cut too: no row is wider than the width.
const std::string kTail40 =
    "  MCP prompts\n"
    "  /mcp__docs__outline outline a document\n"
    "  type a command, or press Tab after / …";

// At 80 the custom hint gets 59 cells: 58 characters plus "…". At 120 it fits whole, and width 0
// gives the same text as 80.
TEST_F(HelpViewTest, GoldensByWidth) {
  struct Case {
    int Width;
    std::string Want;
  };
  const Case cases[] = {
      {40, kHeader + kBuiltin40 + "  custom\n  /review            review the staged …\n" +
               skillsSection("  /skill1            subagent · does th…\n") + kTail40},
      {80,
       kHeader + kBuiltinWide +
           "  custom\n  /review            review the staged changes and point out anything that look…\n" +
           skillsSection("  /skill1            subagent · does thing 1\n") + kTail},
      {120, kHeader + kBuiltinWide +
                "  custom\n  /review            review the staged changes and point out anything that looks "
                "risky\n" +
                skillsSection("  /skill1            subagent · does thing 1\n") + kTail},
      // no width: laid out for 80 columns
      {0, kHeader + kBuiltinWide +
              "  custom\n  /review            review the staged changes and point out anything that look…\n" +
              skillsSection("  /skill1            subagent · does thing 1\n") + kTail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderHelp(c.Width, customCommands(), tenSkills(), prompts()), c.Want) << c.Width;
  }
}

// With no custom commands, skills or prompts, only the built-in section and the hint remain.
TEST_F(HelpViewTest, EmptySectionsAreLeftOut) {
  EXPECT_EQ(RenderHelp(80, {}, {}, {}),
            kHeader + kBuiltinWide + "  type a command, or press Tab after / for completion");
}

// No row is wider than the width: a name longer than its column, a wide (CJK) description, even
// a width narrower than the name column are cut at the edge with "…", by display width.
TEST_F(HelpViewTest, EveryRowIsCutToTheWidth) {
  skill::Skill long_name;
  // This name is wider than the 18-cell column, so the description starts after it and its room
  // shrinks to a few cells.
  long_name.Name = "continuity-check-against-the-outline-and-every-earlier-chapter-of-the-book";
  long_name.Description = "finds contradictions";
  skill::Skill cjk;
  cjk.Name = "人物小传";
  // Each of these characters takes two cells. At 60 columns the 39 cells left after the 8-cell
  // name padded to 18 hold 19 characters plus the one-cell "…".
  cjk.Description = "为每个主要人物写一段小传，包括年龄、职业、动机、秘密以及他们与主角之间的关系和冲突";
  const std::string skills_60 =
      "  skills\n"
      "  /continuity-check-against-the-outline-and-every-earlier-c…\n"
      "  /人物小传          为每个主要人物写一段小传，包括年龄、职…\n";
  const std::string skills_80 =
      "  skills\n"
      "  /continuity-check-against-the-outline-and-every-earlier-chapter-of-the-book f…\n"
      "  /人物小传          为每个主要人物写一段小传，包括年龄、职业、动机、秘密以及他…\n";
  EXPECT_EQ(RenderHelp(60, {}, {long_name, cjk}, {}),
            kHeader + kBuiltinWide + skills_60 + "  type a command, or press Tab after / for completion");
  EXPECT_EQ(RenderHelp(80, {}, {long_name, cjk}, {}),
            kHeader + kBuiltinWide + skills_80 + "  type a command, or press Tab after / for completion");
  // Width 5 is narrower than the 18-cell name column alone, so every row there is cut by
  // ViewProtectLines.
  for (int w : {5, 30, 60, 80}) {
    for (const std::string& line :
         tui::SplitLines(RenderHelp(w, customCommands(), {long_name, cjk}, prompts()))) {
      EXPECT_LE(VisibleWidth(line), w) << w << ": " << line;
    }
  }
}

TEST_F(HelpViewTest, DescriptionsFollowTheLanguage) {
  // The built-in hints switch to Chinese, while the section titles and the final hint keep their
  // English text.
  i18n::DetectLanguage("zh");
  const std::string zh = RenderHelp(80, customCommands(), {}, {});
  EXPECT_TRUE(zh.starts_with("commands\n  built-in\n  /compact           压缩上下文\n")) << zh;
  EXPECT_NE(zh.find("  /new               开始新会话\n"), std::string::npos) << zh;
  EXPECT_NE(zh.find("\n  custom\n"), std::string::npos);
  EXPECT_TRUE(zh.ends_with("\n  type a command, or press Tab after / for completion"));
  // A wide description is cut by display cells, not bytes.
  for (const std::string& line : tui::SplitLines(RenderHelp(30, {}, {}, {}))) {
    if (line.starts_with("  /")) {
      EXPECT_LE(VisibleWidth(line), 30) << line;
    }
  }
}

// Three hooks: one tool event with no matcher (shown as "*"), one with a matcher wider than its
// 8-cell column, and one non-tool event.
std::vector<hook::ResolvedHook> threeHooks() {
  std::vector<hook::ResolvedHook> hooks(3);
  hooks[0].Event = "PreToolUse";
  hooks[0].Scope = "project";
  hooks[0].Command = "./check.sh --strict --with-a-long-option-list";
  hooks[1].Event = "PostToolUse";
  hooks[1].Scope = "global";
  hooks[1].Match = "write_file";
  hooks[1].Command = "fmt";
  hooks[2].Event = "Stop";
  hooks[2].Scope = "global";
  hooks[2].Match = "ignored";  // only the tool events have a matcher
  hooks[2].Command = "notify-send done";
  return hooks;
}

TEST_F(HelpViewTest, HooksGoldensByWidth) {
  struct Case {
    int Width;
    std::string Want;
  };
  const Case cases[] = {
      {40,
       "hooks (3 active)\n"
       "  PreToolUse       project  *        ./…\n"
       "  PostToolUse      global   write_file …\n"
       "  Stop             global   -        no…\n"
       "\n"
       "  project hooks are not trusted; run /h…"},
      {80,
       "hooks (3 active)\n"
       "  PreToolUse       project  *        ./check.sh --strict --with-a-long-option-l…\n"
       "  PostToolUse      global   write_file fmt\n"
       "  Stop             global   -        notify-send done\n"
       "\n"
       "  project hooks are not trusted; run /hooks trust to enable shell-command hooks"},
      {120,
       "hooks (3 active)\n"
       "  PreToolUse       project  *        ./check.sh --strict --with-a-long-option-list\n"
       "  PostToolUse      global   write_file fmt\n"
       "  Stop             global   -        notify-send done\n"
       "\n"
       "  project hooks are not trusted; run /hooks trust to enable shell-command hooks"},
  };
  // An untrusted session whose project defines hooks, so each case ends with the request to run
  // /hooks trust.
  for (const auto& c : cases) EXPECT_EQ(RenderHooks(c.Width, threeHooks(), false, true), c.Want) << c.Width;
}

TEST_F(HelpViewTest, HooksTrustHints) {
  struct Case {
    bool Trusted, Defines;
    std::string Hint;
  };
  const Case cases[] = {
      {false, true, "project hooks are not trusted; run /hooks trust to enable shell-command hooks"},
      {true, true,
       "project trusted · config: project .penlark/settings.json + global ~/.penlark/settings.json"},
      {true, false,
       "project trusted · config: project .penlark/settings.json + global ~/.penlark/settings.json"},
      {false, false,
       "project not trusted · config: project .penlark/settings.json + global ~/.penlark/settings.json"},
  };
  for (const auto& c : cases) {
    // trusted_since is left at its default of false here, so only the other three hints are
    // reached. An empty list still shows the count line and the blank line.
    EXPECT_EQ(RenderHooks(120, {}, c.Trusted, c.Defines), "hooks (0 active)\n\n  " + c.Hint);
  }
  // Hook commands come from settings files: made safe before they reach the terminal.
  std::vector<hook::ResolvedHook> odd(1);
  odd[0].Event = "Stop";
  odd[0].Scope = "global";
  odd[0].Command = "echo \x1b[31mred";
  // The escape byte reaches the view in caret form.
  EXPECT_NE(RenderHooks(80, odd, true, false).find("echo ^[[31mred"), std::string::npos);
}

TEST_F(HelpViewTest, OutputStylesByWidth) {
  std::vector<outputstyle::OutputStyle> styles(2);
  styles[0].Name = "Concise";
  styles[0].Description = "short answers";
  styles[0].Builtin = true;
  styles[1].Name = "teacher";
  styles[1].Description = "explains each step at length with examples and exercises";
  struct Case {
    int Width;
    std::string Want;
  };
  const Case cases[] = {
      {40,
       "output styles\n"
       "  Concise          (builtin)  s…  active\n"
       "  teacher          (custom)  explains e…\n"
       "  set agent.output_style in penlark.tom…"},
      {80,
       "output styles\n"
       "  Concise          (builtin)  short answers  active\n"
       "  teacher          (custom)  explains each step at length with examples and exe…\n"
       "  set agent.output_style in penlark.toml to apply one (takes effect next sessio…"},
      {120,
       "output styles\n"
       "  Concise          (builtin)  short answers  active\n"
       "  teacher          (custom)  explains each step at length with examples and exercises\n"
       "  set agent.output_style in penlark.toml to apply one (takes effect next session)"},
  };
  // The active name matches without regard to letter case.
  for (const auto& c : cases) EXPECT_EQ(RenderOutputStyles(c.Width, styles, "concise"), c.Want) << c.Width;
  // An empty active name matches no style, so no row is tagged.
  EXPECT_EQ(RenderOutputStyles(120, styles, "").find("active"), std::string::npos);
}

// The words through the dispatcher: echoed or not, and what they leave in the transcript.
TEST_F(HelpViewTest, Dispatch) {
  // Fills the command table that RunSlashCommand dispatches through.
  RegisterCommands();
  ChatTUI chat(nullptr, "", nullptr, 80);
  // Sends the chat a terminal size before any command runs.
  chat.Update(tui::WindowSizeMsg{80, 24});
  const size_t before = chat.Transcript().size();
  (void)RunSlashCommand(chat, "/help me please");
  // /help adds the echo of the typed line and the view. The extra words after /help do not change
  // the view.
  ASSERT_EQ(chat.Transcript().size(), before + 2);
  EXPECT_EQ(chat.Transcript()[before], "  › /help me please");
  EXPECT_TRUE(chat.Transcript().back().starts_with(kHeader + kBuiltinWide));

  (void)RunSlashCommand(chat, "/output-styles");
  // Both spellings are checked to reach the output-style list.
  EXPECT_TRUE(chat.Transcript().back().starts_with("output styles\n")) << chat.Transcript().back();
  (void)RunSlashCommand(chat, "/output-style");
  EXPECT_TRUE(chat.Transcript().back().starts_with("output styles\n"));

  const size_t at = chat.Transcript().size();
  (void)RunSlashCommand(chat, "/verbose");
  EXPECT_TRUE(chat.ShowReasoning);
  (void)RunSlashCommand(chat, "/verbose");
  EXPECT_FALSE(chat.ShowReasoning);
  // /verbose writes only its notice, without an echo line.
  ASSERT_EQ(chat.Transcript().size(), at + 2);  // no echo lines
  EXPECT_EQ(chat.Transcript()[at], "  · verbose on — thinking text will be shown");
  EXPECT_EQ(chat.Transcript()[at + 1], "  · verbose off — thinking text will stay collapsed");

  // The /hooks sub-command is matched in any case; an unknown one is quoted as typed.
  for (const char* line : {"/hooks LIST", "/hooks Ls"}) {
    (void)RunSlashCommand(chat, line);
    EXPECT_TRUE(chat.Transcript().back().starts_with("hooks (0 active)"))
        << line << ": " << chat.Transcript().back();
  }
  (void)RunSlashCommand(chat, "/hooks Foo");
  // An unknown subcommand is quoted as typed, in its original case.
  EXPECT_EQ(chat.Transcript().back(), "  · unknown /hooks subcommand Foo — try: /hooks, /hooks trust");
}

// The hooks view tells the trust of the session whose hooks it lists, and a trust given since,
// which the next session takes; a trust file emptied after the session started does not reach it.
class HooksTrustTest : public TempProjectTest {
 protected:
  // A project Stop hook, so the project counts as defining hooks.
  void defineHooks() {
    std::filesystem::create_directories(project_ + "/.penlark");
    std::ofstream(project_ + "/.penlark/settings.json")
        << R"({"hooks":{"Stop":[{"command":"echo project-stop"}]}})";
  }
  // A chat whose session was built under no trust, and which can build one under the trust given.
  void untrustedSessionThatCanRebuild() {
    RegisterCommands();  // /new, also when this test runs alone
    chat_->Ctrl = control::New(control::Options{});
    // Each build records the trust it was asked for and creates a controller with that
    // ProjectTrusted value. The EXPECT checks that the rebuild /new makes starts from an empty
    // history.
    chat_->BuildControllerTrusted = [this](bool trusted) -> BuildControllerFunc {
      return [this, trusted](const std::string&, const std::vector<provider::Message>& history,
                             const std::string&) -> base::Result<std::shared_ptr<control::Controller>> {
        built_.push_back(trusted);
        EXPECT_TRUE(history.empty());
        control::Options o;
        o.ProjectTrusted = trusted;
        return control::New(std::move(o));
      };
    };
  }
  // The trust flag of each build, in order.
  std::vector<bool> built_;
};

TEST_F(HooksTrustTest, TheViewTellsTheSessionsDecision) {
  for (const bool session_trusted : {false, true}) {
    SCOPED_TRACE(session_trusted ? "session trusted, trust file emptied"
                                 : "session untrusted, project trusted since");
    if (session_trusted) {
      // The session is trusted, but the trust file is then removed, so the file now says
      // untrusted. The view must still show the session's own decision.
      trustedSession();
      std::filesystem::remove(config::TrustFilePath(""));
    } else {
      // An untrusted session whose project is trusted from now on, so the view shows the
      // trust-since hint.
      ASSERT_TRUE(config::TrustProject(project_, ""));
    }
    // The trust file's answer is the opposite of the session's in both cases, which keeps the two
    // sources apart.
    ASSERT_EQ(config::IsProjectTrusted(project_, ""), !session_trusted);
    RunHooksSubcommand(*chat_, "/hooks");
    const std::string& shown = chat_->Transcript().back();
    EXPECT_NE(
        shown.find(session_trusted ? "project trusted ·" : "project trusted since this session began ·"),
        std::string::npos)
        << shown;
  }
}

// After /hooks trust the view no longer asks for it, and /new builds the new session under the
// trust, so the project's hooks load as the notice promised.
TEST_F(HooksTrustTest, NewLoadsTheHooksOfAProjectTrustedSince) {
  defineHooks();
  untrustedSessionThatCanRebuild();
  RunHooksSubcommand(*chat_, "/hooks");
  EXPECT_NE(chat_->Transcript().back().find("run /hooks trust"), std::string::npos)
      << chat_->Transcript().back();

  RunHooksSubcommand(*chat_, "/hooks trust");
  EXPECT_EQ(lastNotice(), "· trusted this project's hooks — they load on the next /new or restart");
  RunHooksSubcommand(*chat_, "/hooks");
  std::string shown = chat_->Transcript().back();
  // After /hooks trust, the view no longer asks for trust and instead promises the hooks on the
  // next /new.
  EXPECT_EQ(shown.find("/hooks trust"), std::string::npos) << shown;
  EXPECT_NE(shown.find("project trusted since this session began; its hooks load on the next /new"),
            std::string::npos)
      << shown;

  // /new returns a command. Running its function and passing the result to Update completes the
  // switch through the trusted builder.
  const tui::Cmd cmd = RunSlashCommand(*chat_, "/new");
  ASSERT_TRUE(cmd) << lastNotice();
  EXPECT_TRUE(chat_->ModelSwitchPending);
  (void)chat_->Update(cmd.node()->Func(base::Context::Background()));
  // Exactly one build, made with trust.
  EXPECT_EQ(built_, std::vector<bool>{true});
  EXPECT_TRUE(chat_->ProjectTrusted());
  EXPECT_EQ(lastNotice(), "· " + std::string(i18n::Active().SlashNewDone));
  RunHooksSubcommand(*chat_, "/hooks");
  shown = chat_->Transcript().back();
  EXPECT_NE(shown.find("project trusted ·"), std::string::npos) << shown;

  // Later sessions keep the trust: a second /new is an ordinary one, and a rebuild (a switch of
  // model) is made under the trust.
  (void)RunSlashCommand(*chat_, "/new");
  // The second /new leaves built_ unchanged: BuildControllerTrusted is not called again.
  EXPECT_EQ(built_, std::vector<bool>{true});
  ASSERT_TRUE(chat_->BuildController);
  // A model switch rebuilds through BuildController, which now carries the trust, so another true
  // is recorded.
  ASSERT_TRUE(chat_->BuildController("m", {}, ""));
  EXPECT_EQ(built_, (std::vector<bool>{true, true}));
}

// Without a way to rebuild the session, the trust notice promises only a restart; in a trusted
// session it says the hooks are loaded.
TEST_F(HooksTrustTest, TheTrustNoticeSaysWhenTheHooksLoad) {
  defineHooks();
  // This test sets no BuildControllerTrusted, so the notice promises only a restart.
  RunHooksSubcommand(*chat_, "/hooks trust");
  EXPECT_EQ(lastNotice(), "· trusted this project's hooks — they load on the next restart");
  trustedSession();
  RunHooksSubcommand(*chat_, "/hooks trust");
  EXPECT_EQ(lastNotice(), "· this project is trusted; its hooks are loaded in this session");
}

}  // namespace
}  // namespace penlark::cli
