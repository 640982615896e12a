#include <gtest/gtest.h>

#include "base/env.h"
#include "config/config.h"
#include "config/test_home.h"
#include "netclient/netclient.h"

namespace penlark::config {
namespace {

TEST(ResolveModelTest, References) {
  Config c = Default();
  ProviderEntry multi;
  multi.name = "multi";
  multi.models = {"a", "b"};
  c.providers.push_back(multi);
  ProviderEntry with_default = multi;
  with_default.name = "withdefault";
  with_default.default_ = "b";
  c.providers.push_back(with_default);
  ProviderEntry bare;
  bare.name = "bare";
  c.providers.push_back(bare);
  ProviderEntry router;
  router.name = "router";
  router.models = {"vendor/model-x", "deepseek-flash/other"};
  c.providers.push_back(router);

  struct Case {
    std::string ref;
    std::optional<std::pair<std::string, std::string>> want;  // entry name, model
  };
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
    auto got = c.ResolveModel(tc.ref);
    ASSERT_EQ(got.has_value(), tc.want.has_value()) << tc.ref;
    if (got) {
      EXPECT_EQ(got->name, tc.want->first) << tc.ref;
      EXPECT_EQ(got->model, tc.want->second) << tc.ref;
    }
  }
  // The result is a copy: the tree keeps its own model.
  EXPECT_EQ(c.Provider("multi")->model, "");
}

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
  e.name = "x";
  e.model = "m";
  c.providers.push_back(e);
  EXPECT_EQ(c.Validate("x").error().Message(), "provider \"x\": kind is required");
  c.providers.back().kind = "openai";
  EXPECT_EQ(c.Validate("x").error().Message(), "provider \"x\": base_url is required");
  c.providers.back().base_url = "https://x";
  EXPECT_EQ(c.Validate("x").error().Message(),
            "provider \"x\": missing env ");  // no api_key_env never validates
  base::env::Setenv("PL_Q_KEY", "k");
  c.providers.back().api_key_env = "PL_Q_KEY";
  EXPECT_TRUE(c.Validate("x"));
  EXPECT_TRUE(c.providers.back().Configured());
  base::env::Unsetenv("PL_Q_KEY");
}

TEST(EffortTest, NormalizeAndCapability) {
  Config c = Default();
  const ProviderEntry* ds = c.Provider("deepseek-flash");
  ProviderEntry anthropic;
  anthropic.name = "claude";
  anthropic.kind = "anthropic";
  ProviderEntry other;
  other.name = "o";
  other.kind = "openai";
  other.base_url = "https://api.other.test";
  struct Case {
    const ProviderEntry* entry;
    std::string arg;
    std::string want;  // value, or "!" followed by the error
  };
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
    auto got = NormalizeEffort(tc.entry, tc.arg);
    if (tc.want.starts_with("!")) {
      ASSERT_FALSE(got) << tc.arg;
      EXPECT_EQ(got.error().Message(), tc.want.substr(1));
    } else {
      ASSERT_TRUE(got) << tc.arg << ": " << got.error().Message();
      EXPECT_EQ(*got, tc.want);
    }
  }
  EXPECT_EQ(EffortCapabilityForEntry(ds).levels, (std::vector<std::string>{"auto", "high", "max"}));
  EXPECT_EQ(EffortCapabilityForEntry(&anthropic).default_level, "auto");
  EXPECT_FALSE(EffortCapabilityForEntry(&other).configurable);
  EXPECT_FALSE(EffortCapabilityForEntry(nullptr).configurable);
  ProviderEntry no_scheme = *ds;
  no_scheme.base_url = "api.deepseek.com";
  EXPECT_FALSE(IsDeepSeekEntry(no_scheme));
  ProviderEntry sub = *ds;
  sub.base_url = "https://Beta.DeepSeek.com/v1";
  EXPECT_TRUE(IsDeepSeekEntry(sub));
  EXPECT_EQ(EffortDisplay(nullptr), "auto");
  other.effort = " MAX ";
  EXPECT_EQ(EffortDisplay(&other), "max");
}

TEST(AccessorsTest, Normalisation) {
  Config c = Default();
  EXPECT_EQ(c.DesktopCloseBehavior(), "background");
  c.ui.close_behavior = "Exit";
  c.desktop.close_behavior = "  ";
  EXPECT_EQ(c.DesktopCloseBehavior(), "quit");
  c.sandbox.bash = "OFF";
  EXPECT_EQ(c.BashMode(), "enforce");
  c.sandbox.bash = "off";
  EXPECT_EQ(c.BashMode(), "off");
  c.ui.theme = " Light ";
  c.ui.theme_style = " Ember ";
  c.desktop.theme = "blue";
  c.desktop.language = "EN";
  c.desktop.theme_style = "pink";
  EXPECT_EQ(c.UITheme(), "light");
  EXPECT_EQ(c.UIThemeStyle(), "ember");
  EXPECT_EQ(c.DesktopTheme(), "dark");
  EXPECT_EQ(c.DesktopLanguage(), "en");
  EXPECT_EQ(c.DesktopThemeStyle(), "");
  c.network.proxy_mode = " Custom ";
  EXPECT_EQ(c.NetworkProxyMode(), "custom");
  EXPECT_EQ(ResolvedMCPTier(" EAGER "), "eager");
  EXPECT_EQ(ResolvedMCPTier("now"), "lazy");
}

