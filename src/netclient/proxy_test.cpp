#include <gtest/gtest.h>

#include "netclient/netclient.h"
#include "netclient/proxy_internal.h"
#include "tests/support/scoped_env.h"

namespace penlark::netclient {
namespace {

using testsupport::ScopedEnv;

void clearProxyEnv(ScopedEnv& env) {
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                        "ALL_PROXY", "all_proxy"}) {
    env.Set(n, std::nullopt);
  }
}

std::shared_ptr<Transport> transportFor(const ProxySpec& spec) {
  auto t = NewTransport({}, {}, {}, {}, spec);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Message());
  return t ? *t : nullptr;
}

TEST(NormalizeMode, KnownModesAndAuto) {
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {{"env", "env"}, {" OFF ", "off"}, {"Custom ", "custom"},
               {"", "auto"},   {"auto", "auto"}, {"socks", "auto"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeMode(c.In), c.Want) << c.In;
}

TEST(CustomProxy, BuildsURLFromParts) {
  ProxySpec spec;
  spec.Mode = "Custom ";
  spec.Server = "::1";
  spec.Port = 8080;
  auto t = transportFor(spec);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ProxyFor("https://api.example.com/v1"), "http://[::1]:8080");
  EXPECT_EQ(t->ProxyFor("http://api.example.com/v1"), "http://[::1]:8080");

  spec.Server = "proxy.local";
  spec.Type = " SOCKS5h";
  spec.Username = "me";
  spec.Password = "p@ss:word";
  t = transportFor(spec);
  EXPECT_EQ(t->ProxyFor("https://x.test/"), "socks5h://me:p%40ss%3Aword@proxy.local:8080");
}

TEST(CustomProxy, ConfigurationErrors) {
  struct Case {
    ProxySpec Spec;
    const char* Want;
  } cases[] = {
      {{.Mode = "custom", .Server = "h", .Port = 0}, "network proxy port must be 1..65535"},
      {{.Mode = "custom", .Server = "h", .Port = 70000}, "network proxy port must be 1..65535"},
      {{.Mode = "custom", .Server = "  ", .Port = 80},
       "network proxy server is required when proxy_mode = custom"},
      {{.Mode = "custom", .Type = "Gopher", .Server = "h", .Port = 80},
       "network proxy type \"Gopher\": must be http|https|socks5|socks5h"},
      {{.Mode = "custom", .URL = "FTP://h:21"},
       "network proxy_url scheme \"FTP\": must be http|https|socks5|socks5h"},
      {{.Mode = "custom", .URL = "http:///path"}, "network proxy_url host is required"},
  };
  for (const auto& c : cases) {
    auto st = Validate(c.Spec);
    ASSERT_FALSE(st.has_value()) << c.Want;
    EXPECT_EQ(st.error().Message(), c.Want);
    EXPECT_FALSE(NewHTTPClient({}, {}, {}, {}, c.Spec).has_value());
  }
  // Errors of other modes never arise: their settings are not read.
  EXPECT_TRUE(Validate({.Mode = "off", .Port = 0}).has_value());
  EXPECT_TRUE(Validate({.Mode = "", .Server = ""}).has_value());
}

TEST(CustomProxy, WholeURLIsUsedUnchanged) {
  ProxySpec spec{.Mode = "custom", .URL = " socks5://u:p%20w@127.0.0.1:1080 ", .Server = "ignored"};
  auto t = transportFor(spec);
  EXPECT_EQ(t->ProxyFor("https://a.test/"), "socks5://u:p%20w@127.0.0.1:1080");
}

TEST(Summary, NeverShowsThePassword) {
  struct Case {
    ProxySpec Spec;
    const char* Want;
  } cases[] = {
      {{.Mode = "env"}, "env"},
      {{.Mode = "off"}, "off (direct)"},
      {{.Mode = ""}, "auto (env)"},
      {{.Mode = "custom", .URL = "http://u:p@proxy:3128"}, "custom (http://u@proxy:3128)"},
      {{.Mode = "custom", .URL = "http://:p@proxy:3128"}, "custom (http://proxy:3128)"},
      {{.Mode = "custom", .Server = "proxy", .Port = 3128, .Username = "u", .Password = "secret"},
       "custom (http://u@proxy:3128)"},
      {{.Mode = "custom", .Server = "proxy", .Port = 0, .Password = "secret"}, "custom (invalid)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Summary(c.Spec), c.Want);
}

TEST(ProxyChoice, BypassListsAndDirectHosts) {
  ScopedEnv env;
  clearProxyEnv(env);
  ProxySpec custom{.Mode = "custom",
                   .URL = "http://proxy:3128",
                   .NoProxy = " .internal.test, corp.test, 10.0.0.0/8, 192.168.1.5, api.test:8443 ",
                   .DirectHosts = {" Models.Example ", ""}};
  auto t = transportFor(custom);
  struct Case {
    const char* Url;
    bool Direct;
  } cases[] = {
      {"http://a.internal.test/", true},  // leading dot: sub-domains
      {"http://internal.test/", false},   // ... but not the domain itself
      {"http://corp.test/", true},        // bare name: the domain
      {"http://x.corp.test/", true},      // ... and its sub-domains
      {"http://evilcorp.test/", false},   // a suffix without the dot is another host
      {"http://10.2.3.4:8080/", true},    // address range
      {"http://11.2.3.4/", false},
      {"http://192.168.1.5/", true},              // address
      {"https://api.test:8443/", true},           // host with port
      {"https://api.test/", false},               // ... another port is proxied
      {"https://models.example/v1", true},        // direct host
      {"https://eu.models.example/v1", true},     // ... and its sub-domains
      {"https://othermodels.example/v1", false},  // ... but not a name that merely ends alike
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!t->ProxyFor(c.Url).has_value(), c.Direct) << c.Url;
  }

  ProxySpec all{.Mode = "custom", .URL = "http://proxy:3128", .NoProxy = "*"};
  EXPECT_FALSE(transportFor(all)->ProxyFor("https://anything.test/").has_value());

  // Mode off is direct for every host; direct hosts change nothing there.
  ProxySpec off{.Mode = "off", .DirectHosts = {"models.example"}};
  env.Set("HTTP_PROXY", "http://envproxy:1");
  EXPECT_FALSE(transportFor(off)->ProxyFor("http://elsewhere.test/").has_value());
}

TEST(ProxyChoice, EnvironmentIsReadOnceWhenTheClientIsBuilt) {
  ScopedEnv env;
  clearProxyEnv(env);
  env.Set("http_proxy", "envproxy:3128");  // no scheme: an HTTP proxy
  env.Set("HTTPS_PROXY", "socks5://secure:1080");
  env.Set("no_proxy", "skip.test");
  for (const char* mode : {"env", "auto", "whatever"}) {
    ProxySpec spec{.Mode = mode, .DirectHosts = {"direct.test"}};
    auto t = transportFor(spec);
    EXPECT_EQ(t->ProxyFor("http://a.test/"), "http://envproxy:3128") << mode;
    EXPECT_EQ(t->ProxyFor("https://a.test/"), "socks5://secure:1080") << mode;
    EXPECT_FALSE(t->ProxyFor("https://skip.test/").has_value()) << mode;
    EXPECT_FALSE(t->ProxyFor("https://api.direct.test/").has_value()) << mode;
  }
  auto t = transportFor({.Mode = "env"});
  env.Set("http_proxy", "other:1");
  EXPECT_EQ(t->ProxyFor("http://a.test/"), "http://envproxy:3128");
}

}  // namespace
}  // namespace penlark::netclient
