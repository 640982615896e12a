/*
 * Tests the MCP manager panel through its free functions and its key handler. It checks which
 * action labels each server row gets, how tier strings are normalised and how a title's first
 * character is capitalised. It also checks how keys move the manager between stages and cursors,
 * and how Clamp keeps the chosen server selected after a refresh. The last group covers the
 * external commands built for editing the config and opening an authorization page. Rows are built
 * in layers: row sets the base fields, configured marks a row configured with a tier, and
 * codegraphRow adds the built-in flag. The key tests drive an MCPManager value directly and then
 * read back its Stage, Sel, Action and the last MCPKeyRequest.
 */
#include "cli/panels/mcp_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/render/theme.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace penlark::cli {
namespace {

// Builds an unconfigured stdio row with auth status none; tools defaults to 0, so a row lists no
// tools unless a count is passed.
MCPServerView row(std::string name, std::string status, int tools = 0) {
  MCPServerView r;
  r.Name = std::move(name);
  r.Transport = "stdio";
  r.Status = std::move(status);
  r.Tools = tools;
  r.AuthStatus = "none";
  return r;
}

// Takes the row by value and returns it marked configured; the default tier lazy is what the
// action list and mode stage see unless a case passes another.
MCPServerView configured(MCPServerView r, std::string tier = "lazy") {
  r.Configured = true;
  r.Tier = std::move(tier);
  return r;
}

// The built-in row; the expected lists show it gets a plain Disable action and neither Edit config
// nor Remove server.
MCPServerView codegraphRow(std::string status) {
  MCPServerView r = configured(row("codegraph", std::move(status)));
  r.BuiltIn = true;
  return r;
}

// Reduces action items to their labels so a whole list, order included, is compared in one
// EXPECT_EQ.
std::vector<std::string> labels(const std::vector<MCPActionItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Label);
  return out;
}

TEST(MCPActions, ListPerRow) {
  // A failed http row with auth status required and an auth URL: its expected list starts with
  // Authenticate and Clear authentication where a plain failure has Retry.
  MCPServerView needs_auth = configured(row("remote", "failed"));
  needs_auth.Transport = "http";
  needs_auth.Error = "401 Unauthorized";
  needs_auth.AuthStatus = "required";
  needs_auth.AuthURL = "https://auth.example/authorize";
  MCPServerView broken = configured(row("broken", "failed"));
  broken.Error = "exit status 1";
  MCPServerView ignored = configured(row("theirs", "ignored"));
  struct Case {
    std::string Name;
    std::string ConfigPath;
    MCPServerView Row;
    std::vector<std::string> Want;
  };
  // Each expected list is in display order, and digit keys later index into it from 1. The cases
  // show that a disabled row loses Disable for this session, an empty config path drops Edit
  // config, an unconfigured row has no mode or config actions, and an ignored row gets only Edit
  // config, or nothing without a path.
  const std::vector<Case> cases = {
      {"connected with tools", "/p/penlark.toml", configured(row("fs", "connected", 3)),
       {"View tools", "Reconnect", "Change connection mode", "Edit config", "Disable for this session",
        "Remove server"}},
      {"failed, sign-in required", "/p/penlark.toml", needs_auth,
       {"Authenticate", "Clear authentication", "View logs", "Change connection mode", "Edit config",
        "Disable for this session", "Remove server"}},
      {"failed, plain", "/p/penlark.toml", broken,
       {"Retry", "View logs", "Change connection mode", "Edit config", "Disable for this session", "Remove server"}},
      {"disabled: no disable action", "/p/penlark.toml", configured(row("off", "disabled")),
       {"Enable and connect", "Change connection mode", "Edit config", "Remove server"}},
      {"deferred without a config path", "", configured(row("lazy", "deferred")),
       {"Connect now", "Change connection mode", "Disable for this session", "Remove server"}},
      {"unconfigured connected server", "/p/penlark.toml", row("adhoc", "connected"),
       {"Reconnect", "Disable for this session", "Remove server"}},
      {"built-in codegraph", "/p/penlark.toml", codegraphRow("deferred"),
       {"Connect now", "Change connection mode", "Disable"}},
      {"untrusted project server", "/p/penlark.toml", ignored, {"Edit config"}},
      {"untrusted project server, no path", "", ignored, {}},
  };
  for (const auto& c : cases) {
    // The case name is streamed into the failure message so a mismatch names its row.
    EXPECT_EQ(labels(mcpActionsFor(c.ConfigPath, c.Row)), c.Want) << c.Name;
  }
}

