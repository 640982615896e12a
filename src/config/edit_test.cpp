#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <functional>
#include <sstream>

#include "config/config.h"
#include "config/test_home.h"
#include "permission/permission.h"

namespace penlark::config {
namespace {

TEST(EditTest, SimpleSetters) {
  Config c = Default();
  ASSERT_TRUE(c.SetAutoPlan(" ASK "));
  EXPECT_EQ(c.Agent.AutoPlan, "on");
  EXPECT_EQ(c.SetAutoPlan("yes").error().Message(), "auto_plan \"yes\": must be off|on");
  EXPECT_EQ(c.Agent.AutoPlan, "on");

  ASSERT_TRUE(c.SetLanguage("AUTO"));
  EXPECT_EQ(c.Language, "");
  ASSERT_TRUE(c.SetLanguage(" En "));
  EXPECT_EQ(c.Language, "en");
  EXPECT_EQ(c.SetLanguage("fr").error().Message(), "language \"fr\": must be auto|en|zh");
  EXPECT_EQ(c.SetDesktopLanguage("fr").error().Message(), "desktop language \"fr\": must be auto|en|zh");

  ASSERT_TRUE(c.SetProviderEffort("deepseek-pro", " MAX "));
  EXPECT_EQ(c.Provider("deepseek-pro")->Effort, "max");
  EXPECT_EQ(c.SetProviderThinking("nope", "on").error().Message(),
            "set provider thinking: no provider \"nope\"");
}

// Commands typed through an input method often carry a full-width (U+3000) or no-break
// (U+00A0) space, and effort or thinking texts may hold letters outside ASCII.
TEST(EditTest, TrimsUnicodeSpaceAndFoldsCase) {
  Config c = Default();
  ASSERT_TRUE(c.SetProviderEffort("deepseek-pro", "\u3000\u00c9LEV\u00c9\u00a0"));
  EXPECT_EQ(c.Provider("deepseek-pro")->Effort, "\u00e9lev\u00e9");
  ASSERT_TRUE(c.SetProviderThinking("deepseek-pro", "\u00a0\u00c4N "));
  EXPECT_EQ(c.Provider("deepseek-pro")->Thinking, "\u00e4n");
  ASSERT_TRUE(c.SetLanguage("\u3000EN\u3000"));
  EXPECT_EQ(c.Language, "en");
  ASSERT_TRUE(c.SetAutoPlan("on\u3000"));
  EXPECT_EQ(c.Agent.AutoPlan, "on");
  ASSERT_TRUE(c.AddPermissionRule("\u00a0Allow", "bash(git *)\u3000"));
  EXPECT_EQ(c.Permissions.Allow, (std::vector<std::string>{"bash(git *)"}));
  ASSERT_TRUE(c.SetSkillEnabled("\u3000review\u3000", false));
  EXPECT_EQ(c.Skills.DisabledSkills, (std::vector<std::string>{"review"}));
  PluginEntry p;
  p.Name = "remote";
  p.Type = "\u3000HTTP";
  p.Url = "\u3000";
  EXPECT_EQ(c.UpsertPlugin(p).error().Message(),
            "plugin \"remote\": url is required for a \u3000HTTP server");
}

TEST(EditTest, UpsertProvider) {
  Config c = Default();
  ProviderEntry e;
  e.Name = "deepseek-pro";
  e.Kind = "openai";
  e.BaseUrl = "https://x";
  e.Model = "m";
  ASSERT_TRUE(c.UpsertProvider(e));
  ASSERT_EQ(c.Providers.size(), 4u);
  EXPECT_EQ(c.Providers[1], e);  // replaced whole: fields left empty are empty now
  EXPECT_FALSE(c.Providers[1].Price.has_value());
  e.Name = "DeepSeek-Pro";
  ASSERT_TRUE(c.UpsertProvider(e));
  EXPECT_EQ(c.Providers.size(), 5u);

  struct Case {
    ProviderEntry Entry;
    std::string Want;
  };
  auto entry = [](std::string name, std::string kind, std::string url, std::string model) {
    ProviderEntry p;
    p.Name = std::move(name);
    p.Kind = std::move(kind);
    p.BaseUrl = std::move(url);
    p.Model = std::move(model);
    p.Models = {"listed"};
    return p;
  };
  const std::vector<Case> cases = {
      {entry(" ", "openai", "u", "m"), "provider: name is required"},
      {entry("p ", " ", "u", "m"), "provider \"p \": kind is required"},
      {entry("p", "openai", "", "m"), "provider \"p\": base_url is required"},
      {entry("p", "openai", "u", ""), "provider \"p\": model is required"},
  };
  for (const auto& tc : cases) EXPECT_EQ(c.UpsertProvider(tc.Entry).error().Message(), tc.Want);
  EXPECT_EQ(c.Providers.size(), 5u);
}

TEST(EditTest, PluginsAndRules) {
  Config c = Default();
  PluginEntry p;
  p.Name = "remote";
  p.Type = "Streamable-HTTP";
  p.Url = "https://x";
  ASSERT_TRUE(c.UpsertPlugin(p));
  p.Type = "ws";
  EXPECT_EQ(c.UpsertPlugin(p).error().Message(),
            "plugin \"remote\": unknown type \"ws\" (want stdio|http|sse)");
  p.Type = "sse";
  p.Url = " ";
  EXPECT_EQ(c.UpsertPlugin(p).error().Message(), "plugin \"remote\": url is required for a sse server");
  PluginEntry s;
  s.Name = "local";
  EXPECT_EQ(c.UpsertPlugin(s).error().Message(), "plugin \"local\": command is required for a stdio server");
  s.Command = "srv";
  ASSERT_TRUE(c.UpsertPlugin(s));
  EXPECT_TRUE(c.RemovePlugin("remote"));
  EXPECT_FALSE(c.RemovePlugin("remote"));
  ASSERT_EQ(c.Plugins.size(), 1u);

  ASSERT_TRUE(c.AddPermissionRule(" Allow ", " bash(git *) "));
  ASSERT_TRUE(c.AddPermissionRule("allow", "bash(git *)"));
  EXPECT_EQ(c.Permissions.Allow, (std::vector<std::string>{"bash(git *)"}));
  EXPECT_EQ(c.AddPermissionRule("block", "bash").error().Message(),
            "unknown permission list \"block\" (want allow|ask|deny)");
  EXPECT_EQ(c.AddPermissionRule("deny", " (x) ").error().Message(),
            "invalid permission rule \"(x)\" (want \"ToolName\" or \"ToolName(glob)\")");

  c.Skills.DisabledSkills = {"review", "bad name", "review"};
  ASSERT_TRUE(c.SetSkillEnabled(" review ", false));
  EXPECT_EQ(c.Skills.DisabledSkills, (std::vector<std::string>{"review"}));
  ASSERT_TRUE(c.SetSkillEnabled("review", true));
  EXPECT_TRUE(c.Skills.DisabledSkills.empty());
  EXPECT_FALSE(c.SetSkillEnabled("bad name", false));
}

class EditFileTest : public testing::TempHomeTest {};

TEST_F(EditFileTest, RagSettersSave) {
  write(projectFile(), "default_model = \"keep\"\n");
  Config c = LoadForEdit("penlark.toml");
  EXPECT_EQ(c.SetRAGTopK(0).error().Message(), "top_k must be between 1 and 50, got 0");
  EXPECT_FALSE(c.SetRAGTopK(51));
  EXPECT_EQ(LoadForEdit("penlark.toml").Rag.TopK, 0);
  ASSERT_TRUE(c.SetRAGTopK(50));
  EXPECT_EQ(LoadForEdit("penlark.toml").Rag.TopK, 50);

  write(project_ + "/corpus/a.txt", "x");
  EXPECT_EQ(c.SetRAGLocalPath("corpus/a.txt").error().Message(),
            "path \"corpus/a.txt\" is not a valid directory");
  ASSERT_TRUE(c.SetRAGLocalPath("./corpus/"));
  Config back = LoadForEdit("penlark.toml");
  EXPECT_EQ(back.Rag.LocalPath, project_ + "/corpus");
  EXPECT_EQ(back.Rag.Mode, "local");
  EXPECT_TRUE(back.Rag.Enabled);
  EXPECT_EQ(back.DefaultModel, "keep");
  ASSERT_TRUE(c.SetRAGEndpoint(" https://kb "));
  EXPECT_EQ(LoadForEdit("penlark.toml").Rag.Endpoint, " https://kb ");
  EXPECT_EQ(LoadForEdit("penlark.toml").Rag.Mode, "remote");
  EXPECT_EQ(mode(projectFile()), 0600u);
}

// The file's keys as TOML text in one canonical form.
std::string canonical(const std::string& text) {
  std::ostringstream os;
  os << toml::toml_formatter{toml::parse(text)};
  return os.str();
}

PluginEntry stdioPlugin(std::string name, std::string command) {
  PluginEntry p;
  p.Name = std::move(name);
  p.Command = std::move(command);
  return p;
}

// An edit writes what the change altered and nothing else: no defaults (a project file holding
// them would override the user's own settings), the file's other keys and entries as they were.
TEST_F(EditFileTest, EditFileWritesOnlyTheChange) {
  struct Case {
    std::string Name;
    std::optional<std::string> Before;  // nullopt: no file
    std::function<base::Status(Config&)> Change;
    std::string Want;
  };
  const std::string two = "[agent]\nmax_steps = 9\n\n[[plugins]]\nname = \"a\"\ncommand = \"x\"\ntier = \"lazy\"\n"
                          "headers = { Authorization = \"Bearer t\", Accept = \"text/plain\" }\n\n"
                          "[[plugins]]\nname = \"b\"\ncommand = \"y\"\n";
  auto plugin = [](Config& c, const std::string& name) -> PluginEntry& {
    for (auto& p : c.Plugins) {
      if (p.Name == name) return p;
    }
    throw std::runtime_error("no plugin " + name);
  };
  const std::vector<Case> cases = {
      {"one entry's tier", two,
       [&](Config& c) {
         plugin(c, "a").Tier = "eager";
         return base::Ok();
       },
       "[agent]\nmax_steps = 9\n[[plugins]]\nname = \"a\"\ncommand = \"x\"\ntier = \"eager\"\n"
       "headers = { Authorization = \"Bearer t\", Accept = \"text/plain\" }\n"
       "[[plugins]]\nname = \"b\"\ncommand = \"y\"\n"},
      {"a header dropped", two,
       [&](Config& c) {
         plugin(c, "a").Headers.erase("Authorization");
         return base::Ok();
       },
       "[agent]\nmax_steps = 9\n[[plugins]]\nname = \"a\"\ncommand = \"x\"\ntier = \"lazy\"\n"
       "headers = { Accept = \"text/plain\" }\n[[plugins]]\nname = \"b\"\ncommand = \"y\"\n"},
      {"an entry removed", two,
       [](Config& c) { return c.RemovePlugin("a") ? base::Ok() : base::Fail("no a"); },
       "[agent]\nmax_steps = 9\n[[plugins]]\nname = \"b\"\ncommand = \"y\"\n"},
      {"an entry added to a missing file", std::nullopt,
       [](Config& c) { return c.UpsertPlugin(stdioPlugin("new", "z")); },
       "[[plugins]]\nname = \"new\"\ncommand = \"z\"\n"},
      {"a section switch", "default_model = \"keep\"\n",
       [](Config& c) {
         c.Codegraph.Enabled = false;
         return base::Ok();
       },
       "default_model = \"keep\"\n[codegraph]\nenabled = false\n"},
      {"a value set to what the file holds", two, [](Config&) { return base::Ok(); }, two},
      // The setter writes the whole tree itself before the edit settles what stays.
      {"a setter that saves itself", "default_model = \"keep\"\n", [](Config& c) { return c.SetRAGTopK(7); },
       "default_model = \"keep\"\n[rag]\ntop_k = 7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(projectFile());
    if (c.Before) write(projectFile(), *c.Before);
    ASSERT_TRUE(EditFile(projectFile(), c.Change));
    // Fields the renderer spells out for an entry (its type, say) may join the changed entry.
    std::string got = canonical(read(projectFile()));
    for (const std::string extra : {"type = 'stdio'\n"}) {
      for (size_t at; (at = got.find(extra)) != std::string::npos;) got.erase(at, extra.size());
    }
    EXPECT_EQ(got, canonical(c.Want));
    EXPECT_EQ(mode(projectFile()), 0600u);
  }
}

// The user's own choices survive an edit of the project file.
TEST_F(EditFileTest, EditOfTheProjectFileKeepsTheUserSettings) {
  write(userFile(), "default_model = \"mine\"\nlanguage = \"en\"\n[permissions]\nmode = \"allow\"\n");
  write(projectFile(), "[[plugins]]\nname = \"p\"\ncommand = \"x\"\n");
  ASSERT_TRUE(EditFile(projectFile(), [](Config& c) {
    c.Plugins[0].Tier = "background";
    return base::Ok();
  }));
  auto cfg = LoadForRoot(".");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->DefaultModel, "mine");
  EXPECT_EQ(cfg->Language, "en");
  EXPECT_EQ(cfg->Permissions.Mode, "allow");
  ASSERT_EQ(cfg->Plugins.size(), 1u);
  EXPECT_EQ(cfg->Plugins[0].Tier, "background");
}

TEST_F(EditFileTest, EditFileLeavesAFileThatDoesNotLoad) {
  const std::string broken = "[[plugins]\nname = ";
  write(projectFile(), broken);
  bool called = false;
  EXPECT_FALSE(EditFile(projectFile(), [&](Config&) {
    called = true;
    return base::Ok();
  }));
  EXPECT_FALSE(called);
  EXPECT_EQ(read(projectFile()), broken);
  // A change that fails writes nothing either.
  write(projectFile(), "default_model = \"x\"\n");
  EXPECT_EQ(EditFile(projectFile(), [](Config&) { return base::Fail("no"); }).error().Message(), "no");
  EXPECT_EQ(read(projectFile()), "default_model = \"x\"\n");
}

TEST_F(EditFileTest, ClearAuthenticationInTheDefiningFile) {
  write(projectFile(),
        "[[plugins]]\nname = \"both\"\ntype = \"http\"\nurl = \"https://x/mcp?key=1\"\n"
        "headers = { Authorization = \"Bearer t\", Accept = \"text/plain\" }\n"
        "[[plugins]]\nname = \"clean\"\ncommand = \"c\"\n");
  const std::string mcp = R"({"mcpServers":{"both":{"url":"https://x/mcp?key=2"}}})";
  write(project_ + "/.mcp.json", mcp);
  auto r = ClearPluginAuthenticationInSource("both");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(r->Path, "penlark.toml");
  EXPECT_EQ(r->Entry.Url, "https://x/mcp");
  Config back = LoadForEdit("penlark.toml");
  EXPECT_EQ(back.Plugins[0].Headers, (StringMap{{"Accept", "text/plain"}}));
  EXPECT_EQ(read(project_ + "/.mcp.json"), mcp);

  std::string before = read(projectFile());
  r = ClearPluginAuthenticationInSource("clean");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Changed);
  EXPECT_EQ(read(projectFile()), before);

  auto missing = ClearPluginAuthenticationInSource("nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "clear plugin authentication: no plugin \"nowhere\"");
}

// An always-allow answer is saved as a rule in the project file and allows that exact call
// once the configuration is loaded again.
TEST_F(EditFileTest, RememberedRuleAllowsTheCallAfterReload) {
  write(projectFile(), "[agent]\nmax_steps = 9\n");
  Config c = LoadForEdit("penlark.toml");
  ASSERT_TRUE(c.AddPermissionRule("allow", "bash=npm install"));
  ASSERT_TRUE(c.SaveTo("penlark.toml"));
  auto loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Agent.MaxSteps, 9);
  const auto& p = loaded->Permissions;
  auto policy = permission::New(p.Mode, p.Allow, p.Ask, p.Deny);
  EXPECT_EQ(policy.Decide("bash", false, R"({"command":"npm install"})"), permission::Decision::Allow);
  EXPECT_EQ(policy.Decide("bash", false, R"({"command":"npm install x"})"), permission::Decision::Ask);
}

}  // namespace
}  // namespace penlark::config
