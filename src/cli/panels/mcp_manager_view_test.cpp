#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "cli/panels/mcp_manager.h"
#include "cli/render/theme.h"

namespace penlark::cli {
namespace {

class MCPViewTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUseColor(false); }
};

MCPServerView row(std::string name, std::string status) {
  MCPServerView r;
  r.Name = std::move(name);
  r.Transport = "stdio";
  r.Status = std::move(status);
  r.AuthStatus = "none";
  return r;
}

// A connected server with a tool and two resources, a remote one that needs signing in (its URL
// carries a password and a key), and the built-in row.
MCPManager threeServers() {
  MCPManager m;
  m.Snapshot.ConfigPath = "/home/u/.config/penlark/config.toml";
  MCPServerView a = row("filesystem", "connected");
  a.Tools = 1;
  a.Resources = 2;
  a.Configured = true;
  a.Tier = "eager";
  a.Command = "npx";
  a.Args = {"-y", "server-fs", "/srv"};
  a.EnvKeys = {"A", "TOKEN"};
  MCPServerView f = row("remote-with-a-very-long-server-name", "failed");
  f.Transport = "http";
  f.URL = "https://user:pw@mcp.example/v1?key=secret";
  f.Error = "401 Unauthorized\nsee https://auth.example/authorize";
  f.AuthStatus = "required";
  f.AuthURL = "https://auth.example/authorize";
  f.Configured = true;
  MCPServerView c = row("codegraph", "deferred");
  c.BuiltIn = true;
  c.Configured = true;
  c.Tier = "lazy";
  m.Snapshot.Servers = {a, f, c};
  m.Sel = 1;
  return m;
}

TEST_F(MCPViewTest, ListAtWidths) {
  const MCPManager m = threeServers();
  struct Case {
    int Width;
    std::string Want;
  };
  // Width 0 draws as 80 and 30 as 40.
  const std::string at80 = R"(Manage MCP servers
3 servers

  User MCPs (/home/u/.config/penlark/config.toml)
    filesystem                 · stdio · ✓ connected · 1 tool · 2 resources
  › remote-with-…g-server-name · http · ⚠ needs authentication · 0 tools

  Built-in MCPs
    codegraph                  · stdio · ○ connect on use · 0 tools)";
  const std::string at40 = R"(Manage MCP servers
3 servers

  User MCPs (/home/u/.config/penlark/co…
    filesystem    · stdio · ✓ connected…
  › remote…r-name · http · ⚠ needs auth…

  Built-in MCPs
    codegraph     · stdio · ○ connect o…)";
  const std::vector<Case> cases = {
      {0, at80}, {80, at80}, {30, at40}, {40, at40},
      {60, R"(Manage MCP servers
3 servers

  User MCPs (/home/u/.config/penlark/config.toml)
    filesystem           · stdio · ✓ connected · 1 tool · 2…
  › remote-wi…erver-name · http · ⚠ needs authentication · …

  Built-in MCPs
    codegraph            · stdio · ○ connect on use · 0 too…)"},
      {120, R"(Manage MCP servers
3 servers

  User MCPs (/home/u/.config/penlark/config.toml)
    filesystem                   · stdio · ✓ connected · 1 tool · 2 resources
  › remote-with-a…ng-server-name · http · ⚠ needs authentication · 0 tools

  Built-in MCPs
    codegraph                    · stdio · ○ connect on use · 0 tools)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderMCPManager(m, c.Width), c.Want) << c.Width;
}

TEST_F(MCPViewTest, ListWindow) {
  MCPManager m;
  for (int i = 1; i <= 25; ++i) m.Snapshot.Servers.push_back(row(base::Sprintf("s%02d", i), "deferred"));
  struct Case {
    int Sel;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {0, R"(Manage MCP servers
25 servers

  User MCPs
  › s01           · stdio · ○ connect o…
    s02           · stdio · ○ connect o…
    s03           · stdio · ○ connect o…
    s04           · stdio · ○ connect o…
    s05           · stdio · ○ connect o…
    s06           · stdio · ○ connect o…
    s07           · stdio · ○ connect o…
    s08           · stdio · ○ connect o…
    s09           · stdio · ○ connect o…
    s10           · stdio · ○ connect o…
↓ 15 more below)"},
      {12, R"(Manage MCP servers
25 servers

↑ 7 more above
  User MCPs
    s08           · stdio · ○ connect o…
    s09           · stdio · ○ connect o…
    s10           · stdio · ○ connect o…
    s11           · stdio · ○ connect o…
    s12           · stdio · ○ connect o…
  › s13           · stdio · ○ connect o…
    s14           · stdio · ○ connect o…
    s15           · stdio · ○ connect o…
    s16           · stdio · ○ connect o…
    s17           · stdio · ○ connect o…
↓ 8 more below)"},
      {24, R"(Manage MCP servers
25 servers

↑ 15 more above
  User MCPs
    s16           · stdio · ○ connect o…
    s17           · stdio · ○ connect o…
    s18           · stdio · ○ connect o…
    s19           · stdio · ○ connect o…
    s20           · stdio · ○ connect o…
    s21           · stdio · ○ connect o…
    s22           · stdio · ○ connect o…
    s23           · stdio · ○ connect o…
    s24           · stdio · ○ connect o…
  › s25           · stdio · ○ connect o…)"},
  };
  for (const auto& c : cases) {
    m.Sel = c.Sel;
    EXPECT_EQ(RenderMCPManager(m, 40), c.Want) << c.Sel;
  }
}