TEST(MCPActions, TierNormalising) {
  // Input is trimmed and lowercased; empty and unrecognised values both fall back to lazy, while
  // eager and background pass through.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Eager ", "eager"}, {"background", "background"}, {"", "lazy"}, {"soon", "lazy"}, {"LAZY", "lazy"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeMCPTierForCLI(in), want) << in;
}

TEST(MCPTitle, FirstCharacter) {
  EXPECT_EQ(titleText(""), "MCP");
  EXPECT_EQ(titleText("fs"), "Fs");
  EXPECT_EQ(titleText("文件"), "文件");
  // A byte that cannot start a UTF-8 sequence becomes U+FFFD and the rest of the string is kept;
  // an empty name gives the fallback MCP.
  EXPECT_EQ(titleText("\xff" "ab"), "\uFFFD" "ab");
  EXPECT_EQ(titleText("\xe6" "x"), "\uFFFD" "x");  // a lead byte without its continuation
}

// ---- keys ----

MCPManager manager(std::vector<MCPServerView> rows) {
  // Every key test gets a non-empty config path, so Edit config is present in the action lists
  // they walk.
  MCPManager m;
  m.Snapshot.Servers = std::move(rows);
  m.Snapshot.ConfigPath = "/p/penlark.toml";
  return m;
}

// Row a is connected with two tools, giving six actions with View tools first and Remove server
// sixth; b is deferred; the built-in codegraph is disabled.
std::vector<MCPServerView> threeRows() {
  return {configured(row("a", "connected", 2)), configured(row("b", "deferred")), codegraphRow("disabled")};
}

// Maps stages to short strings so failures print readable names; ? is returned only for a value
// outside the enum.
std::string stageName(MCPStage s) {
  switch (s) {
    case MCPStage::List:
      return "list";
    case MCPStage::Detail:
      return "detail";
    case MCPStage::Tools:
      return "tools";
    case MCPStage::Logs:
      return "logs";
    case MCPStage::Mode:
      return "mode";
    case MCPStage::ConfirmRemove:
      return "confirm-remove";
    case MCPStage::ConfirmClearAuth:
      return "confirm-clear";
  }
  return "?";
}

// Folds the effect and the fields it uses into one string: an action carries the row name and the
// numeric action kind, and a mode change carries its value, so one comparison checks all of them.
std::string effectName(const MCPKeyRequest& r) {
  switch (r.What) {
    case MCPKeyEffect::None:
      return "none";
    case MCPKeyEffect::Close:
      return "close";
    case MCPKeyEffect::Action:
      return "action:" + r.Row.Name + ":" + std::to_string(static_cast<int>(r.Action));
    case MCPKeyEffect::ApplyMode:
      return "mode:" + r.ModeValue;
    case MCPKeyEffect::Remove:
      return "remove";
    case MCPKeyEffect::ClearAuth:
      return "clear";
  }
  return "?";
}

