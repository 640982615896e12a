// Run-time management against real files: MCP servers (server-everything over stdio) added,
// connected, disconnected and removed; the code-graph server through a fake launcher; skill
// switches in the user's file; the balance from a loopback endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/config.h"
#include "control/ops_fixture_test.h"
#include "plugin/peers_test.h"

namespace penlark::control {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ManageTest : public testing::OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    everything_ = plugin::testing::Peer("node_modules/@modelcontextprotocol/server-everything/dist/index.js");
  }
  // A [[plugins]] entry running server-everything.
  std::string pluginToml(const std::string& name) const {
    return "[[plugins]]\nname = \"" + name + "\"\ncommand = \"node\"\nargs = [\"" + everything_ + "\", \"stdio\"]\n";
  }
  config::PluginEntry entry(const std::string& name) const {
    config::PluginEntry e;
    e.Name = name;
    e.Command = "node";
    e.Args = {everything_, "stdio"};
    return e;
  }
  size_t toolsOf(const std::string& server) const {
    size_t n = 0;
    for (const auto& name : reg_->Names())
      if (name.starts_with("mcp__" + server + "__")) ++n;
    return n;
  }
  std::string everything_;
};

TEST_F(ManageTest, UntrustedProjectServersAreNotStarted) {
  write(projectFile(), pluginToml("projsrv"));
  auto c = make();
  auto refused = c->ConnectConfiguredMCPServer("projsrv");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no configured MCP server named \"projsrv\"");
  EXPECT_TRUE(c->ConfiguredMCPNames().empty());
  EXPECT_TRUE(c->Submit("/mcp connect projsrv"));
  EXPECT_EQ(notices().back(), "mcp connect: no configured MCP server named \"projsrv\"");
  EXPECT_EQ(c->Host(), nullptr);

  // The trust file trusting the project now changes nothing for this session: it keeps the
  // decision it was built under. A session built trusted has the server.
  ASSERT_TRUE(config::TrustProject(project_, ""));
  EXPECT_TRUE(c->ConfiguredMCPNames().empty());
  EXPECT_FALSE(c->ConnectConfiguredMCPServer("projsrv"));
  EXPECT_EQ(c->Host(), nullptr);
  Options trusted;
  trusted.ProjectTrusted = true;
  c = make(std::move(trusted));
  EXPECT_EQ(c->ConfiguredMCPNames(), std::vector<std::string>{"projsrv"});
  EXPECT_EQ(c->DisconnectedMCPNames(), std::vector<std::string>{"projsrv"});
  EXPECT_TRUE(c->Submit("/mcp connect projsrv"));
  EXPECT_THAT(notices().back(), StartsWith("connected projsrv — "));
  const size_t tools = toolsOf("projsrv");
  EXPECT_GT(tools, 0u);
  EXPECT_TRUE(c->DisconnectedMCPNames().empty());
  // A second connection is refused by the host; the first one's tools stay.
  auto again = c->ConnectConfiguredMCPServer("projsrv");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "server \"projsrv\" is already connected");
  EXPECT_EQ(toolsOf("projsrv"), tools);
  EXPECT_TRUE(c->Submit("/mcp"));
  EXPECT_EQ(notices().back(), "mcp servers\n  projsrv");

  EXPECT_TRUE(c->DisconnectMCPServer("projsrv"));
  EXPECT_EQ(toolsOf("projsrv"), 0u);
  EXPECT_FALSE(c->DisconnectMCPServer("projsrv"));
  EXPECT_EQ(c->DisconnectedMCPNames(), std::vector<std::string>{"projsrv"});
  c->Host()->Close();
}

TEST_F(ManageTest, AddAndRemoveEditOnlyTheDefiningFile) {
  const std::string user_toml =
      "[network]\nproxy_url = \"http://me:secret@proxy.example:8080\"\n\n" + pluginToml("usersrv");
  write(userFile(), user_toml);
  write(projectFile(), "[agent]\nmax_steps = 7\n");
  write(project_ + "/.mcp.json", R"({"mcpServers":{"jsonsrv":{"command":"node","args":["x"]}}})");
  Options trusted;
  trusted.ProjectTrusted = true;
  auto c = make(std::move(trusted));

  auto added = c->AddMCPServer(entry("added"));
  ASSERT_FALSE(added.Err) << added.Err->Message();
  EXPECT_GT(added.Tools, 0);
  EXPECT_EQ(toolsOf("added"), static_cast<size_t>(added.Tools));
  const std::string project = read(projectFile());
  EXPECT_THAT(project, HasSubstr("added"));
  auto project_cfg = config::TryLoadForEdit(projectFile());
  ASSERT_TRUE(project_cfg) << project_cfg.error().Message();
  EXPECT_EQ(project_cfg->Agent.MaxSteps, 7);
  // Nothing the project file did not set is added: a default there would override the user's own.
  for (const char* key : {"default_model", "language", "[permissions]", "[sandbox]"}) {
    EXPECT_THAT(project, Not(HasSubstr(key))) << key;
  }
  for (const char* leaked : {"secret", "usersrv", "jsonsrv"}) EXPECT_THAT(project, Not(HasSubstr(leaked))) << leaked;
  EXPECT_EQ(read(userFile()), user_toml);

  auto removed = c->RemoveMCPServer("added");
  EXPECT_FALSE(removed.Err);
  EXPECT_TRUE(removed.WasConnected);
  EXPECT_EQ(toolsOf("added"), 0u);
  EXPECT_THAT(read(projectFile()), Not(HasSubstr("added")));

  // The user's own server leaves the user's file; the project file is not touched.
  const std::string project_before = read(projectFile());
  removed = c->RemoveMCPServer("usersrv");
  EXPECT_FALSE(removed.Err) << removed.Err->Message();
  EXPECT_FALSE(removed.WasConnected);
  EXPECT_THAT(read(userFile()), Not(HasSubstr("usersrv")));
  EXPECT_THAT(read(userFile()), HasSubstr("secret"));
  EXPECT_EQ(read(projectFile()), project_before);

  removed = c->RemoveMCPServer("jsonsrv");
  ASSERT_TRUE(removed.Err);
  EXPECT_EQ(removed.Err->Message(), "MCP server \"jsonsrv\" is defined in .mcp.json; remove it there");
  removed = c->RemoveMCPServer("nothing");
  ASSERT_TRUE(removed.Err);
  EXPECT_EQ(removed.Err->Message(), "no MCP server named \"nothing\"");

  // A project file that does not read is never overwritten; the server stays connected.
  write(projectFile(), "[agent\nbroken");
  added = c->AddMCPServer(entry("late"));
  ASSERT_TRUE(added.Err);
  EXPECT_THAT(added.Err->Message(), StartsWith("connected, but reloading config to save failed: "));
  EXPECT_GT(added.Tools, 0);
  EXPECT_EQ(read(projectFile()), "[agent\nbroken");
  c->Host()->Close();
}

