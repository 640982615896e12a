/*
 * Checks the MCP auth diagnosis with fixed inputs: which error texts read as auth failures, and
 * how DiagnoseAuth picks a level and an address. It also covers which headers, environment entries
 * and URLs count as credentials, and how ClearAuthConfig strips them and rebuilds a URL.
 */
#include "mcpdiag/mcpdiag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace penlark::mcpdiag {
namespace {

TEST(McpDiagTest, AuthFailureTexts) {
  EXPECT_TRUE(IsAuthFailure("HTTP 401 Unauthorized"));
  EXPECT_TRUE(IsAuthFailure("Authentication required"));
  EXPECT_TRUE(IsAuthFailure("server said: Forbidden"));
  // "author" contains "auth" but none of the failure phrases, so it must not match.
  EXPECT_FALSE(IsAuthFailure("author not found"));
  EXPECT_FALSE(IsAuthFailure(""));
}

TEST(McpDiagTest, Diagnose) {
  struct Case {
    std::string Transport, Status, LastError, Url;
    bool HasAuth;
    Diagnosis Want;
  };
  // Each row gives the transport, status, last error, URL, whether credentials are configured, and
  // the expected level and address; the first row also shows that the address comes back trimmed.
  const std::vector<Case> cases = {
      {"http",
       "connected",
       "HTTP 401 Unauthorized",
       " https://mcp.example/x ",
       false,
       {"required", "https://mcp.example/x"}},
      {"stdio", "failed", "403", "https://mcp.example/x", false, {"required", ""}},
      {"sse", "deferred", "", "https://mcp.example/sse", false, {"possible", "https://mcp.example/sse"}},
      {"Streamable-HTTP",
       " Initializing ",
       "",
       "http://127.0.0.1:9/mcp",
       false,
       {"possible", "http://127.0.0.1:9/mcp"}},
      {"sse", "disabled", "", " HTTPS://mcp.example/up ", false, {"possible", "HTTPS://mcp.example/up"}},
      {"http", "deferred", "", "https://mcp.example/x", true, {"none", ""}},
      {"http", "deferred", "timeout", "https://mcp.example/x", false, {"none", ""}},
      {"http", "connected", "", "https://mcp.example/x", false, {"none", ""}},
      {"http", "deferred", "", "ftp://mcp.example/x", false, {"none", ""}},
      {"stdio", "deferred", "", "https://mcp.example/x", false, {"none", ""}},
  };
  for (const auto& c : cases) {
    // The streamed fields name the row that failed.
    EXPECT_EQ(DiagnoseAuth(c.Transport, c.Status, c.LastError, c.Url, c.HasAuth), c.Want)
        << c.Transport << " " << c.Status << " " << c.LastError;
  }
}

TEST(McpDiagTest, HasAuthConfig) {
  EXPECT_TRUE(HasAuthConfig({{"Authorization", "Bearer x"}}, {}, ""));
  // A neutral header name still counts when its value carries "bearer ", in any case.
  EXPECT_TRUE(HasAuthConfig({{"X-Custom", "bearer abc"}}, {}, ""));
  // A reference under a neutral header name does not count; the same in the environment does.
  EXPECT_FALSE(HasAuthConfig({{"X-Custom", "${TOKEN}"}}, {}, ""));
  EXPECT_TRUE(HasAuthConfig({}, {{"NEUTRAL", "${TOKEN}"}}, ""));
  EXPECT_TRUE(HasAuthConfig({}, {{"GITHUB_TOKEN", "x"}}, ""));
  // A whitespace-only value counts as unset, even under a credential-like name.
  EXPECT_FALSE(HasAuthConfig({}, {{"GITHUB_TOKEN", "  "}}, ""));
  EXPECT_TRUE(HasAuthConfig({}, {}, "https://x/?api_key=1"));
  EXPECT_TRUE(HasAuthConfig({}, {}, "https://x/${PATH_TOKEN}"));
  // Neutral names with plain values and a URL with no marker leave nothing detected.
  EXPECT_FALSE(HasAuthConfig({{"Accept", "application/json"}}, {{"DEBUG", "1"}}, "https://x/mcp"));
}

TEST(McpDiagTest, ClearAuthConfig) {
  auto c =
      ClearAuthConfig({{"Authorization", "Bearer x"}}, {}, "https://mcp.example/p?mode=a&key=s3cret#frag");
  EXPECT_TRUE(c.Changed);
  EXPECT_TRUE(c.Headers.empty());
  // "key=s3cret" goes under the exact "key" rule, and the fragment is put back after the rebuilt
  // query.
  EXPECT_EQ(c.Url, "https://mcp.example/p?mode=a#frag");

  // Parameters come back sorted and re-encoded; neutral references are kept.
  c = ClearAuthConfig({{"X-Ref", "${TOKEN}"}}, {{"HOME_DIR", "/h"}, {"API_TOKEN", "t"}},
                      "https://h/p?z=1+2&access_token=t&a=%41");
  EXPECT_TRUE(c.Changed);
  EXPECT_EQ(c.Headers, (StringMap{{"X-Ref", "${TOKEN}"}}));
  EXPECT_EQ(c.Env, (StringMap{{"HOME_DIR", "/h"}}));
  // "access_token" is dropped, "%41" decodes to "A", and "1+2" decodes to "1 2" and is re-encoded
  // as "1+2"; sorting then puts a before z.
  EXPECT_EQ(c.Url, "https://h/p?a=A&z=1+2");

  // Nothing to clear: the URL comes back exactly as given, untrimmed.
  c = ClearAuthConfig({{"Accept", "application/json"}}, {}, " https://h/p?mode=1 ");
  EXPECT_FALSE(c.Changed);
  // The surrounding spaces stay because nothing was removed.
  EXPECT_EQ(c.Url, " https://h/p?mode=1 ");
  EXPECT_EQ(c.Headers, (StringMap{{"Accept", "application/json"}}));

  // The scheme is recognised in any case.
  c = ClearAuthConfig({}, {}, "HTTPS://h/p?token=1&mode=2");
  EXPECT_TRUE(c.Changed);
  // As the expected value shows, the rebuilt URL has a lowercase scheme.
  EXPECT_EQ(c.Url, "https://h/p?mode=2");

  c = ClearAuthConfig({}, {}, "https://h/p?key=1");
  EXPECT_TRUE(c.Changed);
  // When every parameter is removed, the "?" goes too.
  EXPECT_EQ(c.Url, "https://h/p");
}

}  // namespace
}  // namespace penlark::mcpdiag
