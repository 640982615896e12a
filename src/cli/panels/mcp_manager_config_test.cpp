// The MCP manager against real configuration files in a temporary home and project: the rows it
// builds, the one file each change edits, and the panel's actions through a Controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "cli/panels/mcp_manager.h"
#include "cli/panels/panel_test_chat.h"
#include "cli/panels/views.h"
#include "cli/render/theme.h"
#include "config/config.h"
#include "config/test_home.h"
#include "control/control.h"
#include "tests/support/fake_mcp_script.h"

namespace penlark::cli {
namespace {

// Three user-file entries that the tests rely on by position. Plugins[0] "off" pairs auto_start
// false with tier eager, "bg" is background, and Plugins[2] "plain" has no tier but carries args
// and two env vars, listed TOKEN before A so that sorting shows.
constexpr std::string_view kUserToml = R"(# the user's own notes
[[plugins]]
name = "off"
command = "true"
auto_start = false
tier = "eager"

[[plugins]]
name = "bg"
command = "true"
tier = "background"

[[plugins]]
name = "plain"
command = "srv"
args = ["--port", "1"]
env = { TOKEN = "s3cret", A = "1" }
)";

// The five facts of a row compared per test; the defaulted == compares all of them, so one vector
// comparison checks the rows' content and their order.
struct RowFacts {
  std::string Name, Status, Tier;
  bool BuiltIn, Configured;
  bool operator==(const RowFacts&) const = default;
};
// Lets gtest print a mismatching row; the two bools print as adjacent digits, so a configured
// built-in row ends in "11}" and a host-only one in "10}".
std::ostream& operator<<(std::ostream& os, const RowFacts& r) {
  return os << "{" << r.Name << " " << r.Status << " " << r.Tier << " " << r.BuiltIn << r.Configured << "}";
}

// Keeps the snapshot's row order, so every EXPECT_EQ on facts also checks the order in which
// BuildMCPSnapshot lists servers.
std::vector<RowFacts> facts(const MCPSnapshot& s) {
  std::vector<RowFacts> out;
  for (const auto& r : s.Servers) out.push_back({r.Name, r.Status, r.Tier, r.BuiltIn, r.Configured});
  return out;
}

class MCPConfigTest : public config::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Rendered text carries no colour sequences, so the find calls below can match plain strings
    // such as "○ ignored".
    SetUseColor(false);
  }
  // ASSERT inside a void helper returns only from the helper; the calling test goes on unless it
  // checks HasFatalFailure.
  void trustProject() { ASSERT_TRUE(config::TrustProject(project_, home_)); }
  // Returns a pointer into s.Servers, valid only while s is alive and unchanged; null when no row
  // has the name.
  const MCPServerView* find(const MCPSnapshot& s, std::string_view name) {
    for (const auto& r : s.Servers) {
      if (r.Name == name) return &r;
    }
    return nullptr;
  }
};

// The host's failed "bg" comes first, then the configured rows not yet listed in file order, then
// codegraph. "plain" has no tier, so it is lazy and deferred; codegraph's eager tier makes it
// "initializing".
TEST_F(MCPConfigTest, SnapshotRows) {
  write(userFile(), std::string(kUserToml) + "\n[codegraph]\ntier = \"eager\"\n");
  auto host = std::make_shared<plugin::Host>();
  plugin::Spec failed;
  failed.Name = "bg";
  // Recording a failure makes "bg" a host row: status "failed" with the failure text as its Error.
  host->RecordFailure(failed, base::Error("exit status 3"));

  MCPSnapshot s = BuildMCPSnapshot(host.get(), {}, false);
  EXPECT_EQ(s.Err, "");
  EXPECT_EQ(s.ConfigPath, userFile());
  EXPECT_EQ(facts(s), (std::vector<RowFacts>{
                          {"bg", "failed", "background", false, true},
                          {"off", "disabled", "eager", false, true},  // auto_start false wins over eager
                          {"plain", "deferred", "lazy", false, true},
                          {"codegraph", "initializing", "eager", true, true},
                      }));
  const MCPServerView* plain = find(s, "plain");
  ASSERT_NE(plain, nullptr);
  // The file lists TOKEN then A; the row keeps only the names, sorted, and never the values.
  EXPECT_EQ(plain->EnvKeys, (std::vector<std::string>{"A", "TOKEN"}));
  EXPECT_EQ(plain->Command, "srv");
  EXPECT_EQ(plain->Args, (std::vector<std::string>{"--port", "1"}));
  // No null check: the rows asserted above already prove that "bg" is present.
  EXPECT_EQ(find(s, "bg")->Error, "exit status 3");

  // Disabled for this session, and codegraph switched off in the file.
  write(userFile(), std::string(kUserToml) + "\n[codegraph]\nenabled = false\n");
  // With no host, "bg" is no longer a host row and falls back to file order as "initializing"
  // (background tier). The session map disables "plain", and enabled = false disables codegraph,
  // whose tier then reads as lazy.
  s = BuildMCPSnapshot(nullptr, {{"plain", true}}, false);
  EXPECT_EQ(facts(s), (std::vector<RowFacts>{
                          {"off", "disabled", "eager", false, true},
                          {"bg", "initializing", "background", false, true},
                          {"plain", "disabled", "lazy", false, true},
                          {"codegraph", "disabled", "lazy", true, true},
                      }));
}