TEST_F(ManageTest, CodegraphThroughItsLauncher) {
  const std::string launcher = root_ + "/bin/codegraph";
  write(launcher, "#!/bin/sh\nif [ \"$1\" = init ]; then mkdir -p \"$2/.codegraph\"; echo init >> \"" + root_ +
                      "/calls\"; exit 0; fi\nexec node \"" + everything_ + "\" stdio\n");
  ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
  write(userFile(), "[codegraph]\nenabled = false\npath = \"" + launcher + "\"\n");
  auto c = make();
  auto off = c->ConnectConfiguredMCPServer("codegraph");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "codegraph is disabled in config");

  write(userFile(), "[codegraph]\npath = \"" + launcher + "\"\n");
  // An untrusted project cannot point the code graph at a program of its own.
  write(projectFile(), "[codegraph]\npath = \"/bin/false\"\n");
  auto on = c->ConnectConfiguredMCPServer("codegraph");
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_GT(*on, 0);
  EXPECT_EQ(read(root_ + "/calls"), "init\n");
  EXPECT_TRUE(std::filesystem::is_directory(project_ + "/.codegraph"));
  EXPECT_EQ(c->Host()->ServerNames(), std::vector<std::string>{"codegraph"});
  EXPECT_TRUE(c->DisconnectedMCPNames().empty());  // the built-in server has no entry to list
  c->Host()->Close();
}

TEST_F(ManageTest, SkillSwitchesGoToTheUserFile) {
  skill::Skill shown, hidden;
  shown.Name = "Review";
  hidden.Name = "draft";
  Options o;
  o.Skills = {shown};
  o.AllSkills = {shown, hidden};
  auto c = make(std::move(o));
  write(projectFile(), "[agent]\nmax_steps = 3\n");

  auto off = c->SetSkillEnabled("Review", false);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_FALSE(c->SkillEnabled("Review"));
  ASSERT_EQ(c->DisabledSkills().size(), 1u);
  EXPECT_EQ(c->DisabledSkills()[0].Name, "Review");
  ASSERT_TRUE(c->SetSkillEnabled("draft", false));  // discovered only: still known
  EXPECT_EQ(c->DisabledSkills().size(), 2u);
  EXPECT_EQ(read(projectFile()), "[agent]\nmax_steps = 3\n");
  EXPECT_TRUE(c->Submit("/skills enable draft"));
  EXPECT_EQ(notices().back(), "enabled skill draft — restart or refresh the session for the prompt and tools to update");
  EXPECT_TRUE(c->Submit("/skill disable nosuch"));
  EXPECT_EQ(notices().back(), "skill disable: unknown skill: nosuch");

  // A user file that does not read is left as it is.
  write(userFile(), "default_model = [\n");
  auto st = c->SetSkillEnabled("draft", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(read(userFile()), "default_model = [\n");
  EXPECT_TRUE(c->SkillEnabled("draft"));  // an unreadable configuration leaves skills on
  EXPECT_TRUE(c->DisabledSkills().empty());
}

TEST_F(ManageTest, BalanceFromTheProviderEndpoint) {
  srv_.Route("GET", "/user/balance",
             testsupport::Reply::Json(200, R"({"is_available":true,"balance_infos":[{"currency":"CNY",)"
                                           R"("total_balance":"12.50","granted_balance":"0","topped_up_balance":"12.50"}]})"));
  auto none = make()->Balance(base::Context::Background());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(srv_.RequestCount(), 0u);

  Options o;
  o.BalanceURL = srv_.URL() + "/user/balance";
  o.BalanceKey = "sk-test";
  auto b = make(std::move(o))->Balance(base::Context::Background());
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ(billing::Display(*b), "¥12.50");
  EXPECT_EQ(srv_.Requests().back().Header("Authorization"), "Bearer sk-test");
}

}  // namespace
}  // namespace penlark::control
