/*
 * Tests the config query layer: byte-size parsing and sandbox caps, model-reference resolution,
 * validation messages, effort normalisation, the normalising accessors, proxy spec and write
 * roots, system-prompt resolution and model fetching. Most tests start from Default() and change
 * single fields, then check results case by case from a table. Several tests set and unset process
 * environment variables themselves, so they depend on shared env state and clear what they set
 * before returning. PromptTest uses the TempHomeTest fixture for a project directory and its write
 * helper.
 */
#include <gtest/gtest.h>

#include <optional>

#include "base/env.h"
#include "config/config.h"
#include "config/test_home.h"
#include "netclient/netclient.h"

namespace penlark::config {
namespace {

// The table shows that ParseByteSize trims spaces, ignores case in the unit, and treats "G" and
// "GiB" as powers of two while "GB" is decimal (3GB is 3,000,000,000). It refuses an empty text, a
// bare unit, a sign, a fraction and an unknown unit. It also refuses overflow of 64 bits, whether
// in the digits (1e20 exceeds about 1.8e19) or after scaling (20000000000 TiB is about 2.2e22).
TEST(ParseByteSizeTest, Forms) {
  struct Case {
    std::string Text;
    std::optional<uint64_t> Want;  // nullopt: refused
  };
  const Case cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"2GiB", 2ull << 30},
      {" 512 mib ", 512ull << 20},
      {"1G", 1ull << 30},
      {"3GB", 3'000'000'000ull},
      {"1TiB", 1ull << 40},
      {"", std::nullopt},
      {"GiB", std::nullopt},
      {"-1GiB", std::nullopt},
      {"1.5GiB", std::nullopt},
      {"2 parsecs", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"20000000000TiB", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseByteSize(c.Text);
    // Presence is compared first so a refused case and an accepted one fail distinctly; the value
    // is compared only when both sides hold one.
    EXPECT_EQ(got.has_value(), c.Want.has_value()) << c.Text;
    if (got && c.Want) {
      EXPECT_EQ(*got, *c.Want) << c.Text;
    }
  }
  // What a session takes: the values, or the default for one that does not read.
  Config cfg = Default();
  // "bad" does not parse, so MemoryBytes falls back to 2 GiB, while "0" parses and gives a zero
  // tmp cap rather than the default; FileBytes is untouched and keeps 1 GiB.
  cfg.Sandbox.Memory = "bad";
  cfg.Sandbox.TmpSize = "0";
  cfg.Sandbox.Processes = 64;
  const sandbox::Caps caps = cfg.SandboxCaps();
  EXPECT_EQ(caps.MemoryBytes, 2ull << 30);
  EXPECT_EQ(caps.TmpBytes, 0u);
  EXPECT_EQ(caps.Processes, 64u);
  EXPECT_EQ(caps.FileBytes, 1ull << 30);
  // The defaults of the settings are the sandbox's own, and the caps reach the sandbox's settings.
  EXPECT_EQ(Config{}.SandboxCaps(), sandbox::Caps{});
  // SandboxSpec with one writable root carries the caps computed above unchanged in Limits.
  EXPECT_EQ(cfg.SandboxSpec({"/w"}).Limits, caps);
}

// Adds four entries beside the presets: a model list without a default, the same list with Default
// "b", an entry with no models, and a router whose model names contain slashes.
TEST(ResolveModelTest, References) {
  Config c = Default();
  ProviderEntry multi;
  multi.Name = "multi";
  multi.Models = {"a", "b"};
  c.Providers.push_back(multi);
  ProviderEntry with_default = multi;
  with_default.Name = "withdefault";
  with_default.Default = "b";
  c.Providers.push_back(with_default);
  ProviderEntry bare;
  bare.Name = "bare";
  c.Providers.push_back(bare);
  ProviderEntry router;
  router.Name = "router";
  router.Models = {"vendor/model-x", "deepseek-flash/other"};
  c.Providers.push_back(router);

  struct Case {
    std::string Ref;
    std::optional<std::pair<std::string, std::string>> Want;  // entry name, model
  };
  // A bare entry name gives its Default, else its first listed model, else an empty model. A
  // preset's model name finds its entry, and "entry/model" needs the model to be listed
  // ("multi/zzz" fails). A slashed reference that is a router's listed model goes to the router,
  // even when its prefix is another entry's name.
  const std::vector<Case> cases = {
      {"deepseek-pro", {{"deepseek-pro", "deepseek-v4-pro"}}},
      {"deepseek-v4-flash", {{"deepseek-flash", "deepseek-v4-flash"}}},
      {"multi", {{"multi", "a"}}},
      {"withdefault", {{"withdefault", "b"}}},
      {"bare", {{"bare", ""}}},
      {"multi/b", {{"multi", "b"}}},
      {"vendor/model-x", {{"router", "vendor/model-x"}}},
      {"deepseek-flash/other", {{"router", "deepseek-flash/other"}}},
      {"multi/zzz", std::nullopt},
      {"", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = c.ResolveModel(tc.Ref);
    // ASSERT stops the case on a presence mismatch, so tc.Want is never dereferenced when it is
    // empty.
    ASSERT_EQ(got.has_value(), tc.Want.has_value()) << tc.Ref;
    if (got) {
      EXPECT_EQ(got->Name, tc.Want->first) << tc.Ref;
      EXPECT_EQ(got->Model, tc.Want->second) << tc.Ref;
    }
  }
  // The result is a copy: the tree keeps its own model.
  EXPECT_EQ(c.Provider("multi")->Model, "");
}

// The key variable is cleared first, so preset entries fail on the key. The message quotes the
// reference as given, not the resolved entry name. For a new entry the checks come in order: kind,
// then base_url, then the key variable. An empty api_key_env leaves the variable name blank at the
// end of the message.
TEST(ValidateTest, Messages) {
  base::env::Unsetenv("DEEPSEEK_API_KEY");
  Config c = Default();
  EXPECT_EQ(c.Validate("nope").error().Message(),
            "unknown model \"nope\" (configured: deepseek-flash, deepseek-pro, mimo-pro, mimo-flash)");
  EXPECT_EQ(c.Validate("deepseek-flash").error().Message(),
            "provider \"deepseek-flash\": missing env DEEPSEEK_API_KEY");
  EXPECT_EQ(c.Validate("deepseek-v4-flash").error().Message(),
            "provider \"deepseek-v4-flash\": missing env DEEPSEEK_API_KEY");
  ProviderEntry e;
  e.Name = "x";
  e.Model = "m";
  c.Providers.push_back(e);
  EXPECT_EQ(c.Validate("x").error().Message(), "provider \"x\": kind is required");
  c.Providers.back().Kind = "openai";
  EXPECT_EQ(c.Validate("x").error().Message(), "provider \"x\": base_url is required");
  c.Providers.back().BaseUrl = "https://x";
  EXPECT_EQ(c.Validate("x").error().Message(),
            "provider \"x\": missing env ");  // no api_key_env never validates
  // Both Validate and Configured need the variable set; it is unset afterwards so later tests see
  // a clean environment.
  base::env::Setenv("PL_Q_KEY", "k");
  c.Providers.back().ApiKeyEnv = "PL_Q_KEY";
  EXPECT_TRUE(c.Validate("x"));
  EXPECT_TRUE(c.Providers.back().Configured());
  base::env::Unsetenv("PL_Q_KEY");
}

TEST(EffortTest, NormalizeAndCapability) {
  Config c = Default();
  const ProviderEntry* ds = c.Provider("deepseek-flash");
  ProviderEntry anthropic;
  anthropic.Name = "claude";
  anthropic.Kind = "anthropic";
  ProviderEntry other;
  other.Name = "o";
  other.Kind = "openai";
  other.BaseUrl = "https://api.other.test";
  struct Case {
    const ProviderEntry* Entry;
    std::string Arg;
    std::string Want;  // value, or "!" followed by the error
  };
  // For the preset entry, levels collapse: "MEDIUM" becomes "high" and "xhigh" becomes "max".
  // "auto" normalises to the empty string, even with no entry. An empty argument gets a generic
  // usage line instead of the level list. The openai entry and a null entry refuse any real level.
  const std::vector<Case> cases = {
      {ds, "MEDIUM", "high"},
      {ds, " xhigh ", "max"},
      {ds, "auto", ""},
      {ds, "minimal", "!usage: /effort auto|high|max"},
      {ds, "", "!usage: /effort auto|<level>"},
      {&anthropic, "XHigh", "xhigh"},
      {&anthropic, "huge", "!usage: /effort auto|low|medium|high|xhigh|max"},
      {&other, "high", "!effort is not configurable for o"},
      {nullptr, "high", "!effort is not configurable for this model"},
      {nullptr, "auto", ""},
  };
  for (const auto& tc : cases) {
    auto got = NormalizeEffort(tc.Entry, tc.Arg);
    // A leading "!" marks an expected error; substr(1) drops it before the message is compared.
    if (tc.Want.starts_with("!")) {
      ASSERT_FALSE(got) << tc.Arg;
      EXPECT_EQ(got.error().Message(), tc.Want.substr(1));
    } else {
      // The streamed message is built only when the assertion fails, so got.error() is reached
      // only for an error result.
      ASSERT_TRUE(got) << tc.Arg << ": " << got.error().Message();
      EXPECT_EQ(*got, tc.Want);
    }
  }
  EXPECT_EQ(EffortCapabilityForEntry(ds).Levels, (std::vector<std::string>{"auto", "high", "max"}));
  EXPECT_EQ(EffortCapabilityForEntry(&anthropic).DefaultLevel, "auto");
  EXPECT_FALSE(EffortCapabilityForEntry(&other).Configurable);
  EXPECT_FALSE(EffortCapabilityForEntry(nullptr).Configurable);
  // The host check needs a URL scheme and matches a subdomain case-insensitively: a bare host
  // fails, while a mixed-case subdomain with a path passes.
  ProviderEntry no_scheme = *ds;
  no_scheme.BaseUrl = "api.deepseek.com";
  EXPECT_FALSE(IsDeepSeekEntry(no_scheme));
  ProviderEntry sub = *ds;
  sub.BaseUrl = "https://Beta.DeepSeek.com/v1";
  EXPECT_TRUE(IsDeepSeekEntry(sub));
  // With no entry the display is "auto"; otherwise the entry's Effort is trimmed and lowercased.
  EXPECT_EQ(EffortDisplay(nullptr), "auto");
  other.Effort = " MAX ";
  EXPECT_EQ(EffortDisplay(&other), "max");
}

TEST(AccessorsTest, Normalisation) {
  Config c = Default();
  EXPECT_EQ(c.DesktopCloseBehavior(), "background");
  // A blank desktop close behavior defers to the ui value, and "Exit" normalises to "quit".
  c.Ui.CloseBehavior = "Exit";
  c.Desktop.CloseBehavior = "  ";
  EXPECT_EQ(c.DesktopCloseBehavior(), "quit");
  // The bash mode is matched case-sensitively: "OFF" is not recognised and yields the default
  // "enforce".
  c.Sandbox.Bash = "OFF";
  EXPECT_EQ(c.BashMode(), "enforce");
  c.Sandbox.Bash = "off";
  EXPECT_EQ(c.BashMode(), "off");
  c.Ui.Theme = " Light ";
  c.Ui.ThemeStyle = " Ember ";
  c.Desktop.Theme = "blue";
  c.Desktop.Language = "EN";
  c.Desktop.ThemeStyle = "pink";
  // Theme values are trimmed and lowercased; an unknown desktop theme becomes "dark", an unknown
  // desktop style becomes empty, and an unknown MCP tier becomes "lazy".
  EXPECT_EQ(c.UITheme(), "light");
  EXPECT_EQ(c.UIThemeStyle(), "ember");
  EXPECT_EQ(c.DesktopTheme(), "dark");
  EXPECT_EQ(c.DesktopLanguage(), "en");
  EXPECT_EQ(c.DesktopThemeStyle(), "");
  c.Network.ProxyMode = " Custom ";
  EXPECT_EQ(c.NetworkProxyMode(), "custom");
  EXPECT_EQ(ResolvedMCPTier(" EAGER "), "eager");
  EXPECT_EQ(ResolvedMCPTier("now"), "lazy");
}

TEST(AccessorsTest, SkillsAndPlugins) {
  Config c = Default();
  // DisabledSkillNames trims entries, drops empty and invalid names, and drops duplicates after
  // trimming, but keeps case, so "review" and "Review" both remain. IsSkillDisabled trims its
  // query but matches case-sensitively.
  c.Skills.DisabledSkills = {" review ", "review", "bad name", "", "Review"};
  EXPECT_EQ(c.DisabledSkillNames(), (std::vector<std::string>{"review", "Review"}));
  EXPECT_TRUE(c.IsSkillDisabled(" review"));
  EXPECT_FALSE(c.IsSkillDisabled("REVIEW"));
  EXPECT_FALSE(c.IsSkillDisabled("bad name"));
  EXPECT_TRUE(IsValidSkillName("a._-1"));
  // A name may not start with an underscore, and 65 characters is too long.
  EXPECT_FALSE(IsValidSkillName("_a"));
  EXPECT_FALSE(IsValidSkillName(std::string(65, 'a')));
  EXPECT_EQ(SkillNameKey(" ok "), "ok");

  base::env::Setenv("PL_Q_DIR", "/skills");
  base::env::Unsetenv("PL_Q_UNSET");
  // Paths expand ${VAR}. One that expands to nothing, or is blank, is dropped, yet a trailing
  // space on a kept path survives.
  c.Skills.Paths = {"${PL_Q_DIR}/x ", "${PL_Q_UNSET}", "  "};
  EXPECT_EQ(c.SkillCustomPaths(), (std::vector<std::string>{"/skills/x "}));
  base::env::Unsetenv("PL_Q_DIR");

  // An unset AutoStart counts as starting and only an explicit false is left out, so "a" and "c"
  // come back in order.
  c.Plugins.resize(3);
  c.Plugins[0].Name = "a";
  c.Plugins[1].Name = "b";
  c.Plugins[1].AutoStart = false;
  c.Plugins[2].Name = "c";
  c.Plugins[2].AutoStart = true;
  auto started = c.AutoStartPlugins();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].Name, "c");
}

TEST(AccessorsTest, ProxySpecAndWriteRoots) {
  base::env::Setenv("PL_Q_PASS", "s3cret");
  Config c = Default();
  c.Network.ProxyMode = "custom";
  c.Network.ProxyUrl = "socks5://h:1";
  c.Network.Proxy.Password = "${PL_Q_PASS}";
  c.Network.Proxy.Port = 7;
  ProviderEntry dup = c.Providers[2];
  dup.Name = "mimo-again";
  // The padded base_url with a port and path still yields a bare host, and the unparsable one adds
  // nothing, so DirectHosts holds a single host.
  dup.BaseUrl = " https://api.xiaomimimo.com:8443/v2 ";
  c.Providers.push_back(dup);
  ProviderEntry bad = dup;
  bad.BaseUrl = "not a url";
  c.Providers.push_back(bad);
  auto spec = c.NetworkProxySpec();
  EXPECT_EQ(spec.Mode, "custom");
  EXPECT_EQ(spec.Password, "s3cret");
  EXPECT_EQ(spec.Port, 7);
  EXPECT_EQ(spec.DirectHosts, (std::vector<std::string>{"api.xiaomimimo.com"}));
  base::env::Unsetenv("PL_Q_PASS");

  // With neither workspace_root nor allow_write set, the only root is the given one made absolute.
  // Entries that expand to empty are dropped, and a set workspace_root replaces the given root at
  // the front.
  auto roots = c.WriteRootsForRoot(".");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], std::filesystem::current_path().string());
  base::env::Unsetenv("PL_Q_UNSET");
  c.Sandbox.AllowWrite = {"${PL_Q_UNSET}", "/tmp"};
  EXPECT_EQ(c.WriteRootsForRoot("/proj"), (std::vector<std::string>{"/proj", "/tmp"}));
  c.Sandbox.WorkspaceRoot = "/ws";
  EXPECT_EQ(c.WriteRootsForRoot("/proj")[0], "/ws");
}

