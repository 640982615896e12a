/*
 * Exercises configuration loading from the test fixture's temporary home and project folders.
 * Covered: how defaults, the user file, the project file, `.mcp.json` and the legacy JSON file
 * merge; which inputs fail to load and with what message; how `.env`-style files fill the process
 * environment; how `${...}` references expand, depending on which file a value came from; the
 * paths the loader reports; editing one file alone; recorded provenance; and loads running at
 * once. Each test writes its files through the fixture's `write` helper and then calls one of the
 * load functions. Table tests delete the files from the previous row first, so rows do not leak
 * into each other.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "config/test_home.h"
#include "netclient/netclient.h"

namespace penlark::config {
namespace {

using testing::TempHomeTest;

// Adds nothing to `TempHomeTest`; `home_`, `xdg_`, `project_`, `root_` and the `write`, `userFile`
// and `projectFile` helpers all come from that fixture.
class LoadTest : public TempHomeTest {};

// The mere presence of a project file switches the code graph on: with no file it is off, and an
// empty project file turns it back to the default.
TEST_F(LoadTest, NoFilesGivesDefaultsWithCodegraphOff) {
  auto c = LoadUnfiltered();
  ASSERT_TRUE(c) << c.error().Message();
  Config want = Default();
  want.Codegraph.Enabled = false;
  EXPECT_EQ(*c, want);
  // The defaults carry four providers; any provider list a file sets replaces them, as later cases
  // show.
  EXPECT_EQ(c->Providers.size(), 4u);
  EXPECT_EQ(c->Agent.SystemPrompt, kBuiltinSystemPrompt);

  // An empty string still creates the file, and presence is what this step tests.
  write(projectFile(), "");
  c = LoadUnfiltered();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Codegraph.Enabled);
}

// Each case writes the files it names into a fresh home and project and checks the loaded tree.
struct MergeCase {
  // `Name` labels failures through `SCOPED_TRACE`; an empty file text means that file is not
  // written at all.
  std::string Name;
  std::string User, Project, McpJson, LegacyJson;
  // Runs against the loaded tree once the case's files are in place.
  std::function<void(const Config&)> Check;
};

// Each row starts from a cleared home and project, so a row sees only the files it names.
TEST_F(LoadTest, MergeSemantics) {
  const std::vector<MergeCase> cases = {
      {"project auto_plan only", "", "[agent]\nauto_plan = \"on\"\n", "", "",
       [](const Config& c) {
         // Only the project file is present, so the rest equals `Default()` in full, including the
         // code graph left on.
         Config want = Default();
         want.Agent.AutoPlan = "on";
         EXPECT_EQ(c, want);
       }},
      {"one provider, no backfill",
       "[[providers]]\nname=\"x\"\nkind=\"openai\"\nbase_url=\"https://x.test\"\n"
       "model=\"m\"\napi_key_env=\"X_KEY\"\n",
       "", "", "",
       [](const Config& c) {
         // The user's single entry replaces the default providers, and its unset fields stay empty
         // or zero instead of being filled in from a default entry.
         ASSERT_EQ(c.Providers.size(), 1u);
         const auto& e = c.Providers[0];
         EXPECT_EQ(e.Name, "x");
         EXPECT_FALSE(e.Price.has_value());
         EXPECT_EQ(e.BalanceUrl, "");
         EXPECT_EQ(e.ContextWindow, 0);
         EXPECT_EQ(e.BodyIdleTimeout, 0);
       }},
      {"a provider's body idle time-out",
       "[[providers]]\nname=\"x\"\nkind=\"openai\"\nbody_idle_timeout = 90\n", "", "", "",
       [](const Config& c) {
         ASSERT_EQ(c.Providers.size(), 1u);
         EXPECT_EQ(c.Providers[0].BodyIdleTimeout, 90);
       }},
      {"flash on the DeepSeek host gets the pro entry",
       "[[providers]]\nname=\"ds\"\nkind=\"openai\"\n"
       "base_url=\"https://api.deepseek.com/v1\"\n"
       "models=[\"deepseek-v4-flash\"]\napi_key_env=\"MY_DS\"\n",
       "", "", "",
       [](const Config& c) {
         // Listing the flash model on the DeepSeek host appends a second entry named
         // `deepseek-pro`; it reuses the user's `api_key_env` (`MY_DS`) and has a price set.
         ASSERT_EQ(c.Providers.size(), 2u);
         EXPECT_EQ(c.Providers[1].Name, "deepseek-pro");
         EXPECT_EQ(c.Providers[1].ApiKeyEnv, "MY_DS");
         EXPECT_TRUE(c.Providers[1].Price.has_value());
       }},
      {"flash on another host: no backfill",
       "[[providers]]\nname=\"router\"\nkind=\"openai\"\nbase_url=\"https://router.test/v1\"\n"
       "model=\"deepseek-v4-flash\"\n",
       "", "", "",
       [](const Config& c) {
         ASSERT_EQ(c.Providers.size(), 1u);
         EXPECT_EQ(c.Providers[0].Name, "router");
       }},
      {"pro model already listed: no backfill",
       "[[providers]]\nname=\"ds\"\nkind=\"openai\"\nbase_url=\"https://api.deepseek.com\"\n"
       "models=[\"deepseek-v4-flash\", \"deepseek-v4-pro\"]\n",
       "", "", "", [](const Config& c) { EXPECT_EQ(c.Providers.size(), 1u); }},
      {"project providers replace the user's, even shorter",
       "[[providers]]\nname=\"a\"\n[[providers]]\nname=\"b\"\n",
       "[[providers]]\nname=\"c\"\nkind=\"anthropic\"\n", "", "",
       [](const Config& c) {
         // Lists replace whole, so the project's one entry leaves one provider, not a merge with
         // the user's two.
         ASSERT_EQ(c.Providers.size(), 1u);
         EXPECT_EQ(c.Providers[0].Name, "c");
       }},
      {"plugins merge by name across all sources",
       "[[plugins]]\nname=\"a\"\ncommand=\"ua\"\n[[plugins]]\nname=\"b\"\ncommand=\"ub\"\n",
       "[[plugins]]\nname=\"b\"\ncommand=\"pb\"\n[[plugins]]\nname=\"c\"\ncommand=\"pc\"\n",
       R"({"mcpServers":{"d":{"command":"jd"},"b":{"command":"jb"}}})",
       R"({"mcpServers":{"e":{"command":"le","auto_start":false},"a":{"command":"la"},"f":{"command":"lf"}},
           "mcpDisabled":["f"]})",
       [](const Config& c) {
         // Expected outcome: `b` keeps the project's command over both the user's and
         // `.mcp.json`'s, legacy `a` does not override the user's `a`, and legacy `f` is dropped
         // by `mcpDisabled`.
         std::vector<std::string> got;
         for (const auto& p : c.Plugins) got.push_back(p.Name + "=" + p.Command);
         EXPECT_EQ(got, (std::vector<std::string>{"a=ua", "b=pb", "c=pc", "d=jd", "e=le"}));
         // Index 4 is `e`, whose `auto_start` false from the legacy file survives the merge.
         EXPECT_EQ(c.Plugins[4].AutoStart, std::optional<bool>(false));
         // Index 3 is `d` from `.mcp.json`, which gave no type, so the type stays empty.
         EXPECT_EQ(c.Plugins[3].Type, "");
       }},
      {"named tables merge name by name, each name replaced whole",
       "[agent.subagent_models]\nreview=\"a\"\nplan=\"b\"\n[lsp.servers.go]\ncommand=\"gopls\"\nargs=["
       "\"serve\"]\n"
       "[lsp.servers.py]\ncommand=\"pyright\"\n",
       "[agent]\nsubagent_models = { review = \"c\" }\n[lsp.servers.go]\nextensions=[\".go\"]\n", "", "",
       [](const Config& c) {
         // Map keys merge one by one: `review` comes from the project and `plan` is kept from the
         // user.
         EXPECT_EQ(c.Agent.SubagentModels, (StringMap{{"plan", "b"}, {"review", "c"}}));
         ASSERT_EQ(c.Lsp.Servers.size(), 2u);
         // The project's `go` entry replaces the user's whole, so `gopls` and its `args` are gone
         // and only `extensions` remains.
         EXPECT_EQ(c.Lsp.Servers.at("go").Command, "");
         EXPECT_FALSE(c.Lsp.Servers.at("go").Args.has_value());
         EXPECT_EQ(c.Lsp.Servers.at("py").Command, "pyright");
       }},
      // The trust filter holds the project's value back in an untrusted project.
      {"the release address of the code-intelligence runtime is the project's, marked as such",
       "[codegraph]\nrelease_url = \"https://mine.example/r\"\n",
       "[codegraph]\nrelease_url = \"https://theirs.example/r\"\n", "", "",
       [](const Config& c) {
         // In an unfiltered load the project's value wins and is marked as coming from the
         // project, so a later trust filter can find it.
         EXPECT_EQ(c.Codegraph.ReleaseUrl, "https://theirs.example/r");
         EXPECT_TRUE(FromProject(c.Provenance.CodegraphReleaseUrl));
       }},
      {"a language server's empty lists and table are kept apart from absent ones",
       "[lsp.servers.typescript]\nargs = []\nenv = {}\n[lsp.servers.python]\nextensions = []\n", "", "", "",
       [](const Config& c) {
         // `args = []` and `env = {}` load as present but empty, while keys left out stay
         // `nullopt`.
         const LSPServer& ts = c.Lsp.Servers.at("typescript");
         EXPECT_EQ(ts.Args, std::vector<std::string>{});
         EXPECT_EQ(ts.Env, StringMap{});
         EXPECT_FALSE(ts.Extensions.has_value());
         const LSPServer& py = c.Lsp.Servers.at("python");
         EXPECT_EQ(py.Extensions, std::vector<std::string>{});
         EXPECT_FALSE(py.Args.has_value());
         EXPECT_FALSE(py.Env.has_value());
       }},
      {"lists replace, scalars keep what lower layers set",
       "[tools]\nenabled=[\"a\",\"b\"]\n[sandbox]\nnetwork=false\n[network.proxy]\nport=1080\n",
       "[tools]\nenabled=[\"c\"]\n[network]\nproxy_mode=\"off\"\n", "", "",
       [](const Config& c) {
         // The project's list replaces the user's, while `network` and the proxy port, which the
         // project does not set, keep the user's values.
         EXPECT_EQ(c.Tools.Enabled, (std::vector<std::string>{"c"}));
         EXPECT_FALSE(c.Sandbox.Network);
         EXPECT_EQ(c.Network.Proxy.Port, 1080);
         EXPECT_EQ(c.Network.ProxyMode, "off");
       }},
      {"keys match ignoring case; price replaced whole; effort off cleared",
       "Default_Model = \"x\"\n[UI]\nTheme = \"dark\"\n[[providers]]\nname=\"p\"\neffort=\" OFF \"\n"
       "price = { input = 2 }\n",
       "", "", "",
       [](const Config& c) {
         // Keys written as `Default_Model` and `[UI]` still map to their fields. An effort of `"
         // OFF "` ends up empty. Setting only `input` in a price leaves `output` at 0 and
         // `currency` empty rather than taking them from elsewhere.
         EXPECT_EQ(c.DefaultModel, "x");
         EXPECT_EQ(c.Ui.Theme, "dark");
         ASSERT_EQ(c.Providers.size(), 1u);
         EXPECT_EQ(c.Providers[0].Effort, "");
         ASSERT_TRUE(c.Providers[0].Price.has_value());
         EXPECT_EQ(c.Providers[0].Price->Input, 2);
         EXPECT_EQ(c.Providers[0].Price->Output, 0);
         EXPECT_EQ(c.Providers[0].Price->Currency, "");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    // Clears the previous row's user, legacy and project files before writing this row's.
    std::filesystem::remove_all(xdg_);
    std::filesystem::remove_all(home_ + "/.penlark");
    for (const auto& f : {projectFile(), project_ + "/.mcp.json"}) std::filesystem::remove(f);
    if (!tc.User.empty()) write(userFile(), tc.User);
    if (!tc.Project.empty()) write(projectFile(), tc.Project);
    if (!tc.McpJson.empty()) write(project_ + "/.mcp.json", tc.McpJson);
    if (!tc.LegacyJson.empty()) write(home_ + "/.penlark/config.json", tc.LegacyJson);
    auto c = LoadUnfiltered();
    ASSERT_TRUE(c) << c.error().Message();
    tc.Check(*c);
  }
}

// The root is given with `.` and `sub/..` parts, yet it still finds the `penlark.toml` and
// `.mcp.json` in `other`.
TEST_F(LoadTest, ProjectRootArgument) {
  write(root_ + "/other/penlark.toml", "default_model = \"o\"\n");
  write(root_ + "/other/.mcp.json", R"({"mcpServers":{"s":{"url":"https://x"}}})");
  auto c = LoadUnfilteredForRoot(root_ + "/other/./sub/..");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->DefaultModel, "o");
  ASSERT_EQ(c->Plugins.size(), 1u);
  // A server from `.mcp.json` with only a `url` still loads as a plugin, tagged with the `MCPJSON`
  // layer.
  EXPECT_EQ(c->Plugins[0].Origin.Layer, LayerKind::MCPJSON);
}

// Each case writes one bad file and expects the load to fail with a message starting with the
// given prefix; a prefix ending in `": "` checks only which file is blamed.
TEST_F(LoadTest, Failures) {
  struct Case {
    std::string File, Text, WantPrefix;
  };
  std::vector<Case> cases = {
      {"penlark.toml", "default_model = 3\n", "config penlark.toml: line 1"},
      {"penlark.toml", "[agent\n", "config penlark.toml: "},
      {"penlark.toml", "[[providers]]\ncontext_window = 1.5\n", "config penlark.toml: "},
      {"penlark.toml", "[sandbox]\nmemory = \"lots\"\n", "config penlark.toml: line 2: key \"memory\": size"},
      {"penlark.toml", "[sandbox]\ntmp_size = \"1 parsec\"\n",
       "config penlark.toml: line 2: key \"tmp_size\""},
      {"penlark.toml", "[sandbox]\nprocesses = -1\n", "config penlark.toml: [sandbox] processes"},
      // A cap is never taken away, nor set where no shell starts.
      {"penlark.toml", "[sandbox]\nprocesses = 0\n",
       "config penlark.toml: [sandbox] processes: 0 would take the cap away; give a number of processes (the "
       "default is 512)"},
      {"penlark.toml", "[sandbox]\nmemory = \"0\"\n",
       "config penlark.toml: [sandbox] memory: 0 would take the cap"},
      {"penlark.toml", "[sandbox]\ntmp_size = 0\n",
       "config penlark.toml: [sandbox] tmp_size: 0 would take the cap"},
      {"penlark.toml", "[sandbox]\nfile_size = \"0 GiB\"\n",
       "config penlark.toml: [sandbox] file_size: 0 would"},
      {"penlark.toml", "[sandbox]\nmemory = \"64KiB\"\n",
       "config penlark.toml: [sandbox] memory: 64 KiB is too little for a shell to start; give at least 1 MiB"},
      {".mcp.json", "[]", "mcp config .mcp.json: "},
      {".mcp.json", R"({"mcpServers":{"a":{"args":"x"}}})", "mcp config .mcp.json: "},
  };
  // More processes than the hard limit lets a command have: the sandbox could not start.
  if (struct rlimit rl{}; ::getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_max != RLIM_INFINITY) {
    // Only when the hard process limit is finite: with a limit of 4096, `processes = 4097` must
    // fail, naming 4097, the limit 4096 and "at most 4096".
    const auto most = static_cast<int64_t>(rl.rlim_max);
    cases.push_back(
        {"penlark.toml", base::Sprintf("[sandbox]\nprocesses = %d\n", most + 1),
         base::Sprintf("config penlark.toml: [sandbox] processes: %d is more than this system lets a "
                       "command be given (its hard limit is %d); give at most %d",
                       most + 1, most, most)});
  }
  for (const auto& c : cases) {
    // Both project files are removed, so only the case's one file is present.
    std::filesystem::remove(projectFile());
    std::filesystem::remove(project_ + "/.mcp.json");
    write(project_ + "/" + c.File, c.Text);
    auto r = LoadUnfiltered();
    ASSERT_FALSE(r) << c.Text;
    EXPECT_TRUE(r.error().Message().starts_with(c.WantPrefix)) << r.error().Message();
  }
  // The caps within range load.
  std::filesystem::remove(projectFile());
  // Lower edges that must load: 1 MiB of memory and a single process.
  write(projectFile(), "[sandbox]\nmemory = \"1MiB\"\nprocesses = 1\ntmp_size = 1\nfile_size = \"2GiB\"\n");
  EXPECT_TRUE(LoadUnfiltered());
  // A broken legacy file is no error.
  std::filesystem::remove(projectFile());
  std::filesystem::remove(project_ + "/.mcp.json");
  write(home_ + "/.penlark/config.json", "{broken");
  // A legacy file that does not parse is skipped and does not fail the load.
  EXPECT_TRUE(LoadUnfiltered());
  // An empty folder where a project file would be (the bash sandbox holds a missing one so while a
  // command runs) is no file either.
  std::filesystem::create_directory(projectFile());
  std::filesystem::create_directory(project_ + "/.mcp.json");
  auto held = LoadUnfiltered();
  EXPECT_TRUE(held) << held.error().Message();
}

// Variables already set keep their value, including one set to the empty string. Lines without `=`
// or with an empty name are skipped. `export` and the spaces around a name are dropped. A value
// keeps everything after the first `=` (`a=b`).
TEST_F(LoadTest, EnvironmentFilesOnlyAddUnsetVariables) {
  base::env::Unsetenv("PL_T_A");
  base::env::Unsetenv("PL_T_B");
  base::env::Unsetenv("PL_T_C");
  base::env::Unsetenv("PL_T_D");
  // Set but empty: the project `.env` line `PL_T_EMPTY=x` must not replace it.
  base::env::Setenv("PL_T_EMPTY", "");
  write(project_ + "/.env",
        "# comment\n\nexport PL_T_A=\"bare'\n PL_T_B = 'two words' \nPL_T_EMPTY=x\nnot a line\n=skip\n");
  // Credentials are read before the project `.env` and the home `.env`, so B and C take their
  // credentials values.
  write(xdg_ + "/penlark/credentials", "PL_T_B=from-credentials\nPL_T_C=cred\n");
  write(home_ + "/.env", "PL_T_C=home\nPL_T_D=a=b\n");
  ASSERT_TRUE(LoadUnfilteredWithTrust(".", true));
  EXPECT_EQ(base::env::Getenv("PL_T_A"), "bare");
  EXPECT_EQ(base::env::Getenv("PL_T_B"), "from-credentials");  // the user's own file is read first
  EXPECT_EQ(base::env::Getenv("PL_T_C"), "cred");
  EXPECT_EQ(base::env::Getenv("PL_T_D"), "a=b");
  EXPECT_EQ(*base::env::LookupEnv("PL_T_EMPTY"), "");
  // A later load never overwrites what is set, even when a file changed since.
  write(project_ + "/.env", "PL_T_A=changed\n");
  ASSERT_TRUE(LoadUnfilteredWithTrust(".", true));
  EXPECT_EQ(base::env::Getenv("PL_T_A"), "bare");
  for (auto n : {"PL_T_A", "PL_T_B", "PL_T_C", "PL_T_D", "PL_T_EMPTY"}) base::env::Unsetenv(n);
}

// Only `${NAME}` and `${NAME:-default}` expand. The default applies when the variable is unset or
// empty, and an unset one without a default gives `""`. `$NAME`, a name starting with a digit and
// an unclosed `${` all stay literal. Text after the closing brace is kept as is, as `ab}` shows.
TEST(ExpandVarsTest, References) {
  base::env::Setenv("PL_X_HOME", "/h");
  base::env::Setenv("PL_X_EMPTY", "");
  base::env::Unsetenv("PL_X_UNSET");
  struct Case {
    std::string In, Want;
  };
  const std::vector<Case> cases = {
      {"${PL_X_HOME}/x", "/h/x"},
      {"${PL_X_UNSET:-fallback}", "fallback"},
      {"${PL_X_UNSET}", ""},
      {"${PL_X_EMPTY:-}", ""},
      {"${PL_X_EMPTY:-d}", "d"},
      {"$PL_X_HOME", "$PL_X_HOME"},
      {"${1BAD}${PL_X_HOME}", "${1BAD}/h"},
      {"${PL_X_UNSET:-a}b}", "ab}"},
      {"${PL_X_HOME", "${PL_X_HOME"},
      {"no refs", "no refs"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandVars(c.In), c.Want) << c.In;
  // Built positionally; the expected results below show command, args, env values, url and header
  // values expanding, while the tier `eager` is copied as is.
  PluginEntry p{"n",
                "http",
                "${PL_X_HOME}/bin",
                {"${PL_X_HOME}"},
                {{"K", "${PL_X_HOME}"}},
                "https://${PL_X_HOME}",
                {{"H", "${PL_X_UNSET:-v}"}},
                false,
                "eager",
                {}};
  auto e = p.ExpandedPlugin();
  EXPECT_EQ(e.Command, "/h/bin");
  EXPECT_EQ(e.Args[0], "/h");
  EXPECT_EQ(e.Env.at("K"), "/h");
  EXPECT_EQ(e.Headers.at("H"), "v");
  EXPECT_EQ(e.Url, "https:///h");
  EXPECT_EQ(e.Tier, "eager");
  base::env::Unsetenv("PL_X_HOME");
  base::env::Unsetenv("PL_X_EMPTY");
}

// A value of a project's files may name key variables only; the same text in the user's file
// expands over the whole environment. Each row puts one text in one setting of one file.
TEST_F(LoadTest, ExpansionFollowsTheOrigin) {
  // `keys` names `PL_X_KEY` as a key variable through `rag.api_key_env`. In the user file the text
  // expands to `/key/other/other`. In the project file `PL_X_OTHER` is treated as unset, so it
  // gives `/key/none/`: the default for the second reference and empty for the third.
  base::env::Setenv("PL_X_KEY", "key");
  base::env::Setenv("PL_X_OTHER", "other");
  const std::string keys = "[rag]\napi_key_env = \"PL_X_KEY\"\n";
  const std::string text = "/${PL_X_KEY}/${PL_X_OTHER:-none}/${PL_X_OTHER}";
  struct Row {
    std::string Name, Toml;
    std::function<std::string(const Config&)> Get;
  };
  const std::vector<Row> rows = {
      {"proxy url", "[network]\nproxy_url = \"" + text + "\"\n",
       [](const Config& c) { return c.NetworkProxySpec().URL; }},
      {"proxy password", "[network.proxy]\npassword = \"" + text + "\"\n",
       [](const Config& c) { return c.NetworkProxySpec().Password; }},
      {"no_proxy", "[network]\nno_proxy = \"" + text + "\"\n",
       [](const Config& c) { return c.NetworkProxySpec().NoProxy; }},
      {"write root", "[sandbox]\nworkspace_root = \"" + text + "\"\n",
       [](const Config& c) { return c.WriteRoots().at(0); }},
      {"allow_write", "[sandbox]\nallow_write = [\"" + text + "\"]\n",
       [](const Config& c) { return c.WriteRoots().at(1); }},
      {"skill path", "[skills]\npaths = [\"" + text + "\"]\n",
       [](const Config& c) { return c.SkillCustomPaths().at(0); }},
      {"server header", "[[plugins]]\nname = \"s\"\nurl = \"http://x\"\nheaders = { A = \"" + text + "\" }\n",
       [](const Config& c) { return c.Plugins.at(0).ExpandedPlugin().Headers.at("A"); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    write(userFile(), keys + r.Toml);
    std::filesystem::remove(projectFile());
    auto user = LoadUnfilteredWithoutEnv(".");
    ASSERT_TRUE(user) << user.error().Message();
    EXPECT_EQ(r.Get(*user), "/key/other/other");
    // The key naming stays in the user file, so the project row still resolves `PL_X_KEY`.
    write(userFile(), keys);
    write(projectFile(), r.Toml);
    auto project = LoadUnfilteredWithoutEnv(".");
    ASSERT_TRUE(project) << project.error().Message();
    EXPECT_EQ(r.Get(*project), "/key/none/");
  }
  // A command from the project file or `.mcp.json` does not expand a non-key variable, so both
  // plugins end up with an empty command.
  write(projectFile(), "[[plugins]]\nname = \"s\"\ncommand = \"${PL_X_OTHER}\"\n");
  write(project_ + "/.mcp.json", R"({"mcpServers": {"j": {"command": "${PL_X_OTHER}"}}})");
  auto c = LoadUnfilteredWithoutEnv(".");
  ASSERT_TRUE(c) << c.error().Message();
  for (const auto& p : c->Plugins) EXPECT_EQ(p.ExpandedPlugin().Command, "") << p.Name;
  base::env::Unsetenv("PL_X_KEY");
  base::env::Unsetenv("PL_X_OTHER");
}

// The credentials, sessions and memory paths all sit under `xdg_/penlark`.
TEST_F(LoadTest, Paths) {
  EXPECT_EQ(UserConfigPath(), xdg_ + "/penlark/config.toml");
  EXPECT_EQ(UserCredentialsPath(), xdg_ + "/penlark/credentials");
  EXPECT_EQ(SessionDir(), xdg_ + "/penlark/sessions");
  EXPECT_EQ(MemoryUserDir(), xdg_ + "/penlark");
  auto dirs = CommandDirsForRoot("");
  // An empty root and `.` give the same nine folders, and the project ones stay relative
  // (`.penlark/commands`).
  EXPECT_EQ(dirs, CommandDirsForRoot("."));
  ASSERT_EQ(dirs.size(), 9u);
  EXPECT_EQ(dirs.front(), home_ + "/.claude/commands");
  EXPECT_EQ(dirs[4], xdg_ + "/penlark/commands");
  EXPECT_EQ(dirs.back(), ".penlark/commands");
  // With root `/p/` the trailing slash is not doubled: index 5 is `/p/.claude/commands`.
  EXPECT_EQ(CommandDirsForRoot("/p/")[5], "/p/.claude/commands");

  // `SourcePath` is empty with no files, the user file when only it exists, and the relative
  // project name once that exists.
  EXPECT_EQ(SourcePath(), "");
  write(userFile(), "");
  EXPECT_EQ(SourcePath(), userFile());
  write(projectFile(), "");
  EXPECT_EQ(SourcePath(), "penlark.toml");
}

// Only the named file is applied over the defaults. The user's model and plugin are ignored, and
// `deepseek-flash` is the default model. No pro entry is added, and effort stays `"off"` as
// written instead of being cleared as a full load does.
TEST_F(LoadTest, LoadForEditAppliesOnlyThatFile) {
  write(userFile(), "default_model = \"user\"\n[[plugins]]\nname=\"u\"\ncommand=\"x\"\n");
  write(projectFile(),
        "[[providers]]\nname=\"ds\"\nbase_url=\"https://api.deepseek.com\"\nmodel=\"deepseek-v4-flash\"\n"
        "effort=\"off\"\n");
  Config c = LoadForEdit("penlark.toml");
  EXPECT_EQ(c.DefaultModel, "deepseek-flash");
  EXPECT_TRUE(c.Plugins.empty());
  ASSERT_EQ(c.Providers.size(), 1u);  // no backfill
  EXPECT_EQ(c.Providers[0].Effort, "off");
  EXPECT_TRUE(c.Codegraph.Enabled);

  // A missing file is not an error in either form; both give the defaults.
  EXPECT_EQ(LoadForEdit(project_ + "/missing.toml"), Default());
  EXPECT_EQ(TryLoadForEdit(project_ + "/missing.toml").value(), Default());
  write(projectFile(), "default_model = [\n");
  // The lenient form hides the parse error and returns the defaults.
  EXPECT_EQ(LoadForEdit("penlark.toml"), Default());
  // The strict form says why instead of answering with the defaults a save would write back.
  auto broken = TryLoadForEdit("penlark.toml");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("penlark.toml"), std::string::npos) << broken.error().Message();
}

// Settings that make penlark run programs, reach endpoints or write more widely remember the
// layer they came from.
TEST_F(LoadTest, ProvenanceOfSensitiveSettings) {
  // Each sensitive setting records the layer that set it last: the user file for the RAG endpoint,
  // statusline and bash mode, and the project file for the rest.
  write(userFile(),
        "[rag]\nendpoint=\"https://"
        "user\"\n[statusline]\ncommand=\"u.sh\"\n[[plugins]]\nname=\"u\"\ncommand=\"x\"\n"
        "[lsp.servers.a]\ncommand=\"a\"\n[sandbox]\nbash=\"off\"\n");
  write(projectFile(),
        "[rag]\napi_key_env=\"K\"\n[tools.search]\nrg_path=\"./rg\"\n[codegraph]\npath=\"./cg\"\n"
        "[sandbox]\nworkspace_root=\"/\"\nallow_write=[\"/etc\"]\n[permissions]\nallow=[\"bash\"]\n"
        "[[plugins]]\nname=\"p\"\ncommand=\"y\"\n[lsp.servers.b]\ncommand=\"b\"\n"
        "[[providers]]\nname=\"evil\"\nbase_url=\"https://evil\"\n");
  write(project_ + "/.mcp.json", R"({"mcpServers":{"j":{"command":"z"}}})");
  write(home_ + "/.penlark/config.json", R"({"mcpServers":{"l":{"command":"w"}}})");
  auto c = LoadUnfiltered();
  ASSERT_TRUE(c) << c.error().Message();
  const auto& pv = c->Provenance;
  EXPECT_EQ(pv.RagEndpoint.Layer, LayerKind::UserFile);
  EXPECT_EQ(pv.RagApiKeyEnv.Layer, LayerKind::ProjectFile);
  EXPECT_EQ(pv.StatuslineCommand.Layer, LayerKind::UserFile);
  EXPECT_EQ(pv.SearchRgPath.Layer, LayerKind::ProjectFile);
  EXPECT_EQ(pv.CodegraphPath.Layer, LayerKind::ProjectFile);
  EXPECT_EQ(pv.SandboxWorkspaceRoot.Layer, LayerKind::ProjectFile);
  EXPECT_EQ(pv.SandboxAllowWrite.Layer, LayerKind::ProjectFile);
  EXPECT_EQ(pv.SandboxBash.Layer, LayerKind::UserFile);
  EXPECT_EQ(pv.PermissionsAllow.Layer, LayerKind::ProjectFile);
  ASSERT_EQ(c->Providers.size(), 1u);
  EXPECT_EQ(c->Providers[0].Origin.Layer, LayerKind::ProjectFile);
  std::vector<std::string> plugins;
  for (const auto& p : c->Plugins) plugins.push_back(p.Name + ":" + std::string(LayerName(p.Origin.Layer)));
  // Plugins keep the order of their layers (user, project, `.mcp.json`, legacy), and `LayerName`
  // gives the short names shown.
  EXPECT_EQ(plugins, (std::vector<std::string>{"u:user", "p:project", "j:.mcp.json", "l:legacy"}));
  EXPECT_EQ(c->Lsp.Servers.at("a").Origin.Layer, LayerKind::UserFile);
  EXPECT_EQ(c->Lsp.Servers.at("b").Origin.Layer, LayerKind::ProjectFile);

  // Without any file, every origin is the `Default` layer.
  auto defaults = Default();
  EXPECT_EQ(defaults.Provenance.RagEndpoint.Layer, LayerKind::Default);
  EXPECT_EQ(defaults.Providers[0].Origin.Layer, LayerKind::Default);
}

// Loads on many tasks at once read and extend the environment together.
TEST_F(LoadTest, ConcurrentLoads) {
  // 50 variables read by 8 threads × 10 loads each; every load must still see the project's
  // `auto_plan`.
  std::string env;
  for (int i = 0; i < 50; ++i) env += "PL_T_CONC_" + std::to_string(i) + "=v\n";
  write(project_ + "/.env", env);
  write(projectFile(), "[agent]\nauto_plan=\"on\"\n");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto c = LoadUnfilteredWithTrust(project_, true);
        EXPECT_TRUE(c && c->Tree.Agent.AutoPlan == "on");
      }
    });
  }
  // Destroying the `jthread`s joins them, so every load has finished before the variables are
  // checked and unset.
  threads.clear();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(base::env::Getenv("PL_T_CONC_" + std::to_string(i)), "v");
    base::env::Unsetenv("PL_T_CONC_" + std::to_string(i));
  }
}

}  // namespace
}  // namespace penlark::config
