/*
 * Tests how a project's .mcp.json is loaded and has its authentication cleared, and how
 * MigrateLegacyIfNeeded carries an older configuration into the user config file. Each test runs
 * in the temporary home that TempHomeTest sets up. The tests use its write, read and mode helpers
 * and its project_, home_, xdg_ and root_ directories. McpJsonTest drives
 * ClearPluginAuthenticationInSource and LoadUnfiltered. MigrateTest drives MigrateLegacyIfNeeded,
 * which can put DEEPSEEK_API_KEY into this process's environment, so its TearDown removes that
 * variable before the next test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/env.h"
#include "config/config.h"
#include "config/test_home.h"

namespace penlark::config {
namespace {

// Adds nothing to TempHomeTest; it only groups the .mcp.json tests under their own name.
class McpJsonTest : public testing::TempHomeTest {};

TEST_F(McpJsonTest, ClearingRewritesOnlyWhenSomethingGoes) {
  // The server's only header is Accept, so there is nothing to clear: the result reports no change
  // and the file keeps its exact bytes, layout included.
  const std::string untouched =
      "{\n  \"mcpServers\": {\n    \"s\": { \"url\": \"https://x\", \"headers\": {\"Accept\": "
      "\"application/json\"} }\n"
      "  }\n}\n";
  write(project_ + "/.mcp.json", untouched);
  auto r = ClearPluginAuthenticationInSource("s");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Changed);
  EXPECT_EQ(read(project_ + "/.mcp.json"), untouched);

  // A .mcp.json kept in a shared folder and linked into the project stays linked, readable by
  // the others as before; the file it leads to gets the new text.
  const std::string shared = root_ + "/shared/mcp.json";
  std::filesystem::create_directories(root_ + "/shared");
  std::filesystem::remove(project_ + "/.mcp.json");
  std::filesystem::create_symlink(shared, project_ + "/.mcp.json");
  // Writing through the link fills the shared file. Server s carries both an Authorization header
  // and a key query parameter in its url, so both must be cleared.
  write(project_ + "/.mcp.json",
        R"({"zeta": 1, "mcpServers": {"other": {"url": "u", "command": "c"},
            "s": {"type": "http", "url": "https://x/mcp?mode=a&key=s3cret", "extra": [1, 2],
                  "headers": {"Authorization": "Bearer t"}}}})");
  // The mode is set explicitly so the check after the rewrite can show the target kept 0644 rather
  // than getting a new mode.
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  r = ClearPluginAuthenticationInSource("s");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Changed);
  // The reported path is the project-relative name of the link, not the shared file it points to.
  EXPECT_EQ(r->Path, ".mcp.json");
  // The expected text fixes the exact output: two-space indentation, one array element per line, a
  // final line feed and the key order shown. Server s loses headers and "&key=..." but keeps
  // mode=a, and server other and zeta stay as they were.
  EXPECT_EQ(read(project_ + "/.mcp.json"),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"other\": {\n"
            "      \"url\": \"u\",\n"
            "      \"command\": \"c\"\n"
            "    },\n"
            "    \"s\": {\n"
            "      \"extra\": [\n"
            "        1,\n"
            "        2\n"
            "      ],\n"
            "      \"type\": \"http\",\n"
            "      \"url\": \"https://x/mcp?mode=a\"\n"
            "    }\n"
            "  },\n"
            "  \"zeta\": 1\n"
            "}\n");
  // The rewrite must not replace the link with a regular file, or the shared copy would stop
  // receiving changes.
  EXPECT_TRUE(std::filesystem::is_symlink(project_ + "/.mcp.json"));
  EXPECT_EQ(mode(shared), 0644u);
  auto loaded = LoadUnfiltered();
  ASSERT_TRUE(loaded);
  // Index 1 is expected to be s, loaded after other; its headers must be gone after reloading.
  EXPECT_TRUE(loaded->Plugins[1].Headers.empty());
}

// Loading takes the older file's servers as .mcp.json servers: its transport and disabled keys
// are the migration's business and, whatever their values, neither drop nor change a server.
TEST_F(McpJsonTest, LegacyServersIgnoreTransportAndDisabled) {
  // Server a has values of the wrong types and b has values of the right types, to show neither
  // kind alters loading. Server c is listed in mcpDisabled.
  write(home_ + "/.penlark/config.json",
        R"({"mcpServers":{"a":{"command":"x","transport":5,"disabled":"yes"},
                          "b":{"url":"https://b","transport":"sse","disabled":true},
                          "c":{"command":"c"}},
            "mcpDisabled":["c"]})");
  auto loaded = LoadUnfiltered();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // Only a and b are expected; c, named in mcpDisabled, is not among the loaded servers.
  ASSERT_EQ(loaded->Plugins.size(), 2u);
  EXPECT_EQ(loaded->Plugins[0].Name, "a");
  EXPECT_EQ(loaded->Plugins[0].Command, "x");
  EXPECT_EQ(loaded->Plugins[1].Name, "b");
  // Server b's "sse" transport leaves Type empty, and disabled true leaves AutoStart unset.
  EXPECT_EQ(loaded->Plugins[1].Type, "");
  EXPECT_FALSE(loaded->Plugins[1].AutoStart.has_value());
}

// A project's .mcp.json is read before any trust check: a document nested 200,000 levels deep
// is refused as a whole, neither loaded nor rewritten, and never exhausts the stack.
TEST_F(McpJsonTest, DeeplyNestedFileIsRefused) {
  // 200,000 opening brackets and then 200,000 closing ones form a valid array, so the only reason
  // to refuse it is its depth.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string text =
      R"({"mcpServers":{"s":{"url":"https://x","headers":{"Authorization":"Bearer t"},"extra":)" + deep + "}}}";
  write(project_ + "/.mcp.json", text);
  auto loaded = LoadUnfiltered();
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().Message().find("nesting too deep"), std::string::npos) << loaded.error().Message();
  // Clearing must fail with the same message and leave the file byte for byte as written.
  auto r = ClearPluginAuthenticationInSource("s");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("nesting too deep"), std::string::npos) << r.error().Message();
  EXPECT_EQ(read(project_ + "/.mcp.json"), text);
}

class MigrateTest : public testing::TempHomeTest {
 protected:
  // Migration sets the key in the process environment when it is unset, which would otherwise leak
  // into later tests.
  void TearDown() override {
    base::env::Unsetenv("DEEPSEEK_API_KEY");
    TempHomeTest::TearDown();
  }
};

TEST_F(MigrateTest, NothingWhenTheUserFileExists) {
  // An existing user file, even an empty one, means migration already happened: there is no
  // result, no error, and the file is not touched.
  write(userFile(), "");
  write(home_ + "/.penlark/config.json", R"({"apiKey":"k"})");
  auto out = MigrateLegacyIfNeeded();
  EXPECT_FALSE(out.Result.has_value());
  EXPECT_FALSE(out.Err.has_value());
  EXPECT_EQ(read(userFile()), "");
}

TEST_F(MigrateTest, OlderTomlFile) {
  // Version 1 with ui close_behavior "exit" should come out as version 2 with desktop close
  // behavior "quit".
  write(home_ + "/.penlark/penlark.toml",
        "config_version = 1\n[ui]\nclose_behavior = \"exit\"\n[[plugins]]\nname=\"a\"\ncommand=\"x\"\n");
  auto out = MigrateLegacyIfNeeded();
  ASSERT_FALSE(out.Err.has_value()) << out.Err->Message();
  ASSERT_TRUE(out.Result.has_value());
  EXPECT_EQ(out.Result->From, home_ + "/.penlark/penlark.toml");
  EXPECT_EQ(out.Result->To, userFile());
  EXPECT_EQ(out.Result->Plugins, 1);
  EXPECT_EQ(mode(userFile()), 0600u);
  Config c = LoadForEdit(userFile());
  EXPECT_EQ(c.ConfigVersion, 2);
  EXPECT_EQ(c.Desktop.CloseBehavior, "quit");
  // The notice includes the server count because one server was migrated; it has no key clause
  // because a TOML migration never sets KeyToEnv.
  EXPECT_EQ(out.Result->Notice(), "migrated your previous configuration: " + out.Result->From + " → " +
                                      userFile() + " (1 MCP server(s)). The old files were left untouched.");
  // Done once: the user file exists now.
  EXPECT_FALSE(MigrateLegacyIfNeeded().Result.has_value());
}

TEST_F(MigrateTest, OlderJsonFileWithKeyAndServers) {
  // Unset first so the migrated key, not a leftover value, is what the environment shows
  // afterwards.
  base::env::Unsetenv("DEEPSEEK_API_KEY");
  write(xdg_ + "/penlark/credentials", "# keys\nexport DEEPSEEK_API_KEY=old\nOTHER=1\n\n");
  // The key and base URL are padded with spaces to check that they are trimmed. The base URL lies
  // outside deepseek.com, which produces the single warning.
  write(home_ + "/.penlark/config.json",
        "\xEF\xBB\xBF"
        R"({"apiKey":" sk-new ","baseUrl":" https://proxy.example/v1 ","lang":"en",
          "mcpServers":{"web":{"transport":"streamable-http","url":"https://w"},
                        "off":{"command":"o","env":{"A":"1"}},
                        "gone":{"command":"g","disabled":true}},
          "mcpEnv":{"off":{"B":"2"}},"mcpDisabled":["off"]})");
  auto out = MigrateLegacyIfNeeded();
  ASSERT_FALSE(out.Err.has_value()) << out.Err->Message();
  ASSERT_TRUE(out.Result.has_value());
  EXPECT_TRUE(out.Result->KeyToEnv);
  EXPECT_EQ(out.Result->Plugins, 3);
  ASSERT_EQ(out.Result->Warnings.size(), 1u);
  EXPECT_NE(out.Result->Notice().find("; API key saved to penlark's credentials store."), std::string::npos);
  EXPECT_NE(out.Result->Notice().find(
                "\n  note: your previous base_url was https://proxy.example/v1 — it was applied"),
            std::string::npos);

  // Trace: the pieces "# keys", "export DEEPSEEK_API_KEY=old", "OTHER=1", "", "" lose the export
  // line and then one trailing empty piece. That leaves "# keys", "OTHER=1", "", with the new key
  // appended after them.
  EXPECT_EQ(read(xdg_ + "/penlark/credentials"), "# keys\nOTHER=1\n\nDEEPSEEK_API_KEY=sk-new\n");
  EXPECT_EQ(mode(xdg_ + "/penlark/credentials"), 0600u);
  EXPECT_EQ(base::env::Getenv("DEEPSEEK_API_KEY"), "sk-new");
  EXPECT_EQ(mode(userFile()), 0600u);

  Config c = LoadForEdit(userFile());
  EXPECT_EQ(c.Language, "en");
  EXPECT_EQ(c.Desktop.Language, "en");
  // Only providers whose key comes from DEEPSEEK_API_KEY get the old base URL; Providers[2] keeps
  // its default.
  EXPECT_EQ(c.Providers[0].BaseUrl, "https://proxy.example/v1");
  EXPECT_EQ(c.Providers[2].BaseUrl, "https://api.xiaomimimo.com/v1");
  ASSERT_EQ(c.Plugins.size(), 3u);
  // Server gone (disabled true) and server off (listed in mcpDisabled) both become AutoStart
  // false. Off merges its env with its mcpEnv entry, and web's streamable-http transport becomes
  // Type "http".
  EXPECT_EQ(c.Plugins[0].Name, "gone");
  EXPECT_EQ(c.Plugins[0].AutoStart, std::optional<bool>(false));
  EXPECT_EQ(c.Plugins[1].Name, "off");
  EXPECT_EQ(c.Plugins[1].Env, (StringMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(c.Plugins[1].AutoStart, std::optional<bool>(false));
  EXPECT_EQ(c.Plugins[2].Type, "http");
  EXPECT_FALSE(c.Plugins[2].AutoStart.has_value());
}

// The key replaces every line that defines the same name (with or without "export ") and keeps
// all other lines in order; only one trailing empty line of what is kept goes.
TEST_F(MigrateTest, KeyMergedIntoCredentialsFile) {
  const std::string creds = xdg_ + "/penlark/credentials";
  struct Case {
    std::optional<std::string> Before;
    std::string After;
  };
  // The cases, in order: no file; an unrelated line kept; the key defined with blanks around the
  // name and "=" replaced; an "export" line and one trailing empty line dropped; and a longer name
  // plus a comment, neither of which defines the key.
  const std::vector<Case> cases = {
      {std::nullopt, "DEEPSEEK_API_KEY=sk\n"},
      {"A=1\n", "A=1\nDEEPSEEK_API_KEY=sk\n"},
      {"  DEEPSEEK_API_KEY = old\nB=2\n", "B=2\nDEEPSEEK_API_KEY=sk\n"},
      {"A=1\n\nexport DEEPSEEK_API_KEY=old", "A=1\nDEEPSEEK_API_KEY=sk\n"},
      {"DEEPSEEK_API_KEY_2=x\n# DEEPSEEK_API_KEY\n",
       "DEEPSEEK_API_KEY_2=x\n# DEEPSEEK_API_KEY\nDEEPSEEK_API_KEY=sk\n"},
  };
  write(home_ + "/.penlark/config.json", R"({"apiKey":"sk"})");
  for (const auto& c : cases) {
    // Both files are removed each time so the migration runs again on a clean state for every
    // case.
    std::filesystem::remove(userFile());
    std::filesystem::remove(creds);
    if (c.Before) write(creds, *c.Before);
    auto out = MigrateLegacyIfNeeded();
    ASSERT_FALSE(out.Err.has_value()) << out.Err->Message();
    ASSERT_TRUE(out.Result.has_value());
    EXPECT_EQ(read(creds), c.After) << c.Before.value_or("(no file)");
  }
}

// The error names the file but never repeats its text, which holds the key.
TEST_F(MigrateTest, BrokenJsonIsAnErrorAndWritesNothing) {
  // The document is cut off inside the key string, so parsing must fail.
  write(home_ + "/.penlark/config.json", "{\"apiKey\": \"sk-secret-123");
  auto out = MigrateLegacyIfNeeded();
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_TRUE(out.Err->Message().starts_with("parse legacy config " + home_ + "/.penlark/config.json: "));
  EXPECT_EQ(out.Err->Message().find("sk-secret"), std::string::npos) << out.Err->Message();
  EXPECT_FALSE(std::filesystem::exists(userFile()));

  // A broken .mcp.json holding a bearer token must also fail without echoing the token.
  write(project_ + "/.mcp.json", R"({"mcpServers":{"s":{"headers":{"Authorization":"Bearer tok-123)");
  auto loaded = LoadUnfiltered();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message().find("tok-123"), std::string::npos) << loaded.error().Message();
}

}  // namespace
}  // namespace penlark::config