TEST(MCPKeys, StagesAndCursors) {
  struct Case {
    std::string Name;
    std::vector<MCPServerView> Rows;
    MCPStage Stage;
    std::string Chosen;  // the manager's name
    std::vector<std::string> Keys;
    std::string WantStage;
    int WantSel;
    std::string WantEffect;  // of the last key
    // Defaults to 0 so cases that never move the action cursor need not name it.
    int WantAction = 0;
  };
  // Action kinds are compared as integers because effectName prints them that way; digit 2 on row
  // a yields Connect, the kind behind Reconnect.
  const int connect = static_cast<int>(MCPActionKind::Connect);
  const int tools = static_cast<int>(MCPActionKind::ViewTools);
  const int remove = static_cast<int>(MCPActionKind::Remove);
  // In mode: down twice and enter, three j presses stop at the third and last option, index 2,
  // which is eager, the same option digit 3 picks.
  const std::vector<Case> cases = {
      {"empty list: moves do nothing", {}, MCPStage::List, "", {"j", "down", "k", "enter", "l"}, "list", 0, "none"},
      {"empty list: esc closes", {}, MCPStage::List, "", {"esc"}, "list", 0, "close"},
      {"h on the list closes", threeRows(), MCPStage::List, "", {"h"}, "list", 0, "close"},
      {"q closes anywhere", threeRows(), MCPStage::Mode, "a", {"q"}, "mode", 0, "close"},
      {"ctrl+c closes", threeRows(), MCPStage::Detail, "a", {"ctrl+c"}, "detail", 0, "close"},
      {"down stops at the last row", threeRows(), MCPStage::List, "", {"j", "j", "j", "down"}, "list", 2, "none"},
      {"up stops at 0", threeRows(), MCPStage::List, "", {"j", "k", "up"}, "list", 0, "none"},
      {"enter opens the detail", threeRows(), MCPStage::List, "", {"j", "enter"}, "detail", 1, "none"},
      {"right and l open it too", threeRows(), MCPStage::List, "", {"l"}, "detail", 0, "none"},
      {"h on the detail returns to the list", threeRows(), MCPStage::Detail, "a", {"h"}, "list", 0, "none"},
      {"right means nothing in the detail", threeRows(), MCPStage::Detail, "a", {"right", "l"}, "detail", 0, "none"},
      {"enter runs the first action", threeRows(), MCPStage::Detail, "a", {"enter"}, "detail", 0,
       "action:a:" + std::to_string(tools)},
      {"the cursor stops at the last action", threeRows(), MCPStage::Detail, "a",
       {"j", "j", "j", "j", "j", "j", "j", "j"}, "detail", 0, "none", 5},
      {"a digit selects and runs", threeRows(), MCPStage::Detail, "a", {"2"}, "detail", 0,
       "action:a:" + std::to_string(connect), 1},
      {"a digit past the list does nothing", threeRows(), MCPStage::Detail, "a", {"7"}, "detail", 0, "none"},
      {"the last digit runs the last action", threeRows(), MCPStage::Detail, "a", {"6"}, "detail", 0,
       "action:a:" + std::to_string(remove), 5},
      {"esc from tools goes to the detail", threeRows(), MCPStage::Tools, "b", {"esc"}, "detail", 1, "none"},
      {"esc from tools without a name goes to the list", threeRows(), MCPStage::Tools, "", {"esc"}, "list", 0,
       "none"},
      {"tools then two esc: detail, list", threeRows(), MCPStage::Tools, "b", {"esc", "esc"}, "list", 1, "none"},
      {"the list moves again after tools and two esc", threeRows(), MCPStage::Tools, "a",
       {"esc", "esc", "j", "down", "k"}, "list", 1, "none"},
      {"the list moves again after the detail and esc", threeRows(), MCPStage::List, "",
       {"j", "enter", "esc", "up"}, "list", 0, "none"},
      {"tools ignore moves", threeRows(), MCPStage::Tools, "a", {"j", "enter", "1"}, "tools", 0, "none"},
      {"mode: 3 applies eager", threeRows(), MCPStage::Mode, "a", {"3"}, "mode", 0, "mode:eager"},
      {"mode: 4 does nothing", threeRows(), MCPStage::Mode, "a", {"4"}, "mode", 0, "none"},
      {"mode: down twice and enter", threeRows(), MCPStage::Mode, "a", {"j", "j", "j", "enter"}, "mode", 0,
       "mode:eager"},
      {"confirm starts on Cancel: enter returns", threeRows(), MCPStage::ConfirmRemove, "a", {"enter"}, "detail", 0,
       "none"},
      {"confirm: y removes at once", threeRows(), MCPStage::ConfirmRemove, "a", {"y"}, "confirm-remove", 0,
       "remove"},
      {"confirm: move then enter removes", threeRows(), MCPStage::ConfirmRemove, "a", {"k", "enter"},
       "confirm-remove", 0, "remove"},
      {"confirm: n returns", threeRows(), MCPStage::ConfirmClearAuth, "a", {"n"}, "detail", 0, "none"},
      {"confirm clear: y clears", threeRows(), MCPStage::ConfirmClearAuth, "a", {"y"}, "confirm-clear", 0,
       "clear"},
      {"a vanished name falls back to the row at sel", threeRows(), MCPStage::Detail, "gone", {"enter"}, "detail",
       0, "action:a:" + std::to_string(tools)},
      {"detail without any row goes to the list", {}, MCPStage::Detail, "gone", {"enter"}, "list", 0, "none"},
  };
  for (const auto& c : cases) {
    MCPManager m = manager(c.Rows);
    m.Stage = c.Stage;
    m.Name = c.Chosen;
    // Only called for a non-empty name; for the name gone, the expected effect shows that the row
    // at Sel 0, row a, is acted on.
    if (!c.Chosen.empty()) m.SelectName(c.Chosen);
    m.Confirm = 1;  // a confirmation is entered on "Cancel"
    MCPKeyRequest last;
    // Only the last key's request is kept; earlier keys are checked only through the state they
    // leave in m.
    for (const auto& k : c.Keys) last = HandleMCPManagerKey(m, k);
    EXPECT_EQ(stageName(m.Stage), c.WantStage) << c.Name;
    EXPECT_EQ(m.Sel, c.WantSel) << c.Name;
    EXPECT_EQ(effectName(last), c.WantEffect) << c.Name;
    EXPECT_EQ(m.Action, c.WantAction) << c.Name;
  }
}