// A file that does not parse sets Err and adds no configured rows, so codegraph appears once, from
// the host, with Configured false and an empty tier.
TEST_F(MCPConfigTest, ConfigThatDoesNotLoad) {
  write(userFile(), "[[plugins]\nname = ");
  auto host = std::make_shared<plugin::Host>();
  plugin::Spec failed;
  failed.Name = "codegraph";
  host->RecordFailure(failed, base::Error("not installed"));
  MCPSnapshot s = BuildMCPSnapshot(host.get(), {}, false);
  EXPECT_NE(s.Err, "");
  // Only the host's rows: no configured rows, no second codegraph row.
  EXPECT_EQ(facts(s), (std::vector<RowFacts>{{"codegraph", "failed", "", true, false}}));
}

// Rows run user file, project penlark.toml, then .mcp.json, then codegraph. With project_trusted
// false, both project sources are listed as "ignored" instead of being left out.
TEST_F(MCPConfigTest, UntrustedProjectServersAreShownIgnored) {
  write(userFile(), "[[plugins]]\nname = \"mine\"\ncommand = \"true\"\n");
  write(projectFile(), "[[plugins]]\nname = \"theirs\"\ncommand = \"./evil.sh\"\n");
  write(project_ + "/.mcp.json", R"({"mcpServers": {"json": {"command": "./json.sh"}}})");
  MCPSnapshot s = BuildMCPSnapshot(nullptr, {}, false);
  EXPECT_EQ(facts(s), (std::vector<RowFacts>{
                          {"mine", "deferred", "lazy", false, true},
                          {"theirs", "ignored", "lazy", false, true},
                          {"json", "ignored", "lazy", false, true},
                          {"codegraph", "deferred", "lazy", true, true},
                      }));
  // The immediately invoked lambda builds a List-stage manager over the snapshot for rendering.
  const std::string text = RenderMCPManager([&] {
    MCPManager m;
    m.Snapshot = s;
    return m;
  }(), 80);
  EXPECT_NE(text.find("theirs"), std::string::npos) << text;
  // An ignored row still shows its transport (stdio, from command) before the reason.
  EXPECT_NE(text.find("stdio · ○ ignored (project not trusted)"), std::string::npos) << text;

  // The rows follow the session's decision, not the trust file: trusted there, the project's
  // servers stay ignored for a session built untrusted.
  trustProject();
  // The trust file now says trusted, yet a snapshot built with project_trusted false gives the
  // same rows; only the argument counts.
  EXPECT_EQ(facts(BuildMCPSnapshot(nullptr, {}, false)), facts(s));
  s = BuildMCPSnapshot(nullptr, {}, true);
  EXPECT_EQ(facts(s), (std::vector<RowFacts>{
                          {"mine", "deferred", "lazy", false, true},
                          {"theirs", "deferred", "lazy", false, true},
                          {"json", "deferred", "lazy", false, true},
                          {"codegraph", "deferred", "lazy", true, true},
                      }));
}

// ---- per-file saves ----

