#include "doctor/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace penlark::doctor {
namespace {

TEST(DoctorRedact, HomeOnlyAsAWholePathElement) {
  testsupport::ScopedEnv env;
  env.Set("HOME", "/Users/ann");
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {"/Users/ann/x", "~/x"},
      {"/Users/ann", "~"},
      {"/Users/anna/x", "/Users/anna/x"},
      {"/Users/annx", "/Users/annx"},
      {"/opt/Users/ann/x", "/opt/Users/ann/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactHome(c.In), c.Want) << c.In;
  EXPECT_EQ(RedactHomeAll({"/Users/ann/a", "/b"}), (std::vector<std::string>{"~/a", "/b"}));

  env.Set("HOME", "");
  EXPECT_EQ(RedactHome("/Users/ann/x"), "/Users/ann/x");
}

TEST(DoctorHostOnly, NeverUserPathOrQuery) {
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {"https://user:secret@api.example.com:8443/v1/chat?key=abc#frag", "api.example.com:8443"},
      {"https://api.example.com/v1?token=x", "api.example.com"},
      {"http://127.0.0.1:9000", "127.0.0.1:9000"},
      {"http://[::1]:9000/x", "[::1]:9000"},
      {"api.example.com/v1", ""},  // no scheme: no host part
      {"localhost:8080", ""},      // read as a scheme and an opaque part
      {"", ""},
      {"::not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HostOnly(c.In), c.Want) << c.In;
}

TEST(DoctorPluginTarget, UrlThenCommandElseNothing) {
  config::PluginEntry url_entry, cmd_entry, bare_cmd, nothing;
  url_entry.Type = "http";
  url_entry.Command = "/bin/ignored";
  url_entry.Url = "https://u:p@mcp.example.com:7000/mcp?k=v";
  cmd_entry.Command = "/usr/local/bin/mcp-fs";
  bare_cmd.Command = "npx";
  EXPECT_EQ(PluginTarget(url_entry), "mcp.example.com:7000");
  EXPECT_EQ(PluginTarget(cmd_entry), "mcp-fs");
  EXPECT_EQ(PluginTarget(bare_cmd), "npx");
  EXPECT_EQ(PluginTarget(nothing), "");
}

class DoctorSessions : public testsupport::TempDirTest {};

TEST_F(DoctorSessions, CountsListedSessionsAndBytesOfEveryJsonlBelow) {
  const std::string one = "{\"role\":\"user\",\"content\":\"hello\"}\n";
  write("a.jsonl", one);
  write("b.jsonl", one + one);
  write("notes.txt", "not counted");
  std::filesystem::create_directories(path("branches/deep"));
  write("branches/deep/c.jsonl", one);  // bytes count, the session does not

  SessionsReport r = CollectSessions(dir_);
  EXPECT_EQ(r.Dir, dir_);
  EXPECT_EQ(r.Count, 2);
  EXPECT_EQ(r.Bytes, static_cast<int64_t>(4 * one.size()));
  EXPECT_EQ(r.Error, "");
}

TEST_F(DoctorSessions, MissingOrUnsetDirectoryIsNoError) {
  SessionsReport missing = CollectSessions(path("nowhere"));
  EXPECT_EQ(missing.Count, 0);
  EXPECT_EQ(missing.Bytes, 0);
  EXPECT_EQ(missing.Error, "");

  SessionsReport unset = CollectSessions("");
  EXPECT_EQ(unset.Dir, "");
  EXPECT_EQ(unset.Count, 0);
}

// A report with every field set, and one with nothing optional: the two views side by side.
Report fullReport() {
  Report r;
  r.Version = "1.2.3";
  r.OS = "linux";
  r.Arch = "amd64";
  r.CWD = "~/novel";
  r.Config = {.SourcePath = "~/novel/penlark.toml",
              .UserPath = "~/.config/penlark/config.toml",
              .DefaultModel = "deepseek-flash"};
  r.Providers = {
      {.Name = "deepseek-flash",
       .Kind = "openai",
       .BaseURLHost = "api.deepseek.com",
       .Model = "deepseek-chat",
       .Models = {"deepseek-chat", "deepseek-reasoner"},
       .APIKeyEnv = "DEEPSEEK_API_KEY",
       .KeyPresent = true,
       .IsDefault = true,
       .ContextWindow = 128000},
      {.Name = "local", .Kind = "anthropic"},
  };
  r.Keys = {{.Name = "DEEPSEEK_API_KEY", .From = "~/.config/penlark/credentials"},
            {.Name = "GITHUB_TOKEN", .From = "environment"}};
  r.Plugins = {{.Name = "fs", .Transport = "stdio", .AutoStart = false, .Target = "mcp-fs"},
               {.Name = "mystery", .Transport = "stdio", .AutoStart = true}};
  r.Codegraph = {.Enabled = true,
                 .AutoInstall = false,
                 .Version = "v0.9.7",
                 .CacheDir = "~/.cache/penlark/codegraph/v0.9.7",
                 .Resolved = true,
                 .Path = "~/bin/codegraph"};
  r.LSP = {.Enabled = true, .Servers = 2};
  r.Sessions = {.Dir = "~/.config/penlark/sessions", .Count = 3, .Bytes = 4096, .Error = "permission denied"};
  r.Sandbox = {.Bash = "enforce",
               .Network = false,
               .WriteRoots = {"~/novel", "/tmp/out"},
               .Available = false,
               .Missing = {"bubblewrap (bwrap) is not installed", "install bubblewrap"}};
  r.Network = {.ProxyMode = "auto", .Proxy = "environment", .NoProxy = true};
  r.Permission = {.Mode = "", .AllowRules = 1, .AskRules = 0, .DenyRules = 2};
  r.Warnings = {"penlark.toml: line 3: expected '='"};
  return r;
}

Report bareReport() {
  Report r;
  r.Version = "dev";
  r.OS = "linux";
  r.Arch = "arm64";
  r.Codegraph.Version = "v0.9.7";
  r.Sandbox.Bash = "off";
  r.Network.ProxyMode = "off";
  r.Network.Proxy = "direct";
  r.Permission.Mode = "allow";
  return r;
}

TEST(DoctorRender, TextOfAFullReport) {
  const char* want =
      "penlark 1.2.3 doctor\n"
      "  system       linux/amd64\n"
      "  cwd          ~/novel\n"
      "  config       ~/novel/penlark.toml\n"
      "  user config  ~/.config/penlark/config.toml\n"
      "  model        deepseek-flash\n"
      "  warning: penlark.toml: line 3: expected '='\n"
      "\n"
      "providers\n"
      "  deepseek-flash   openai   api.deepseek.com         key:present default\n"
      "  local            anthropic (no host)                key:missing\n"
      "\n"
      "keys\n"
      "  1 set from ~/.config/penlark/credentials\n"
      "  1 set from environment\n"
      "  child processes get none of them, nor any variable with a word KEY, TOKEN, SECRET, PASSWORD, PASSWD,\n"
      "  PASS, PAT, JWT, DSN, CREDENTIAL(S) or AUTH in its name or a URL with a password in its value; a line\n"
      "  that runs unasked gets only the basics (PATH, HOME, locale, terminal, git settings); your own ! lines\n"
      "  and the hooks of ~/.penlark/settings.json get everything\n"
      "\n"
      "plugins\n"
      "  fs               stdio    mcp-fs\n"
      "  mystery          stdio    (redacted)\n"
      "\n"
      "codegraph\n"
      "  enabled      true\n"
      "  auto_install false\n"
      "  version      v0.9.7\n"
      "  resolved     resolved\n"
      "\n"
      "lsp\n"
      "  enabled      true\n"
      "  servers      2 configured overrides\n"
      "\n"
      "sessions\n"
      "  dir          ~/.config/penlark/sessions\n"
      "  saved        3\n"
      "  bytes        4096\n"
      "  warning      permission denied\n"
      "\n"
      "sandbox\n"
      "  bash         enforce (inactive: bubblewrap (bwrap) is not installed — a shell line you allow runs "
      "unconfined; to sandbox it, install bubblewrap)\n"
      "  network      false\n"
      "  write_roots  ~/novel, /tmp/out\n"
      "  strict       does not start: no sandbox for shell commands here: bubblewrap (bwrap) is not installed, "
      "so every shell line no allow rule covers asks before it runs; to let lines that only read run without "
      "asking, install bubblewrap\n"
      "\n"
      "network\n"
      "  proxy_mode   auto\n"
      "  proxy        environment\n"
      "  no_proxy     true\n"
      "\n"
      "permissions\n"
      "  mode         ask\n"
      "  rules        allow:1 ask:0 deny:2\n";
  EXPECT_EQ(RenderText(fullReport()), want);
}

TEST(DoctorRender, TextFallbacksOfABareReport) {
  const char* want =
      "penlark dev doctor\n"
      "  system       linux/arm64\n"
      "  config       not found - using defaults\n"
      "  user config  unavailable\n"
      "  model        (none)\n"
      "\n"
      "providers\n"
      "\n"
      "keys\n"
      "  none set\n"
      "  child processes get none of them, nor any variable with a word KEY, TOKEN, SECRET, PASSWORD, PASSWD,\n"
      "  PASS, PAT, JWT, DSN, CREDENTIAL(S) or AUTH in its name or a URL with a password in its value; a line\n"
      "  that runs unasked gets only the basics (PATH, HOME, locale, terminal, git settings); your own ! lines\n"
      "  and the hooks of ~/.penlark/settings.json get everything\n"
      "\n"
      "plugins\n"
      "  none configured\n"
      "\n"
      "codegraph\n"
      "  enabled      false\n"
      "  auto_install false\n"
      "  version      v0.9.7\n"
      "  resolved     missing\n"
      "\n"
      "lsp\n"
      "  enabled      false\n"
      "  servers      0 configured overrides\n"
      "\n"
      "sessions\n"
      "  dir          unavailable\n"
      "  saved        0\n"
      "  bytes        0\n"
      "\n"
      "sandbox\n"
      "  bash         off\n"
      "  network      false\n"
      "  write_roots  \n"
      "  strict       does not start: [sandbox] bash is \"off\", so every shell line no allow rule covers asks "
      "before it runs; to let lines that only read run without asking, set [sandbox] bash = \"enforce\"\n"
      "\n"
      "network\n"
      "  proxy_mode   off\n"
      "  proxy        direct\n"
      "  no_proxy     false\n"
      "\n"
      "permissions\n"
      "  mode         allow\n"
      "  rules        allow:0 ask:0 deny:0\n";
  EXPECT_EQ(RenderText(bareReport()), want);
}

TEST(DoctorRender, JsonKeepsOrderAndLeavesOutEmptyFields) {
  const char* full =
      R"({"version":"1.2.3","os":"linux","arch":"amd64","cwd":"~/novel",)"
      R"("config":{"source_path":"~/novel/penlark.toml","user_path":"~/.config/penlark/config.toml",)"
      R"("default_model":"deepseek-flash"},)"
      R"("providers":[{"name":"deepseek-flash","kind":"openai","base_url_host":"api.deepseek.com",)"
      R"("model":"deepseek-chat","models":["deepseek-chat","deepseek-reasoner"],"api_key_env":"DEEPSEEK_API_KEY",)"
      R"("key_present":true,"is_default":true,"context_window":128000},)"
      R"({"name":"local","kind":"anthropic","key_present":false,"is_default":false}],)"
      R"("keys":[{"name":"DEEPSEEK_API_KEY","from":"~/.config/penlark/credentials"},)"
      R"({"name":"GITHUB_TOKEN","from":"environment"}],)"
      R"("plugins":[{"name":"fs","transport":"stdio","auto_start":false,"target":"mcp-fs"},)"
      R"({"name":"mystery","transport":"stdio","auto_start":true}],)"
      R"("codegraph":{"enabled":true,"auto_install":false,"version":"v0.9.7",)"
      R"("cache_dir":"~/.cache/penlark/codegraph/v0.9.7","resolved":true,"path":"~/bin/codegraph"},)"
      R"("lsp":{"enabled":true,"servers":2},)"
      R"("sessions":{"dir":"~/.config/penlark/sessions","count":3,"bytes":4096,"error":"permission denied"},)"
      R"("sandbox":{"bash":"enforce","network":false,"write_roots":["~/novel","/tmp/out"],"available":false,"strict":false},)"
      R"("network":{"proxy_mode":"auto","proxy":"environment","no_proxy":true},)"
      R"("permission":{"mode":"","allow_rules":1,"ask_rules":0,"deny_rules":2},)"
      R"("warnings":["penlark.toml: line 3: expected '='"]})";
  EXPECT_EQ(base::json::Marshal(ToJSON(fullReport())), full);

  const char* bare =
      R"({"version":"dev","os":"linux","arch":"arm64","config":{"default_model":""},"providers":null,)"
      R"("codegraph":{"enabled":false,"auto_install":false,"version":"v0.9.7","resolved":false},)"
      R"("lsp":{"enabled":false,"servers":0},"sessions":{"count":0,"bytes":0},)"
      R"("sandbox":{"bash":"off","network":false,"available":false,"strict":false},)"
      R"("network":{"proxy_mode":"off","proxy":"direct","no_proxy":false},)"
      R"("permission":{"mode":"allow","allow_rules":0,"ask_rules":0,"deny_rules":0}})";
  EXPECT_EQ(base::json::Marshal(ToJSON(bareReport())), bare);
}

class DoctorCollect : public testsupport::TempDirTest {};

TEST_F(DoctorCollect, FromAGivenConfiguration) {
  testsupport::ScopedEnv env;
  env.Set("HOME", dir_);
  env.Set("XDG_CONFIG_HOME", dir_ + "/.config");
  env.Set("DOCTOR_TEST_KEY", "sk-secret-value");
  env.Set("DOCTOR_TEST_EMPTY", "");

  config::Config cfg = config::Default();
  cfg.DefaultModel = "second";
  config::ProviderEntry first, second;
  first.Name = "first";
  first.Kind = "openai";
  first.BaseUrl = "https://me:pw@llm.example.org:8443/v1?q=1";
  first.Model = "m1";
  first.ApiKeyEnv = "DOCTOR_TEST_KEY";
  first.ContextWindow = 64000;
  second.Name = "second";
  second.Kind = "openai";
  second.BaseUrl = "llm.example.org/v1";
  second.Models = {"a", "b"};
  second.ApiKeyEnv = "DOCTOR_TEST_EMPTY";
  cfg.Providers = {first, second};
  config::PluginEntry srv;
  srv.Name = "srv";
  srv.Url = "https://x:y@mcp.example.org/mcp?token=t";
  srv.AutoStart = false;
  cfg.Plugins = {srv};
  cfg.Sandbox.Bash = "strict";
  cfg.Sandbox.WorkspaceRoot = dir_ + "/book";
  cfg.Permissions.Mode = "";
  cfg.Permissions.Deny = {"bash(rm *)"};

  Report r = Collect("9.9", &cfg);
  EXPECT_EQ(r.Version, "9.9");
  EXPECT_EQ(r.OS, BuildOS());
  EXPECT_EQ(r.Config.DefaultModel, "second");
  EXPECT_TRUE(r.Warnings.empty());
  ASSERT_EQ(r.Providers.size(), 2u);
  EXPECT_EQ(r.Providers[0].BaseURLHost, "llm.example.org:8443");
  EXPECT_TRUE(r.Providers[0].KeyPresent);
  EXPECT_FALSE(r.Providers[0].IsDefault);
  EXPECT_EQ(r.Providers[0].Models, (std::vector<std::string>{"m1"}));
  EXPECT_EQ(r.Providers[0].ContextWindow, 64000);
  EXPECT_EQ(r.Providers[1].BaseURLHost, "");
  EXPECT_FALSE(r.Providers[1].KeyPresent);
  EXPECT_TRUE(r.Providers[1].IsDefault);
  ASSERT_EQ(r.Plugins.size(), 1u);
  EXPECT_EQ(r.Plugins[0].Transport, "stdio");
  EXPECT_FALSE(r.Plugins[0].AutoStart);
  EXPECT_EQ(r.Plugins[0].Target, "mcp.example.org");
  EXPECT_EQ(r.Sandbox.Bash, "enforce");
  ASSERT_FALSE(r.Sandbox.WriteRoots.empty());
  EXPECT_EQ(r.Sandbox.WriteRoots[0], "~/book");
  EXPECT_EQ(r.Permission.Mode, "");
  EXPECT_EQ(r.Permission.DenyRules, 1);
  EXPECT_EQ(r.Codegraph.Version, kCodegraphVersion);
  EXPECT_TRUE(r.Config.UserPath.starts_with("~/")) << r.Config.UserPath;

  // Neither view ever carries the key, a user name, a password or a query.
  std::string views = RenderText(r) + base::json::Marshal(ToJSON(r));
  for (const char* secret : {"sk-secret-value", "me:pw", "pw@", "q=1", "token=t", "x:y", dir_.c_str()}) {
    EXPECT_EQ(views.find(secret), std::string::npos) << secret;
  }
}

// The key variables that are set, each with where it came from; their values never.
TEST_F(DoctorCollect, KeysAndWhereTheyCameFrom) {
  testsupport::ScopedEnv env;
  env.Set("HOME", dir_);
  env.Set("XDG_CONFIG_HOME", dir_ + "/.config");
  for (const char* n : {"DOCTOR_FILE_CRED", "DEEPSEEK_API_KEY", "MIMO_API_KEY"}) env.Set(n, std::nullopt);
  env.Set("DOCTOR_RAG_KEY", "sk-from-shell");
  std::filesystem::create_directories(dir_ + "/.config/penlark");
  write(".config/penlark/config.toml",
        "[[providers]]\nname = \"mine\"\nkind = \"openai\"\nbase_url = \"https://llm.example.org/v1\"\n"
        "model = \"m\"\napi_key_env = \"DOCTOR_FILE_CRED\"\n[rag]\napi_key_env = \"DOCTOR_RAG_KEY\"\n");
  write(".config/penlark/credentials", "DOCTOR_FILE_CRED=sk-from-file\n");

  const Report r = Collect("9.9");
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& k : r.Keys) keys.emplace_back(k.Name, k.From);
  EXPECT_EQ(keys,
            (std::vector<std::pair<std::string, std::string>>{
                {"DOCTOR_FILE_CRED", "~/.config/penlark/credentials"}, {"DOCTOR_RAG_KEY", "environment"}}));
  // The text, meant to be shared, counts them by where they came from and names none.
  const std::string text = RenderText(r);
  EXPECT_NE(text.find("keys\n  1 set from ~/.config/penlark/credentials\n  1 set from environment\n"),
            std::string::npos)
      << text;
  for (const char* name : {"DOCTOR_FILE_CRED", "DOCTOR_RAG_KEY"})
    EXPECT_EQ(text.find(name), std::string::npos) << text;
  const std::string views = text + base::json::Marshal(ToJSON(r));
  EXPECT_EQ(views.find("sk-from"), std::string::npos) << views;
}

// A credentials file open to others and a user configuration that holds nothing are warnings of
// the report, in both views, home shown as "~".
TEST_F(DoctorCollect, WarnsOfTheUsersOwnFiles) {
  testsupport::ScopedEnv env;
  env.Set("HOME", dir_);
  env.Set("XDG_CONFIG_HOME", dir_ + "/.config");
  std::filesystem::create_directories(dir_ + "/.config/penlark");
  write(".config/penlark/config.toml", "# nothing yet\n");
  write(".config/penlark/credentials", "DOCTOR_FILE_CRED=sk-from-file\n");
  ASSERT_EQ(::chmod((dir_ + "/.config/penlark/credentials").c_str(), 0666), 0);

  const Report r = Collect("9.9");
  const std::vector<std::string> want = {
      "~/.config/penlark/credentials can be read by other users (mode 0666): chmod 600 it",
      "~/.config/penlark/config.toml holds no setting: the built-in settings apply"};
  EXPECT_EQ(r.Warnings, want);
  const std::string text = RenderText(r);
  for (const auto& w : want) EXPECT_NE(text.find("  warning: " + w + "\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace penlark::doctor
