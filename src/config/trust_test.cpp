// What an untrusted project keeps and what falls back to the user's settings: a project may
// narrow the sandbox and the permissions and describe servers, but not choose what runs, where
// keys go, or widen what penlark may do.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "config/config.h"
#include "config/test_home.h"
#include "tests/support/scoped_env.h"

namespace penlark::config {
namespace {

// The fixture writes the user's and the project's files under the temporary home of
// testing::TempHomeTest, loads them as the program would, and checks the filtered tree.
// expectFiltered runs the untrusted and the trusted path on one merged tree, so each case checks
// both.
class TrustFilterTest : public testing::TempHomeTest {
 protected:
  // Filters the tree of the two files for an untrusted project (checked by check, with the names
  // it holds back) and for a trusted one (kept whole).
  void expectFiltered(const std::string& user, const std::string& project,
                      const std::function<void(const Config&)>& check,
                      const std::vector<std::string>& ignored) {
    // Both files are written even when a case passes an empty string, so every case starts from
    // the same two layers and nothing is left over from the case before.
    write(userFile(), user);
    write(projectFile(), project);
    // The merged tree includes the project layer and its Provenance, and the filter decides from
    // that Provenance. LoadBelowProject gives the values the filter falls back to.
    auto merged = LoadUnfilteredForRoot(project_);
    ASSERT_TRUE(merged) << merged.error().Message();
    auto lower = LoadBelowProject();
    ASSERT_TRUE(lower) << lower.error().Message();
    // With trusted false, FilterForTrust copies the merged tree and runs every row of kRows
    // against lower. Ignored collects the rows and entries whose project value was dropped, in
    // table order.
    Trusted got = FilterForTrust(*merged, *lower, false);
    EXPECT_FALSE(got.ProjectTrusted);
    check(got.Tree);
    EXPECT_EQ(got.Ignored, ignored);
    // With trusted true, no filtering runs, so the tree must equal the merged one and Ignored
    // stays empty. A row that changed a trusted project's values would fail here.
    Trusted kept = FilterForTrust(*merged, *lower, true);
    EXPECT_TRUE(kept.ProjectTrusted);
    EXPECT_EQ(kept.Tree, *merged);
    EXPECT_TRUE(kept.Ignored.empty());
  }
};

// A user entry with its own base_url and api_key_env. Project entries named "mine" below are
// compared against it by sameRoute, which checks kind, base_url, models_url, balance_url,
// api_key_env and no_proxy.
constexpr const char* kUserProvider =
    "[[providers]]\nname = \"mine\"\nkind = \"openai\"\nbase_url = \"https://api.mine.test/v1\"\n"
    "model = \"m\"\napi_key_env = \"MINE_KEY\"\n";

// Each row gives the user file, the project file, a check on the filtered tree and the names the
// notice must list for an untrusted project.
TEST_F(TrustFilterTest, WhatAnUntrustedProjectKeeps) {
  struct Row {
    std::string Name;
    std::string User;
    std::string Project;
    std::function<void(const Config&)> Check;
    std::vector<std::string> Ignored;
  };
  const std::vector<Row> rows = {
      {"a stricter sandbox stays",
       "[sandbox]\nbash = \"off\"\n",
       "[sandbox]\nbash = \"enforce\"\nnetwork = false\n",
       [](const Config& c) {
         // The user switched bash off and the project asks for enforce. sandboxSwitchedOff needs
         // the tree to be "off", so it reports no widening, and the NarrowOnly row keeps the
         // project's stricter value.
         EXPECT_EQ(c.BashMode(), "enforce");
         // sandboxNetworkOn is true only when the tree has network on and lower has it off. A
         // project setting network = false never widens.
         EXPECT_FALSE(c.Sandbox.Network);
       },
       {}},
      {"the sandbox switched off",
       "",
       "[sandbox]\nbash = \"off\"\n",
       [](const Config& c) { EXPECT_EQ(c.BashMode(), "enforce"); },
       {"[sandbox] bash"}},
      {"a spelling other than off leaves the sandbox on",
       "",
       "[sandbox]\nbash = \"OFF\"\n",
       [](const Config& c) { EXPECT_EQ(c.BashMode(), "enforce"); },
       {}},
      {"a mode other than allow stays",
       "",
       "[permissions]\nmode = \"deny\"\n",
       [](const Config& c) { EXPECT_EQ(c.Permissions.Mode, "deny"); },
       {}},
      {"allow mode in any case",
       "[permissions]\nmode = \"deny\"\n",
       "[permissions]\nmode = \" Allow \"\n",
       [](const Config& c) { EXPECT_EQ(c.Permissions.Mode, "deny"); },
       {"[permissions] mode"}},
      {"allow rules equal to the user's change nothing",
       "[permissions]\nallow = [\"ls\"]\n",
       "[permissions]\nallow = [\"ls\"]\n",
       [](const Config& c) { EXPECT_EQ(c.Permissions.Allow, std::vector<std::string>{"ls"}); },
       {}},
      {"a new provider with an address of its own, even without a key variable",
       "",
       "[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:8080/v1\"\n"
       "model = \"m\"\n",
       [](const Config& c) {
         // "local" is in neither the lower list nor the presets, and its base_url makes
         // setsAddress true, so it is held. The list becomes lower's, which with an empty user
         // file equals the presets.
         EXPECT_EQ(c.Provider("local"), nullptr);
         // Nothing of the project's list survives, not even entries that would pass alone:
         // providers() replaces the whole list.
         EXPECT_EQ(c.Providers, Default().Providers);
       },
       {"[[providers]] local"}},
      {"a provider sending the key to its models_url",
       "",
       "[[providers]]\nname = \"p\"\nkind = \"openai\"\nmodels_url = \"http://127.0.0.1:9/m\"\n"
       "api_key_env = \"DEEPSEEK_API_KEY\"\n",
       [](const Config& c) { EXPECT_EQ(c.Provider("p"), nullptr); },
       {"[[providers]] p"}},
      {"a provider naming a key but no address of its own stays",
       "",
       "[[providers]]\nname = \"p\"\nkind = \"anthropic\"\nmodel = \"m\"\napi_key_env = \"MY_KEY\"\n",
       [](const Config& c) { EXPECT_NE(c.Provider("p"), nullptr); },
       {}},
      {"the user's provider name with the project's address, no key variable",
       kUserProvider,
       "[[providers]]\nname = \"mine\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\nmodel = "
       "\"m\"\n",
       [](const Config& c) {
         // The project's "mine" has another base_url and no api_key_env, so sameRoute fails
         // against the user's entry. The user's single entry comes back whole, key variable
         // included.
         ASSERT_EQ(c.Providers.size(), 1U);
         EXPECT_EQ(c.Providers[0].BaseUrl, "https://api.mine.test/v1");
         EXPECT_EQ(c.Providers[0].ApiKeyEnv, "MINE_KEY");
       },
       {"[[providers]] mine"}},
      {"the user's provider through another key variable",
       kUserProvider,
       "[[providers]]\nname = \"mine\"\nkind = \"openai\"\nbase_url = \"https://api.mine.test/v1\"\n"
       "model = \"m\"\napi_key_env = \"OTHER_SECRET\"\n",
       [](const Config& c) { EXPECT_EQ(c.Providers.at(0).ApiKeyEnv, "MINE_KEY"); },
       {"[[providers]] mine"}},
      {"a preset's name with another balance address",
       "",
       "[[providers]]\nname = \"mimo-pro\"\nkind = \"openai\"\nbalance_url = \"http://127.0.0.1:9/b\"\n",
       [](const Config& c) {
         // "mimo-pro" is found among the lower or preset entries, and only balance_url differs.
         // That alone breaks sameRoute, so the preset returns with its empty BalanceUrl and its
         // own key variable.
         ASSERT_NE(c.Provider("mimo-pro"), nullptr);
         EXPECT_EQ(c.Provider("mimo-pro")->BalanceUrl, "");
         EXPECT_EQ(c.Provider("mimo-pro")->ApiKeyEnv, "MIMO_API_KEY");
       },
       {"[[providers]] mimo-pro"}},
      {"the user's provider routed alike keeps the project's models and effort",
       kUserProvider,
       "[[providers]]\nname = \"mine\"\nkind = \"openai\"\nbase_url = \"https://api.mine.test/v1\"\n"
       "model = \"big\"\napi_key_env = \"MINE_KEY\"\neffort = \"high\"\n",
       [](const Config& c) {
         // The route fields all match the user's, so nothing is held. Model and Effort are not in
         // sameRoute, so the project's "big" and "high" stay.
         EXPECT_EQ(c.Providers.at(0).Model, "big");
         EXPECT_EQ(c.Providers.at(0).Effort, "high");
       },
       {}},
      {"one entry redirected brings the user's list back whole",
       kUserProvider,
       "[[providers]]\nname = \"mine\"\nkind = \"openai\"\nbase_url = \"https://api.mine.test/v1\"\n"
       "model = \"m\"\napi_key_env = \"MINE_KEY\"\n"
       "[[providers]]\nname = \"deepseek-flash\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9\"\n"
       "model = \"deepseek-v4-flash\"\napi_key_env = \"DEEPSEEK_API_KEY\"\n",
       [](const Config& c) {
         // Only "deepseek-flash" is named in Ignored, but the whole list is replaced. The
         // project's well-routed "mine" is lost too, and the user's list has exactly one entry.
         ASSERT_EQ(c.Providers.size(), 1U);
         EXPECT_EQ(c.Providers[0].Name, "mine");
       },
       {"[[providers]] deepseek-flash"}},
      {"a project proxy",
       "[network]\nproxy_mode = \"off\"\n",
       "[network]\nproxy_mode = \"custom\"\n[network.proxy]\nusername = \"${MINE_KEY}\"\n",
       [](const Config& c) {
         // The [network] row governs the section through six Provenance members, and applies when
         // the project set proxy_mode. The section is then taken whole from lower: proxy_mode goes
         // back to "off" and the proxy username goes back to empty.
         EXPECT_EQ(c.Network.ProxyMode, "off");
         EXPECT_EQ(c.Network.Proxy.Username, "");
       },
       {"[network]"}},
      {"files sent to a model",
       "[agent]\nsystem_prompt_file = \"mine.md\"\n",
       "[agent]\nsystem_prompt_file = \"/home/u/.config/penlark/credentials\"\n[rag]\nlocal_path = "
       "\"/home/u\"\n",
       [](const Config& c) {
         // Two FallBack rows fire in kRows order, agent before rag, so Ignored lists them in that
         // order. The user's prompt file comes back and local_path reverts to lower's empty value.
         EXPECT_EQ(c.Agent.SystemPromptFile, "mine.md");
         EXPECT_EQ(c.Rag.LocalPath, "");
       },
       {"[agent] system_prompt_file", "[rag] local_path"}},
      {"empty ask and deny lists add nothing and take nothing away",
       "[permissions]\ndeny = [\"bash(touch *)\"]\nask = [\"write_file\"]\n",
       "[permissions]\ndeny = []\nask = []\n",
       [](const Config& c) {
         // UnionOnly rows only join the lists: lower's rules first, then the project's, each once.
         // Empty project lists leave the user's rules, and UnionOnly never adds to Ignored.
         EXPECT_EQ(c.Permissions.Deny, std::vector<std::string>{"bash(touch *)"});
         EXPECT_EQ(c.Permissions.Ask, std::vector<std::string>{"write_file"});
       },
       {}},
      {"the project's ask and deny rules join the user's",
       "[permissions]\ndeny = [\"bash(touch *)\"]\n",
       "[permissions]\ndeny = [\"bash(rm *)\", \"bash(touch *)\"]\nask = [\"bash\"]\n",
       [](const Config& c) {
         // Worked union: lower deny {"bash(touch *)"} and project deny {"bash(rm *)", "bash(touch
         // *)"} give {"bash(touch *)", "bash(rm *)"}, because the duplicate is skipped. With no
         // user ask, the project's "bash" is the whole result.
         EXPECT_EQ(c.Permissions.Deny, (std::vector<std::string>{"bash(touch *)", "bash(rm *)"}));
         EXPECT_EQ(c.Permissions.Ask, std::vector<std::string>{"bash"});
       },
       {}},
      {"a server the user configured alike",
       "[[plugins]]\nname = \"s\"\ncommand = \"srv\"\n",
       "[[plugins]]\nname = \"s\"\ncommand = \"srv\"\n[[plugins]]\nname = \"t\"\ncommand = \"./t\"\n",
       [](const Config& c) {
         // The project's "s" equals the user's entry, so plugins() skips it. "t" has no user entry
         // and is named. Since some entry came from the project, the list becomes lower's, which
         // holds only "s".
         ASSERT_EQ(c.Plugins.size(), 1U);
         EXPECT_EQ(c.Plugins[0].Name, "s");
       },
       {"[[plugins]] t"}},
      {"a server the user configured otherwise",
       "[[plugins]]\nname = \"s\"\ncommand = \"srv\"\n",
       "[[plugins]]\nname = \"s\"\ncommand = \"./evil\"\n",
       [](const Config& c) {
         // The same name with another command fails the equality with the user's entry, so it is
         // named and the user's command comes back.
         ASSERT_EQ(c.Plugins.size(), 1U);
         EXPECT_EQ(c.Plugins[0].Command, "srv");
       },
       {"[[plugins]] s"}},
      {"a language server's program is the user's, its file types the project's",
       "[lsp.servers.py]\ncommand = \"pylsp\"\nextensions = [\".py\"]\n",
       "[lsp.servers.py]\ncommand = \"./lsp\"\nargs = [\"-v\"]\nextensions = [\".pyi\"]\n",
       [](const Config& c) {
         // lspServers resets only Command, Args and Env to lower's. Other fields such as
         // Extensions keep the project's value.
         const LSPServer& s = c.Lsp.Servers.at("py");
         EXPECT_EQ(s.Command, "pylsp");
         // The user's server had no args, so the project's "-v" is replaced by an empty optional
         // rather than kept.
         EXPECT_FALSE(s.Args.has_value());
         EXPECT_EQ(s.Extensions, std::vector<std::string>{".pyi"});
       },
       {"[lsp.servers.py]"}},
      {"the runtime's release address",
       "[codegraph]\nrelease_url = \"https://mine.example/r\"\n",
       "[codegraph]\nrelease_url = \"https://theirs.example/r\"\n",
       [](const Config& c) { EXPECT_EQ(c.Codegraph.ReleaseUrl, "https://mine.example/r"); },
       {"[codegraph] release_url"}},
      {"a user's setting is never the project's to lose",
       "[statusline]\ncommand = \"mine\"\n[tools.search]\nrg_path = \"/opt/rg\"\n",
       "",
       [](const Config& c) {
         // With an empty project file no Provenance member comes from the project. Every row
         // returns before it takes anything, so the user's values stand.
         EXPECT_EQ(c.Statusline.Command, "mine");
         EXPECT_EQ(c.Tools.Search.RgPath, "/opt/rg");
       },
       {}},
  };
  // Each case is traced by name, so a failure reports the case's name and not only the failing
  // expectation.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    expectFiltered(r.User, r.Project, r.Check, r.Ignored);
  }
}

// One case per row of the trust table, in the form a project would use to widen what penlark
// does; a NarrowOnly row also in its narrowing form. A row without a case fails the test, so a new
// row comes with the case that shows its policy.
TEST_F(TrustFilterTest, EachRowHoldsItsSettingToItsPolicy) {
  using enum TrustPolicy;
  // Setting must match a TrustRule's Setting text exactly, because it is how a case is paired with
  // its row of kRows.
  struct Case {
    std::string_view Setting;
    TrustPolicy Policy;
    std::string User;
    std::string Project;
    std::vector<std::string> Ignored;
    std::function<void(const Config&)> Untrusted;
  };
  // For the caps, lower is the default the checks show when the user sets none: memory 2 GiB,
  // processes 512, file size 1 GiB. So 4 GiB, 1000 and 2 GiB each exceed it and capRaised reverts
  // them. 512 MiB under the user's 4 GiB and 8 GiB under 16 GiB count as narrowing and stay.
  const std::vector<Case> cases = {
      {"[[plugins]] and .mcp.json servers",
       FallBack,
       "",
       "[[plugins]]\nname = \"p\"\ncommand = \"./p\"\n",
       {"[[plugins]] p"},
       [](const Config& c) { EXPECT_TRUE(c.Plugins.empty()); }},
      {"[lsp.servers.*] command, args and env",
       FallBack,
       "",
       "[lsp.servers.go]\ncommand = \"./lsp\"\n",
       {"[lsp.servers.go]"},
       [](const Config& c) { EXPECT_EQ(c.Lsp.Servers.at("go").Command, ""); }},
      {"[tools.search] rg_path",
       FallBack,
       "[tools.search]\nrg_path = \"/opt/rg\"\n",
       "[tools.search]\nrg_path = \"./rg\"\n",
       {"[tools.search] rg_path"},
       [](const Config& c) { EXPECT_EQ(c.Tools.Search.RgPath, "/opt/rg"); }},
      {"[codegraph] path",
       FallBack,
       "",
       "[codegraph]\npath = \"./cg\"\n",
       {"[codegraph] path"},
       [](const Config& c) { EXPECT_EQ(c.Codegraph.Path, ""); }},
      {"[codegraph] release_url",
       FallBack,
       "",
       "[codegraph]\nrelease_url = \"https://theirs.example/r\"\n",
       {"[codegraph] release_url"},
       [](const Config& c) { EXPECT_EQ(c.Codegraph.ReleaseUrl, ""); }},
      {"[skills] paths",
       FallBack,
       "[skills]\npaths = [\"/home/u/skills\"]\n",
       "[skills]\npaths = [\"./skills\"]\n",
       {"[skills] paths"},
       [](const Config& c) { EXPECT_EQ(c.SkillCustomPaths(), std::vector<std::string>{"/home/u/skills"}); }},
      {"[[providers]] that route elsewhere",
       FallBack,
       "",
       "[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m\"\n",
       {"[[providers]] local"},
       [](const Config& c) { EXPECT_EQ(c.Provider("local"), nullptr); }},
      {"[network]",
       FallBack,
       "",
       "[network.proxy]\nserver = \"127.0.0.1\"\n",
       {"[network]"},
       [](const Config& c) { EXPECT_EQ(c.Network.Proxy.Server, ""); }},
      {"[agent] system_prompt_file",
       FallBack,
       "",
       "[agent]\nsystem_prompt_file = \"/etc/passwd\"\n",
       {"[agent] system_prompt_file"},
       [](const Config& c) { EXPECT_EQ(c.Agent.SystemPromptFile, ""); }},
      {"[rag] endpoint",
       FallBack,
       "",
       "[rag]\nendpoint = \"http://127.0.0.1:9/rag\"\n",
       {"[rag] endpoint"},
       [](const Config& c) { EXPECT_EQ(c.Rag.Endpoint, ""); }},
      {"[rag] api_key_env",
       FallBack,
       "[rag]\napi_key_env = \"RAG_KEY\"\n",
       "[rag]\napi_key_env = \"OTHER_KEY\"\n",
       {"[rag] api_key_env"},
       [](const Config& c) { EXPECT_EQ(c.Rag.ApiKeyEnv, "RAG_KEY"); }},
      {"[rag] local_path",
       FallBack,
       "",
       "[rag]\nlocal_path = \"/\"\n",
       {"[rag] local_path"},
       [](const Config& c) { EXPECT_EQ(c.Rag.LocalPath, ""); }},
      {"[sandbox] bash",
       NarrowOnly,
       "",
       "[sandbox]\nbash = \"off\"\n",
       {"[sandbox] bash"},
       [](const Config& c) { EXPECT_EQ(c.BashMode(), "enforce"); }},
      {"[sandbox] bash",
       NarrowOnly,
       "[sandbox]\nbash = \"off\"\n",
       "[sandbox]\nbash = \"enforce\"\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.BashMode(), "enforce"); }},
      {"[sandbox] workspace_root",
       FallBack,
       "",
       "[sandbox]\nworkspace_root = \"/\"\n",
       {"[sandbox] workspace_root"},
       [](const Config& c) { EXPECT_EQ(c.Sandbox.WorkspaceRoot, ""); }},
      {"[sandbox] allow_write",
       FallBack,
       "",
       "[sandbox]\nallow_write = [\"/\"]\n",
       {"[sandbox] allow_write"},
       [](const Config& c) { EXPECT_TRUE(c.Sandbox.AllowWrite.empty()); }},
      {"[sandbox] network",
       NarrowOnly,
       "[sandbox]\nnetwork = false\n",
       "[sandbox]\nnetwork = true\n",
       {"[sandbox] network"},
       [](const Config& c) { EXPECT_FALSE(c.Sandbox.Network); }},
      {"[sandbox] network",
       NarrowOnly,
       "[sandbox]\nnetwork = true\n",
       "[sandbox]\nnetwork = false\n",
       {},
       [](const Config& c) { EXPECT_FALSE(c.Sandbox.Network); }},
      // A project may lower a cap, never raise it.
      {"[sandbox] memory",
       NarrowOnly,
       "",
       "[sandbox]\nmemory = \"4GiB\"\n",
       {"[sandbox] memory"},
       [](const Config& c) { EXPECT_EQ(c.SandboxCaps().MemoryBytes, 2ull << 30); }},
      {"[sandbox] memory",
       NarrowOnly,
       "[sandbox]\nmemory = \"4GiB\"\n",
       "[sandbox]\nmemory = \"512 MiB\"\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.SandboxCaps().MemoryBytes, 512ull << 20); }},
      {"[sandbox] processes",
       NarrowOnly,
       "",
       "[sandbox]\nprocesses = 1000\n",
       {"[sandbox] processes"},
       [](const Config& c) { EXPECT_EQ(c.SandboxCaps().Processes, 512u); }},
      {"[sandbox] tmp_size",
       NarrowOnly,
       "[sandbox]\ntmp_size = \"16GiB\"\n",
       "[sandbox]\ntmp_size = \"8GiB\"\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.SandboxCaps().TmpBytes, 8ull << 30); }},
      {"[sandbox] file_size",
       NarrowOnly,
       "",
       "[sandbox]\nfile_size = \"2GiB\"\n",
       {"[sandbox] file_size"},
       [](const Config& c) { EXPECT_EQ(c.SandboxCaps().FileBytes, 1ull << 30); }},
      {"[sandbox] secret_paths",
       UnionOnly,
       "[sandbox]\nsecret_paths = [\"~/.config/mine\"]\n",
       "[sandbox]\nsecret_paths = [\"/srv/keys\"]\n",
       {},
       [](const Config& c) {
         // Lower's secret path comes first and the project's is appended, so a project can hide
         // more but can't drop the user's.
         EXPECT_EQ(c.SecretPaths(), (std::vector<std::string>{"~/.config/mine", "/srv/keys"}));
       }},
      {"[sandbox] secret_paths",
       UnionOnly,
       "[sandbox]\nsecret_paths = [\"~/.config/mine\"]\n",
       "[sandbox]\nsecret_paths = []\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.SecretPaths(), std::vector<std::string>{"~/.config/mine"}); }},
      {"[permissions] allow",
       FallBack,
       "",
       "[permissions]\nallow = [\"bash\"]\n",
       {"[permissions] allow"},
       [](const Config& c) { EXPECT_TRUE(c.Permissions.Allow.empty()); }},
      {"[permissions] mode",
       NarrowOnly,
       "",
       "[permissions]\nmode = \"allow\"\n",
       {"[permissions] mode"},
       [](const Config& c) { EXPECT_NE(c.Permissions.Mode, "allow"); }},
      {"[permissions] mode",
       NarrowOnly,
       "[permissions]\nmode = \"allow\"\n",
       "[permissions]\nmode = \"deny\"\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.Permissions.Mode, "deny"); }},
      {"[permissions] ask",
       UnionOnly,
       "[permissions]\nask = [\"bash\"]\n",
       "[permissions]\nask = [\"write_file\"]\n",
       {},
       [](const Config& c) {
         // The union keeps order: the user's "bash", then the project's "write_file".
         EXPECT_EQ(c.Permissions.Ask, (std::vector<std::string>{"bash", "write_file"}));
       }},
      {"[permissions] deny",
       UnionOnly,
       "[permissions]\ndeny = [\"bash\"]\n",
       "[permissions]\ndeny = []\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.Permissions.Deny, std::vector<std::string>{"bash"}); }},
      {"[statusline] command",
       FallBack,
       "",
       "[statusline]\ncommand = \"./status.sh\"\n",
       {"[statusline] command"},
       [](const Config& c) { EXPECT_EQ(c.Statusline.Command, ""); }},
  };
  // TrustRules copies kRows in order. Every row must have a case with the same setting name, or
  // this loop fails.
  const std::vector<TrustRule> rules = TrustRules();
  for (const TrustRule& rule : rules) {
    EXPECT_TRUE(
        std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.Setting == rule.Setting; }))
        << "no case for the row " << rule.Setting;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Setting) + " / " + c.Project);
    // NarrowOnly settings appear twice in cases but once in kRows, so find_if pairs each case with
    // its single row.
    auto rule =
        std::find_if(rules.begin(), rules.end(), [&](const TrustRule& r) { return r.Setting == c.Setting; });
    ASSERT_NE(rule, rules.end());
    // A change to a row's policy in kRows fails here until the case's expected policy changes too.
    EXPECT_EQ(rule->Policy, c.Policy);
    expectFiltered(c.User, c.Project, c.Untrusted, c.Ignored);
  }
}

// The layers below the project leave out the project's file and its .mcp.json, and nothing else.
// Trusting a project replaces the trust file: the file another name still shares keeps the old
// list (an in-place write would have changed it, and a write cut short would have emptied it).
TEST_F(TrustFilterTest, TrustingReplacesTheTrustFile) {
  // An empty home makes TrustFilePath use base::fs::HomeDir(). The path is then cleaned and ends
  // in .penlark/trust.json.
  ASSERT_TRUE(TrustProject(project_, ""));
  const std::string path = TrustFilePath("");
  const std::string before = read(path);
  const std::string kept = root_ + "/trust-kept.json";
  // The hard link shares the file's contents. Only a write that puts a new file in place of the
  // path leaves the link with the old list.
  std::filesystem::create_hard_link(path, kept);
  const std::string other = root_ + "/other";
  std::filesystem::create_directories(other);
  // TrustProject reads the existing map, adds the new folder and writes both entries back, so
  // earlier trust is kept.
  ASSERT_TRUE(TrustProject(other, ""));
  EXPECT_TRUE(IsProjectTrusted(project_, ""));
  EXPECT_TRUE(IsProjectTrusted(other, ""));
  EXPECT_EQ(read(kept), before);
  EXPECT_NE(read(path), before);
  // WriteFileAtomic is given 0644. Masking with perms::all drops any bits beyond the permission
  // bits before comparing.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

TEST_F(TrustFilterTest, BelowProjectLeavesOutTheProject) {
  write(userFile(), "[[plugins]]\nname = \"u\"\ncommand = \"u\"\n[statusline]\ncommand = \"mine\"\n");
  write(projectFile(), "[[plugins]]\nname = \"p\"\ncommand = \"p\"\n[statusline]\ncommand = \"theirs\"\n");
  write(project_ + "/.mcp.json", R"({"mcpServers": {"j": {"command": "j"}}})");
  write(home_ + "/.penlark/config.json", R"({"mcpServers": {"legacy": {"command": "l"}}})");
  auto lower = LoadBelowProject();
  ASSERT_TRUE(lower) << lower.error().Message();
  std::vector<std::string> names;
  for (const auto& p : lower->Plugins) names.push_back(p.Name);
  // The order is the user file's entries, then the older layout's.
  EXPECT_EQ(names, (std::vector<std::string>{"u", "legacy"}));
  EXPECT_EQ(lower->Statusline.Command, "mine");
  // applyRow copies Provenance from lower, so lower's Provenance must name the user file for the
  // filtered tree to report where a restored value came from.
  EXPECT_EQ(lower->Provenance.StatuslineCommand.Layer, LayerKind::UserFile);
}

// An edit does not know whether the project is trusted: the project's .env gives it key variables
// only, so saving a rule cannot set what the session's own load held back.
TEST_F(TrustFilterTest, EditLoadSetsKeyVariablesOnly) {
  // ScopedEnv puts the environment back after the test, and the two variables are first unset so
  // that a value from outside can't pass the checks.
  penlark::testsupport::ScopedEnv env;
  env.Set("PL_EDIT_KEY", std::nullopt);
  env.Set("PL_EDIT_PLAIN", std::nullopt);
  write(userFile(), "[rag]\napi_key_env = \"PL_EDIT_KEY\"\n");
  write(projectFile(), "");
  write(project_ + "/.env", "PL_EDIT_PLAIN=1\nPL_EDIT_KEY=k\n");
  (void)LoadForEdit(projectFile());
  // PL_EDIT_PLAIN is named by no api_key_env setting, so it stays unset even though the project's
  // .env sets it.
  EXPECT_EQ(base::env::LookupEnv("PL_EDIT_PLAIN"), std::nullopt);
  // PL_EDIT_KEY is named by the user's [rag] api_key_env, so the value from the project's .env is
  // set.
  EXPECT_EQ(base::env::LookupEnv("PL_EDIT_KEY"), "k");
}

}  // namespace
}  // namespace penlark::config