TEST(MCPKeys, ClampFollowsTheChosenServer) {
  MCPManager m = manager(threeRows());
  m.Stage = MCPStage::Detail;
  m.SelectName("b");
  m.Action = 3;
  // A refresh moves "b" to the end and shortens its action list.
  m.Snapshot.Servers = {configured(row("a", "connected")), codegraphRow("disabled"), row("b", "disabled")};
  // b moved from index 1 to 2, so Sel follows the name rather than staying at 1; b is now disabled
  // and unconfigured with two actions, so Action 3 drops to the last index.
  m.Clamp();
  EXPECT_EQ(m.Sel, 2);
  EXPECT_EQ(m.Action, 1);  // "Enable and connect", "Remove server"
  // The name vanishes: the row at the clamped sel stays selected.
  m.Snapshot.Servers.pop_back();
  // With the rows cut to two and the name gone, Sel 2 clamps to 1, which is the built-in codegraph
  // row.
  m.Clamp();
  EXPECT_EQ(m.Sel, 1);
  ASSERT_NE(m.SelectedServer(), nullptr);
  EXPECT_EQ(m.SelectedServer()->Name, "codegraph");
  // Mode 9 clamps to the last of three options, 2; Confirm 4 comes back as 0.
  m.Mode = 9;
  m.Confirm = 4;
  m.Clamp();
  EXPECT_EQ(m.Mode, 2);
  EXPECT_EQ(m.Confirm, 0);
}

// ---- external programs ----

class MCPLaunchTest : public testsupport::TempDirTest {
 protected:
  // Sets VISUAL, EDITOR and PATH per step; passing std::nullopt unsets a variable.
  testsupport::ScopedEnv env_;
};

TEST_F(MCPLaunchTest, EditorChoice) {
  env_.Set("VISUAL", "code --wait");
  env_.Set("EDITOR", "nano");
  // The path is trimmed and single-quoted for sh -lc, with an embedded quote written as quote,
  // backslash, quote, quote; VISUAL is preferred over EDITOR, and Editor is its first word.
  auto l = mcpEditConfigLaunchCommand(" /p/it's here.toml ");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->Command.Argv, (std::vector<std::string>{"sh", "-lc", "code --wait '/p/it'\\''s here.toml'"}));
  EXPECT_EQ(l->Editor, "code");
  EXPECT_FALSE(l->Opener);

  // A VISUAL of only spaces counts as unset, so EDITOR is used.
  env_.Set("VISUAL", "  ");
  l = mcpEditConfigLaunchCommand("/p/a.toml");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->Command.Argv, (std::vector<std::string>{"sh", "-lc", "nano '/p/a.toml'"}));
  EXPECT_EQ(l->Editor, "nano");

  // No editor variable and none of vim, vi, nano on PATH: the system opener.
  env_.Set("VISUAL", std::nullopt);
  env_.Set("EDITOR", std::nullopt);
  // PATH points at the empty temp directory, so none of vim, vi or nano is found.
  env_.Set("PATH", dir_);
  l = mcpEditConfigLaunchCommand("/p/a.toml");
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->Opener);
  EXPECT_EQ(l->Editor, "");
  EXPECT_EQ(l->Command.Argv, (std::vector<std::string>{"xdg-open", "/p/a.toml"}));

  // vi found on PATH: run with the path as its one argument.
  write("vi", "#!/bin/sh\n");
  // The script gets owner permissions, execute included, before the lookup runs.
  std::filesystem::permissions(path("vi"), std::filesystem::perms::owner_all);
  l = mcpEditConfigLaunchCommand("/p/a.toml");
  ASSERT_TRUE(l.has_value());
  // An editor found on PATH runs directly by its full path with no shell, so the config path is
  // passed unquoted.
  EXPECT_EQ(l->Command.Argv, (std::vector<std::string>{path("vi"), "/p/a.toml"}));
  EXPECT_EQ(l->Editor, "vi");

  // A blank path yields an error instead of a launch.
  EXPECT_EQ(mcpEditConfigLaunchCommand("  ").error().Message(), "no config path available");
}