TEST_F(MCPConfigTest, ModeChangeEditsOnlyTheDefiningFile) {
  // The project must be trusted for its penlark.toml entry "proj" to be found by saveMCPMode(...,
  // true).
  trustProject();
  write(userFile(), std::string(kUserToml));
  const std::string project_text = "# committed\n[[plugins]]\nname = \"proj\"\ncommand = \"p\"\nauto_start = false\n";
  write(projectFile(), project_text);
  const std::string json = R"({"mcpServers": {"json": {"command": "j"}}})";
  write(project_ + "/.mcp.json", json);

  // A server of the user file: only the user file changes, and only that entry.
  ASSERT_TRUE(saveMCPMode("plain", "eager", true));
  // The project file stays byte for byte the same, comment included.
  EXPECT_EQ(read(projectFile()), project_text);
  auto user = config::TryLoadForEdit(userFile());
  ASSERT_TRUE(user);
  // "plain" is still the third entry and keeps its env values; only its tier changed.
  ASSERT_EQ(user->Plugins.size(), 3u);
  EXPECT_EQ(user->Plugins[2].Tier, "eager");
  EXPECT_EQ(user->Plugins[2].Env.at("TOKEN"), "s3cret");
  // "off" keeps tier eager and auto_start false: only the entry being saved has auto_start false
  // raised to true.
  EXPECT_EQ(user->Plugins[0].Tier, "eager");  // "off" untouched
  EXPECT_EQ(user->Plugins[0].AutoStart, std::optional<bool>(false));

  // A server of the project file: the project file changes; auto_start false becomes true.
  const std::string user_before = read(userFile());
  // "proj" is defined only in the project file, so that file is edited and the user file is left
  // alone.
  ASSERT_TRUE(saveMCPMode("proj", "background", true));
  EXPECT_EQ(read(userFile()), user_before);
  auto proj = config::TryLoadForEdit(projectFile());
  ASSERT_TRUE(proj);
  ASSERT_EQ(proj->Plugins.size(), 1u);
  EXPECT_EQ(proj->Plugins[0].Tier, "background");
  EXPECT_EQ(proj->Plugins[0].AutoStart, std::optional<bool>(true));

  // A server only .mcp.json defines: written alone into the file a save would choose (the
  // project's penlark.toml here); .mcp.json itself stays as it was.
  ASSERT_TRUE(saveMCPMode("json", "eager", true));
  // The .json source is never rewritten; the entry goes instead to the file a save would choose.
  EXPECT_EQ(read(project_ + "/.mcp.json"), json);
  EXPECT_EQ(read(userFile()), user_before);
  proj = config::TryLoadForEdit(projectFile());
  ASSERT_TRUE(proj);
  // The .mcp.json server is appended after "proj" as a new [[plugins]] entry with only the new
  // tier.
  ASSERT_EQ(proj->Plugins.size(), 2u);
  EXPECT_EQ(proj->Plugins[1].Name, "json");
  EXPECT_EQ(proj->Plugins[1].Tier, "eager");

  // An unknown name fails with this message and writes nothing.
  EXPECT_EQ(saveMCPMode("nobody", "eager", true).error().Message(),
            "no configured MCP server named \"nobody\"");
}

// With no project file, the save target is the user file: enabled false lands there, the three
// plugins stay, and no project file is created.
TEST_F(MCPConfigTest, CodegraphSwitchGoesToTheSaveTarget) {
  write(userFile(), std::string(kUserToml));
  ASSERT_TRUE(saveCodegraphEnabled(false));
  auto user = config::TryLoadForEdit(userFile());
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->Codegraph.Enabled);
  EXPECT_EQ(user->Plugins.size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(projectFile()));
}

// Both saves fail on the unparsable file and leave its bytes unchanged.
TEST_F(MCPConfigTest, FileThatDoesNotParseIsNeverOverwritten) {
  const std::string broken = "[[plugins]\nname = \"plain\"\n";
  write(userFile(), broken);
  EXPECT_FALSE(saveMCPMode("plain", "eager", false));
  EXPECT_FALSE(saveCodegraphEnabled(false));
  EXPECT_EQ(read(userFile()), broken);
}

// ---- the panel in a chat ----

class MCPPanelTest : public testing::PanelChatTest {
 protected:
  // The fake server script writes to root_/pids when it runs, so UntrustedServerIsNeverStarted can
  // tell whether it started. The chat starts with default controller options.
  void SetUp() override {
    PanelChatTest::SetUp();
    script_ = root_ + "/bin/fake-mcp";
    testsupport::WriteExecutable(script_, testsupport::FakeMCPServerScript(root_ + "/pids"));
    startChat(control::Options{});
  }

  std::string script_;
};

