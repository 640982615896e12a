// Slash-argument completion and the management listings as the user sees them.
#include "control/slash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "control/ops_fixture_test.h"
#include "hook/runner.h"
#include "memory/memory.h"
#include "tests/support/scoped_env.h"

namespace penlark::control {
namespace {

// Checks argument completion and the management listings from the user's side. The first test
// feeds lines to SlashArgItems with a fixed SlashArgData and checks the labels and start offset
// for each line. The other tests use the OpsTest fixture, which writes project configuration,
// builds Controllers with make and reads back the notices they post.
skill::Skill sk(const std::string& name, skill::Scope scope, std::string desc = "", bool sub = false) {
  skill::Skill s;
  s.Name = name;
  s.Scope = scope;
  s.Description = std::move(desc);
  if (sub) s.RunAs = skill::RunAs::Subagent;
  return s;
}

// ConfiguredMCP repeats "git" from MCPServers and holds a blank " " entry, so "/mcp tools "
// exercises both de-duplication and blank skipping. "draft" appears only among the disabled
// skills.
SlashArgData data() {
  SlashArgData d;
  d.Skills = {sk("review", skill::Scope::Project), sk("explore", skill::Scope::Builtin)};
  d.DisabledSkills = {sk("draft", skill::Scope::Global)};
  d.MCPServers = {"ev", "git"};
  d.ConfiguredMCP = {"git", " ", "docs"};
  d.DisconnectedMCP = {"docs"};
  d.ModelRefs = {"ds/flash", "ds/pro"};
  // CurrentModel equals the second reference, so only model[1] should carry the "current" hint.
  d.CurrentModel = "ds/pro";
  return d;
}

std::vector<std::string> labels(const std::vector<SlashItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Label);
  return out;
}

TEST(SlashArgItemsTest, RowsForEachCommand) {
  struct Case {
    std::string Line;
    std::vector<std::string> Labels;
    size_t Start;
  };
  // Start is the byte offset just after the last blank. "/mcp rm a b" gives 10, the offset of "b",
  // and no rows, because only the first argument of rm completes. "/theme" has no blank at all, so
  // it gives no rows and 0.
  const Case cases[] = {
      {"/theme", {}, 0},
      {"/theme ",
       {"auto", "light", "dark", "graphite", "ember", "aurora", "midnight", "sandstone", "porcelain", "linen", "glacier"},
       7},
      {"/theme dark", {}, 7},  // typed out in full
      {"/theme d", {"dark"}, 7},
      {"/mcp ", {"add", "connect", "show", "tools", "remove"}, 5},
      {"/mcp rm ", {"ev", "git"}, 8},
      {"/mcp rm a b", {}, 10},
      {"/mcp add srv --h", {"--http", "--header"}, 13},
      {"/mcp add srv h", {}, 13},
      {"/mcp connect ", {"docs"}, 13},
      {"/mcp tools ", {"ev", "git", "docs"}, 11},  // once each, blanks skipped
      {"/skills enable ", {"draft"}, 15},
      {"/skill ", {"show", "enable", "disable", "new", "paths"}, 7},
      {"/skill cat r", {"review"}, 11},
      {"/skill\tdisable ", {"review", "explore"}, 15},
      {"/model ", {"ds/flash", "ds/pro"}, 7},
      {"/model x y", {}, 9},
      {"/language EN", {"en"}, 10},
      {"/auto-plan ", {"off", "on"}, 11},
      {"/rag t", {"topk"}, 5},
      {"/hooks ", {"list", "trust"}, 7},
      {"/unknown x", {}, 9},
      {"/hooks list ", {}, 12},
  };
  const SlashArgData d = data();
  for (const auto& cs : cases) {
    auto [items, start] = SlashArgItems(cs.Line, d);
    EXPECT_EQ(labels(items), cs.Labels) << cs.Line;
    EXPECT_EQ(start, cs.Start) << cs.Line;
  }
  auto [model, start] = SlashArgItems("/model ", d);
  EXPECT_EQ(model[0].Hint, "");
  EXPECT_EQ(model[1].Hint, "current");
  auto [mcp, s2] = SlashArgItems("/mcp co", d);
  ASSERT_EQ(mcp.size(), 1u);
  // Comparing the whole row relies on SlashItem's defaulted operator==, so Insert's trailing space
  // and Descend are checked as well.
  EXPECT_EQ(mcp[0], (SlashItem{.Label = "connect", .Insert = "connect ", .Hint = "connect a configured MCP server", .Descend = true}));
  auto [enable, s3] = SlashArgItems("/skills enable ", d);
  EXPECT_EQ(enable[0].Hint, "global");
}

class SlashConfigTest : public testing::OpsTest {};

TEST_F(SlashConfigTest, EffortLevelsComeFromTheCurrentModel) {
  SlashArgData d;
  d.CurrentModel = "nosuch/model";
  EXPECT_TRUE(SlashArgItems("/effort ", d).first.empty());
  // This content cannot be parsed, so the configuration fails to load and /effort has no rows even
  // for a model name that would otherwise resolve.
  write(projectFile(), "default_model = [\n");
  d.CurrentModel = "deepseek-pro";
  EXPECT_TRUE(SlashArgItems("/effort ", d).first.empty());  // the configuration does not load

  // A project's own model: its rows under the session's decision, whatever the trust file says.
  write(projectFile(),
        "[[providers]]\nname = \"theirs\"\nkind = \"anthropic\"\nbase_url = \"http://127.0.0.1:1\"\n"
        "model = \"m\"\napi_key_env = \"PL_SLASH_KEY\"\n");
  // The trust file now records the project, yet rows still appear only after ProjectTrusted is
  // set. The session's flag decides, and the trust file does not.
  ASSERT_TRUE(config::TrustProject(project_, ""));
  d.CurrentModel = "theirs";
  EXPECT_TRUE(SlashArgItems("/effort ", d).first.empty());
  d.ProjectTrusted = true;
  // Six rows: one for each level that the resolved provider's effort capability lists.
  EXPECT_EQ(SlashArgItems("/effort ", d).first.size(), 6u);
}

TEST_F(SlashConfigTest, ListingsAsTheUserSeesThem) {
  // A session in a trusted project, whose own provider the listings then show.
  write(project_ + "/AGENTS.md", "# Notes\n- keep tabs\n");
  testsupport::ScopedEnv env;
  // Setting the key variable makes provider "mine" count in the /model listing, which lists only
  // providers whose key variable is non-empty.
  env.Set("PL_SLASH_KEY", "k");
  write(projectFile(),
        "[[providers]]\nname = \"mine\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:1\"\nmodels = [\"a\", \"b\"]\n"
        "api_key_env = \"PL_SLASH_KEY\"\n");
  Options o;
  o.ProjectTrusted = true;
  o.Skills = {sk("review", skill::Scope::Project, "reviews a change"), sk("explore", skill::Scope::Builtin, "looks around", true)};
  o.Memory = std::make_shared<memory::Set>(memory::Load(project_, ""));
  auto c = make(std::move(o));
  struct Case {
    std::string Line;
    std::string Want;
  };
  // "/skills disable" without a name, and "/mcp connect" without a name, fall back to their
  // listings.
  const Case cases[] = {
      {"/skills", "skills (2)\n  /review — reviews a change\n  /explore 🧬 — looks around"},
      {"/skills disable", "skills (2)\n  /review — reviews a change\n  /explore 🧬 — looks around"},
      {"/memory", "memory files\n  (project) " + project_ + "/AGENTS.md"},
      {"/hooks", "hooks: none active — configure in .penlark/settings.json (project, after trust) or "
                 "~/.penlark/settings.json (global)"},
      {"/mcp connect", "mcp: no servers connected — add one in penlark.toml ([[plugins]]) or a project .mcp.json"},
  };
  for (const auto& cs : cases) {
    EXPECT_TRUE(c->Submit(cs.Line)) << cs.Line;
    EXPECT_EQ(notices().back(), cs.Want) << cs.Line;
  }
  EXPECT_TRUE(c->Submit("/model"));
  // The "active" label comes from the Controller built by the fixture, while the provider lines
  // come from the project file written above.
  EXPECT_THAT(notices().back(), ::testing::StartsWith("models (active: fake/model)\n"));
  EXPECT_THAT(notices().back(), ::testing::HasSubstr("\n  mine/a\n  mine/b\n"));
  EXPECT_THAT(notices().back(), ::testing::EndsWith("\nswitch with the model switcher, or type /model <provider/model>"));

  // make with default options gives no skills and no memory set, so both listings show their hint
  // texts.
  auto bare = make();
  EXPECT_TRUE(bare->Submit("/skills"));
  EXPECT_EQ(notices().back(), "skills: none defined — invoke a built-in like /init, or author one with install_skill");
  EXPECT_TRUE(bare->Submit("/memory"));
  EXPECT_EQ(notices().back(), "memory: none — add with “/remember <note>” or run /init to generate AGENTS.md");

  // Start failures alone: no leading empty line.
  Options with_host;
  // The host has a recorded failure but no connected server, so the notice starts directly with
  // the failure header. The transport of this bare spec is shown as stdio.
  with_host.Host = std::make_shared<plugin::Host>();
  plugin::Spec broken;
  broken.Name = "bad";
  with_host.Host->RecordFailure(broken, base::Error("spawn failed\nsecond line"));
  auto failing = make(std::move(with_host));
  EXPECT_TRUE(failing->Submit("/mcp"));
  EXPECT_EQ(notices().back(), "MCP startup failures:\n  bad (stdio): spawn failed second line");
}

}  // namespace
}  // namespace penlark::control