TEST(MCPAuthOpen, OnlyWebAddresses) {
  struct Case {
    std::string URL;
    bool Opens;
  };
  // Only http and https in any letter case are opened; other schemes, a string starting with an
  // option and the empty string are all refused with one message.
  const std::vector<Case> cases = {
      {"https://auth.example/authorize?x=1", true}, {"HTTP://auth.example/", true},
      {"javascript:alert(1)", false},              {"file:///etc/passwd", false},
      {"-e https://x", false},                     {"", false},
  };
  for (const auto& c : cases) {
    auto cmd = mcpAuthOpenCommand(c.URL);
    EXPECT_EQ(cmd.has_value(), c.Opens) << c.URL;
    if (cmd) {
      EXPECT_EQ(cmd->Argv, (std::vector<std::string>{"xdg-open", c.URL})) << c.URL;
    } else {
      EXPECT_EQ(cmd.error().Message(), "refusing to open a non-http(s) URL") << c.URL;
    }
  }
}

// Authenticate in the open panel: the address a failed remote server gives goes to the opener only
// when it is a web address; anything else is a notice, and no program runs. When the opener ends,
// its notice carries the address or the opener's error, neither with its control characters.
TEST(MCPAuthOpen, PanelRefusesOtherSchemes) {
  // Colour is off so rendered panels and transcript lines compare as plain strings.
  SetUseColor(false);
  struct Case {
    std::string URL;
    bool Opens;
    // Ended is fed to the opener's Done message; Notice is the transcript line expected afterwards
    // and stays empty for cases that never open.
    base::Status Ended = base::Ok();  // how the opener ends
    std::string Notice = "";          // then
  };
  // Control characters from the URL or the opener's error appear in caret form, and a stray high
  // byte becomes U+FFFD, so they reach the transcript as text.
  const std::vector<Case> cases = {
      {"https://auth.example/authorize", true, base::Ok(),
       "authorization page: https://auth.example/authorize"},
      {"https://auth.example/\x1b]0;owned\x07?x=\x1b[2J", true, base::Ok(),
       "authorization page: https://auth.example/^[]0;owned^G?x=^[[2J"},
      {"https://auth.example/authorize", true, base::Fail("exit status 3 \x1b[31mred\x9b"),
       "authorization page: exit status 3 ^[[31mred\uFFFD"},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    // A fresh chat per case keeps the transcript size checks independent.
    ChatTUI chat(nullptr, "", std::make_shared<EventQueue>(16), 80);
    MCPServerView r = configured(row("remote", "failed"));
    r.Transport = "http";
    r.URL = "https://mcp.example/v1";
    r.Error = "http 401: unauthorized";
    r.AuthStatus = "required";
    r.AuthURL = c.URL;
    MCPManager m;
    m.Snapshot.ConfigPath = "/p/penlark.toml";
    m.Snapshot.Servers = {r};
    m.SelectName("remote");
    m.Stage = MCPStage::Detail;
    (void)OpenMCPManagerOver(chat, std::move(m));
    ASSERT_NE(chat.Picker, nullptr);
    ASSERT_NE(chat.Picker->Render(chat).find("1. Authenticate"), std::string::npos);
    const size_t before = chat.Transcript().size();
    // Digit 1 runs Authenticate, the first action; a non-empty Cmd means a program is to run.
    const tui::Cmd cmd = chat.Picker->Key(chat, "1");
    EXPECT_EQ(static_cast<bool>(cmd), c.Opens);
    if (!c.Opens) {
      // A refusal adds exactly one transcript line and returns no command.
      ASSERT_EQ(chat.Transcript().size(), before + 1);
      EXPECT_NE(chat.Transcript().back().find("mcp auth: refusing to open a non-http(s) URL"), std::string::npos)
          << chat.Transcript().back();
      continue;
    }
    // The command's message is an ExecMsg; calling Done with the chosen status stands for the
    // opener ending.
    const auto* exec = cmd.node()->Msg.As<tui::ExecMsg>();
    ASSERT_NE(exec, nullptr);
    (void)chat.Update(exec->Done(c.Ended));
    EXPECT_EQ(chat.Transcript().back(), "  · " + c.Notice);
  }
}

}  // namespace
}  // namespace penlark::cli