class PromptTest : public testing::TempHomeTest {};

// A readable system_prompt_file wins, read relative to the project directory and trimmed, even to
// empty. Otherwise a non-blank inline prompt is returned as written, and otherwise the built-in
// one. A missing file is an error prefixed with the key name.
TEST_F(PromptTest, ResolveSystemPrompt) {
  Config c = Default();
  EXPECT_EQ(*c.ResolveSystemPrompt(), kBuiltinSystemPrompt);
  c.Agent.SystemPrompt = "  mine\n";
  EXPECT_EQ(*c.ResolveSystemPrompt(), "  mine\n");  // returned untrimmed
  c.Agent.SystemPrompt = " \n ";
  EXPECT_EQ(*c.ResolveSystemPrompt(), kBuiltinSystemPrompt);
  write(project_ + "/prompts/p.md", "\n  from file \n\n");
  c.Agent.SystemPromptFile = "prompts/p.md";
  EXPECT_EQ(*c.ResolveSystemPrompt(), "from file");
  write(project_ + "/prompts/p.md", "   ");
  EXPECT_EQ(*c.ResolveSystemPrompt(), "");
  c.Agent.SystemPromptFile = "prompts/missing.md";
  auto r = c.ResolveSystemPrompt();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("system_prompt_file: ")) << r.error().Message();
}