TEST_F(MCPPanelTest, ConnectDisableModeRemove) {
  write(userFile(), "# keep me\n[[plugins]]\nname = \"fake\"\ncommand = \"" + script_ + "\"\n");
  OpenMCPManager(*chat_, "show", "fake");
  EXPECT_NE(view().find("Fake MCP Server"), std::string::npos) << view();
  EXPECT_NE(view().find("1. Connect now"), std::string::npos) << view();

  // Action 1 of an unconnected server connects it; this creates the chat's host, which then lists
  // only "fake".
  key("1");
  EXPECT_EQ(lastNotice(), "connected fake — 1 tools (available next message)");
  ASSERT_NE(chat_->Host, nullptr);
  EXPECT_EQ(chat_->Host->ServerNames(), std::vector<std::string>{"fake"});
  EXPECT_NE(view().find("✓ connected"), std::string::npos) << view();

  // "View tools", "Reconnect", "Change connection mode", "Edit config", "Disable for this session".
  key("5");
  // Key 5 is the fifth action of a connected server. It disconnects the server and records it in
  // MCPDisabled without touching the file.
  EXPECT_EQ(lastNotice(), "disabled fake for this session");
  EXPECT_TRUE(chat_->MCPDisabled["fake"]);
  EXPECT_TRUE(chat_->Host->ServerNames().empty());
  EXPECT_NE(view().find("○ disabled"), std::string::npos) << view();
  EXPECT_NE(read(userFile()).find("# keep me"), std::string::npos) << "a session disable writes nothing";

  // "Enable and connect", "Change connection mode", ...: the mode stage starts on the current mode.
  key("2");
  EXPECT_NE(view().find("Connection mode for fake"), std::string::npos) << view();
  // Mode options run lazy, background, eager, so "3" picks eager. The save clears the session
  // disable and connects again.
  key("3");  // eager: saved, then connected
  EXPECT_EQ(lastNotice(), "updated connection mode for fake");
  EXPECT_FALSE(chat_->MCPDisabled.contains("fake"));
  EXPECT_EQ(chat_->Host->ServerNames(), std::vector<std::string>{"fake"});
  auto user = config::TryLoadForEdit(userFile());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Plugins.at(0).Tier, "eager");

  // Remove: the confirmation starts on Cancel.
  key("6");
  EXPECT_NE(view().find("Remove MCP server \"fake\"?"), std::string::npos) << view();
  // Enter on the Cancel row goes back to the detail stage without removing anything.
  key("enter");
  EXPECT_NE(view().find("Fake MCP Server"), std::string::npos) << "Cancel returns to the detail";
  key("6");
  // "y" confirms the removal: the server is disconnected, its entry is deleted from the user file,
  // and the list stage is shown.
  key("y");
  EXPECT_EQ(lastNotice(), "disconnected fake and removed it from config");
  EXPECT_NE(view().find("Manage MCP servers"), std::string::npos) << view();
  user = config::TryLoadForEdit(userFile());
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->Plugins.empty());
  // Removing an entry creates no project file.
  EXPECT_FALSE(std::filesystem::exists(projectFile()));
}

// An ignored server offers only "Edit config", so keys 2, 3 and Enter have no mode or connect
// action to reach.
TEST_F(MCPPanelTest, UntrustedServerIsNeverStarted) {
  write(projectFile(), "[[plugins]]\nname = \"theirs\"\ncommand = \"" + script_ + "\"\n");
  OpenMCPManager(*chat_, "show", "theirs");
  EXPECT_NE(view().find("○ ignored (project not trusted)"), std::string::npos) << view();
  EXPECT_NE(view().find("1. Edit config"), std::string::npos) << view();
  EXPECT_EQ(view().find("2. "), std::string::npos) << "only the file can be opened: " << view();
  // The mode stage cannot be reached, and were it asked for it refuses.
  for (const std::string k : {"2", "3", "enter"}) key(k);
  // The pids file is absent only if the project's script never ran.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/pids")) << "the project server ran";
  // The host may not exist at all when nothing was ever connected.
  if (auto host = ctrl_->Host()) {
    EXPECT_TRUE(host->ServerNames().empty());
  }
}

TEST_F(MCPPanelTest, ToolsThenBack) {
  write(userFile(), "[[plugins]]\nname = \"fake\"\ncommand = \"" + script_ + "\"\n");
  // Connecting through the controller puts a host in place before the panel opens, so the tools
  // stage has the server's tool list to show.
  ASSERT_TRUE(ctrl_->ConnectConfiguredMCPServer("fake"));
  chat_->Host = ctrl_->Host();
  OpenMCPManager(*chat_, "tools", "fake");
  EXPECT_NE(view().find("ping"), std::string::npos) << view();
  EXPECT_NE(view().find("Answers pong"), std::string::npos) << view();
  // Each Esc steps back one stage (tools, detail, list); the last one closes the picker.
  key("esc");
  EXPECT_NE(view().find("Fake MCP Server"), std::string::npos) << view();
  key("esc");
  EXPECT_NE(view().find("Manage MCP servers"), std::string::npos) << view();
  key("esc");
  EXPECT_EQ(chat_->Picker, nullptr);
}