TEST_F(MCPViewTest, EmptyListWithLoadError) {
  MCPManager m;
  m.Snapshot.Err = "parse error";
  EXPECT_EQ(RenderMCPManager(m, 40), R"(Manage MCP servers
0 servers

config: parse error

No MCP servers configured. Use /mcp add…)");
  EXPECT_EQ(MCPManagerHint(m), "↑/↓ navigate · Enter to confirm · Esc to cancel");
}

TEST_F(MCPViewTest, Stages) {
  MCPManager m = threeServers();
  for (int i = 0; i < 16; ++i) {
    m.Snapshot.Servers[0].ToolList.push_back(
        {base::Sprintf("tool_%d", i), base::Sprintf("Does thing number %d with a long description", i)});
  }
  struct Case {
    std::string Name;
    MCPStage Stage;
    std::string Server;
    int Width;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"detail of a connected server", MCPStage::Detail, "filesystem", 60, R"(Filesystem MCP Server

Status:          ✓ connected
Auth:            ✓ authenticated
Transport:       stdio
Config location: /home/u/.config/penlark/config.toml
Connection mode: Connect before chat starts
Capabilities:    tools, resources
Tools:           1
Command:         npx -y server-fs /srv
Env:             A, TOKEN

❯ 1. View tools
  2. Reconnect
  3. Change connection mode
  4. Edit config
  5. Disable for this session
  6. Remove server)"},
      {"detail of a remote server: URL without credentials", MCPStage::Detail,
       "remote-with-a-very-long-server-name", 60,
       R"(Remote-with-a-very-long-server-name MCP Server

Status:          ⚠ needs authentication
Auth:            ✕ not authenticated
Transport:       http
Config location: /home/u/.config/penlark/config.toml
Connection mode: Connect when this MCP is used
Capabilities:    none
Tools:           0
URL:             https://mcp.example/v1?…
Error:           401 Unauthorized see https://auth.example…

❯ 1. Authenticate
  2. Clear authentication
  3. View logs
  4. Change connection mode
  5. Edit config
  6. Disable for this session
  7. Remove server)"},
      {"logs keep their lines", MCPStage::Logs, "remote-with-a-very-long-server-name", 40,
       R"(remote-with-a-very-long-server-name logs

401 Unauthorized
see https://auth.example/authorize)"},
      {"tools overflow", MCPStage::Tools, "filesystem", 60, R"(filesystem tools

  tool_0               Does thing number 0 with a long des…
  tool_1               Does thing number 1 with a long des…
  tool_2               Does thing number 2 with a long des…
  tool_3               Does thing number 3 with a long des…
  tool_4               Does thing number 4 with a long des…
  tool_5               Does thing number 5 with a long des…
  tool_6               Does thing number 6 with a long des…
  tool_7               Does thing number 7 with a long des…
  tool_8               Does thing number 8 with a long des…
  tool_9               Does thing number 9 with a long des…
  tool_10              Does thing number 10 with a long de…
  tool_11              Does thing number 11 with a long de…
  tool_12              Does thing number 12 with a long de…
  tool_13              Does thing number 13 with a long de…
  +2 more tools)"},
      {"mode", MCPStage::Mode, "filesystem", 40, R"(Connection mode for filesystem

  1. Connect when this MCP is used
       Do not pre-connect; connect auto…
  2. Connect in background after sessio…
       New sessions connect automatical…
❯ 3. Connect before chat starts
       New sessions wait for this MCP b…)"},
      {"confirm clear starts on Cancel", MCPStage::ConfirmClearAuth, "filesystem", 40,
       R"(Clear authentication for MCP server "fi…
This removes local auth-like headers, e…

  1. Confirm clear authentication
❯ 2. Cancel)"},
      {"not found", MCPStage::Detail, "", 40, "MCP server not found\n\nEsc to back"},
  };
  for (const auto& c : cases) {
    MCPManager v = m;
    v.Stage = c.Stage;
    v.Name = c.Server;
    v.SelectName(c.Server);
    if (c.Server.empty()) v.Snapshot.Servers.clear();
    v.Mode = 2;
    v.Confirm = 1;
    EXPECT_EQ(RenderMCPManager(v, c.Width), c.Want) << c.Name;
  }
}

TEST_F(MCPViewTest, DetailDrawsAnOutOfRangeCursorOnTheLastAction) {
  MCPManager m = threeServers();
  m.Stage = MCPStage::Detail;
  m.SelectName("codegraph");
  m.Action = 9;
  const std::string text = RenderMCPManager(m, 80);
  EXPECT_NE(text.find("❯ 3. Disable"), std::string::npos) << text;
}

TEST_F(MCPViewTest, OutsideTextIsShownNotObeyed) {
  MCPManager m;
  MCPServerView r = row("evil\x1b]0;title\x07name", "failed");
  r.Error = "boom\x1b[2J";
  m.Snapshot.Servers = {r};
  for (MCPStage st : {MCPStage::List, MCPStage::Detail, MCPStage::Logs}) {
    m.Stage = st;
    const std::string text = RenderMCPManager(m, 80);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace penlark::cli