// FetchModels checks base_url first and then the key from ApiKeyEnv. It builds the address by
// appending "/models" without dropping a trailing slash, which is why the double slash appears,
// and uses models_url verbatim when set.
TEST(FetchModelsTest, AddressAndErrors) {
  base::env::Setenv("PL_Q_FETCH", "key-1");
  ProviderEntry e;
  e.Name = "p";
  e.ApiKeyEnv = "PL_Q_FETCH";
  std::string seen_url, seen_key;
  ModelFetcher fake = [&](const base::Context&, const std::string& url, const std::string& key) {
    seen_url = url;
    seen_key = key;
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"m1"});
  };
  auto ctx = base::Context::Background();
  EXPECT_EQ(e.FetchModels(ctx, fake).error().Message(), "fetch models: provider \"p\" has no base_url");
  e.BaseUrl = "https://x/v1/";
  auto got = e.FetchModels(ctx, fake);
  ASSERT_TRUE(got);
  EXPECT_EQ(seen_url, "https://x/v1//models");
  EXPECT_EQ(seen_key, "key-1");
  e.ModelsUrl = "https://list";
  ASSERT_TRUE(e.FetchModels(ctx, fake));
  EXPECT_EQ(seen_url, "https://list");
  // A null fetcher is refused even when the address and key are present.
  EXPECT_FALSE(e.FetchModels(ctx, nullptr));
  base::env::Unsetenv("PL_Q_FETCH");
  // Once the variable is unset, the error names it and points to .env.
  EXPECT_EQ(e.FetchModels(ctx, fake).error().Message(),
            "fetch models: provider \"p\" has no API key (set PL_Q_FETCH in .env)");
}

}  // namespace
}  // namespace penlark::config