TEST(AccessorsTest, SkillsAndPlugins) {
  Config c = Default();
  c.skills.disabled_skills = {" review ", "review", "bad name", "", "Review"};
  EXPECT_EQ(c.DisabledSkillNames(), (std::vector<std::string>{"review", "Review"}));
  EXPECT_TRUE(c.IsSkillDisabled(" review"));
  EXPECT_FALSE(c.IsSkillDisabled("REVIEW"));
  EXPECT_FALSE(c.IsSkillDisabled("bad name"));
  EXPECT_TRUE(IsValidSkillName("a._-1"));
  EXPECT_FALSE(IsValidSkillName("_a"));
  EXPECT_FALSE(IsValidSkillName(std::string(65, 'a')));
  EXPECT_EQ(SkillNameKey(" ok "), "ok");

  base::env::Setenv("PL_Q_DIR", "/skills");
  base::env::Unsetenv("PL_Q_UNSET");
  c.skills.paths = {"${PL_Q_DIR}/x ", "${PL_Q_UNSET}", "  "};
  EXPECT_EQ(c.SkillCustomPaths(), (std::vector<std::string>{"/skills/x "}));
  base::env::Unsetenv("PL_Q_DIR");

  c.plugins.resize(3);
  c.plugins[0].name = "a";
  c.plugins[1].name = "b";
  c.plugins[1].auto_start = false;
  c.plugins[2].name = "c";
  c.plugins[2].auto_start = true;
  auto started = c.AutoStartPlugins();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].name, "c");
}

TEST(AccessorsTest, ProxySpecAndWriteRoots) {
  base::env::Setenv("PL_Q_PASS", "s3cret");
  Config c = Default();
  c.network.proxy_mode = "custom";
  c.network.proxy_url = "socks5://h:1";
  c.network.proxy.password = "${PL_Q_PASS}";
  c.network.proxy.port = 7;
  ProviderEntry dup = c.providers[2];
  dup.name = "mimo-again";
  dup.base_url = " https://api.xiaomimimo.com:8443/v2 ";
  c.providers.push_back(dup);
  ProviderEntry bad = dup;
  bad.base_url = "not a url";
  c.providers.push_back(bad);
  auto spec = c.NetworkProxySpec();
  EXPECT_EQ(spec.Mode, "custom");
  EXPECT_EQ(spec.Password, "s3cret");
  EXPECT_EQ(spec.Port, 7);
  EXPECT_EQ(spec.DirectHosts, (std::vector<std::string>{"api.xiaomimimo.com"}));
  base::env::Unsetenv("PL_Q_PASS");

  auto roots = c.WriteRootsForRoot(".");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], std::filesystem::current_path().string());
  base::env::Unsetenv("PL_Q_UNSET");
  c.sandbox.allow_write = {"${PL_Q_UNSET}", "/tmp"};
  EXPECT_EQ(c.WriteRootsForRoot("/proj"), (std::vector<std::string>{"/proj", "/tmp"}));
  c.sandbox.workspace_root = "/ws";
  EXPECT_EQ(c.WriteRootsForRoot("/proj")[0], "/ws");
}

class PromptTest : public testing::TempHomeTest {};

TEST_F(PromptTest, ResolveSystemPrompt) {
  Config c = Default();
  EXPECT_EQ(*c.ResolveSystemPrompt(), kBuiltinSystemPrompt);
  c.agent.system_prompt = "  mine\n";
  EXPECT_EQ(*c.ResolveSystemPrompt(), "  mine\n");  // returned untrimmed
  c.agent.system_prompt = " \n ";
  EXPECT_EQ(*c.ResolveSystemPrompt(), kBuiltinSystemPrompt);
  write(project_ + "/prompts/p.md", "\n  from file \n\n");
  c.agent.system_prompt_file = "prompts/p.md";
  EXPECT_EQ(*c.ResolveSystemPrompt(), "from file");
  write(project_ + "/prompts/p.md", "   ");
  EXPECT_EQ(*c.ResolveSystemPrompt(), "");
  c.agent.system_prompt_file = "prompts/missing.md";
  auto r = c.ResolveSystemPrompt();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("system_prompt_file: ")) << r.error().Message();
}

TEST(FetchModelsTest, AddressAndErrors) {
  base::env::Setenv("PL_Q_FETCH", "key-1");
  ProviderEntry e;
  e.name = "p";
  e.api_key_env = "PL_Q_FETCH";
  std::string seen_url, seen_key;
  ModelFetcher fake = [&](const base::Context&, const std::string& url, const std::string& key) {
    seen_url = url;
    seen_key = key;
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"m1"});
  };
  auto ctx = base::Context::Background();
  EXPECT_EQ(e.FetchModels(ctx, fake).error().Message(), "fetch models: provider \"p\" has no base_url");
  e.base_url = "https://x/v1/";
  auto got = e.FetchModels(ctx, fake);
  ASSERT_TRUE(got);
  EXPECT_EQ(seen_url, "https://x/v1//models");
  EXPECT_EQ(seen_key, "key-1");
  e.models_url = "https://list";
  ASSERT_TRUE(e.FetchModels(ctx, fake));
  EXPECT_EQ(seen_url, "https://list");
  EXPECT_FALSE(e.FetchModels(ctx, nullptr));
  base::env::Unsetenv("PL_Q_FETCH");
  EXPECT_EQ(e.FetchModels(ctx, fake).error().Message(),
            "fetch models: provider \"p\" has no API key (set PL_Q_FETCH in .env)");
}

}  // namespace
}  // namespace penlark::config