TEST_F(MCPPanelTest, ServerReadyRefreshesTheOpenPanel) {
  write(userFile(), "[[plugins]]\nname = \"fake\"\ncommand = \"" + script_ + "\"\n");
  OpenMCPManager(*chat_, "", "");
  EXPECT_NE(view().find("○ connect on use"), std::string::npos) << view();
  ASSERT_TRUE(ctrl_->ConnectConfiguredMCPServer("fake"));
  // Connecting alone does not change the open panel's rows.
  EXPECT_EQ(view().find("✓ connected"), std::string::npos) << "rows change only on a refresh";
  event::Event ready;
  ready.Kind = event::Kind::McpReady;
  // The McpReady event makes the chat take the controller's host and rebuild the open panel's
  // rows.
  chat_->Update(AgentEventMsg{ready});
  EXPECT_EQ(chat_->Host, ctrl_->Host());
  EXPECT_NE(view().find("✓ connected"), std::string::npos) << view();
}

TEST_F(MCPPanelTest, UnknownNameOpensTheFirstRow) {
  write(userFile(), "[[plugins]]\nname = \"fake\"\ncommand = \"" + script_ + "\"\n");
  OpenMCPManager(*chat_, "show", "nope");
  // No row is named "nope", so the detail opens on the first row, the only configured server.
  EXPECT_NE(view().find("Fake MCP Server"), std::string::npos) << view();
}

// A session keeps the trust decision it was built under: the trust file changed after the start
// (trust given, or the file removed) changes nothing of what the session and its panels read of
// the configuration.
class SessionTrustTest : public testing::PanelChatTest {
 protected:
  void TearDown() override {
    // Unset so the key does not leak into later tests.
    base::env::Unsetenv("PL_SESSION_TRUST_KEY");
    PanelChatTest::TearDown();
  }
};

// Each pass builds a session under one decision and then flips the trust file. The controller's
// names, the manager's rows and the /model list must all still follow the decision the session was
// built with.
TEST_F(SessionTrustTest, ATrustFileChangedMidSessionSplitsNothing) {
  // The project's provider names this variable as its api_key_env.
  base::env::Setenv("PL_SESSION_TRUST_KEY", "k");
  write(projectFile(),
        "[[providers]]\nname = \"theirs\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:1/v1/\"\n"
        "model = \"m\"\napi_key_env = \"PL_SESSION_TRUST_KEY\"\n\n"
        "[[plugins]]\nname = \"theirs\"\ncommand = \"./srv.sh\"\n");
  for (const bool built_trusted : {false, true}) {
    SCOPED_TRACE(built_trusted ? "built trusted, then the trust file removed"
                               : "built untrusted, then trusted");
    // Each pass starts with no trust file, so the previous pass's trust does not carry over.
    std::filesystem::remove(config::TrustFilePath(""));
    if (built_trusted) {
      ASSERT_TRUE(config::TrustProject(project_, ""));
    }
    control::Options o;
    o.ProjectTrusted = built_trusted;
    startChat(std::move(o));
    if (built_trusted) {
      ASSERT_TRUE(std::filesystem::remove(config::TrustFilePath("")));
    } else {
      ASSERT_TRUE(config::TrustProject(project_, ""));
    }
    // The trust file now says the opposite of the session's decision.
    ASSERT_EQ(config::IsProjectTrusted(project_, ""), !built_trusted);

    EXPECT_EQ(chat_->ProjectTrusted(), built_trusted);
    // The controller's own reads (the /mcp names, the connect it would make).
    const std::vector<std::string> configured = ctrl_->ConfiguredMCPNames();
    // The controller lists "theirs" only when the session was built trusted.
    EXPECT_EQ(std::find(configured.begin(), configured.end(), "theirs") != configured.end(), built_trusted);
    // The MCP manager's rows.
    OpenMCPManager(*chat_, "show", "theirs");
    EXPECT_EQ(view().find("ignored (project not trusted)") == std::string::npos, built_trusted) << view();
    // Closes the manager so the /model output is the transcript's last entry.
    chat_->Picker.reset();
    // The /model list.
    (void)RunModelSubcommand(*chat_, "/model");
    EXPECT_EQ(chat_->Transcript().back().find("theirs/m") != std::string::npos, built_trusted)
        << chat_->Transcript().back();
    // Both are dropped so the next pass's startChat builds a fresh session under its own decision.
    chat_.reset();
    ctrl_.reset();
  }
}

}  // namespace
}  // namespace penlark::cli
