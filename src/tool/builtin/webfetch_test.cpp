/*
 * Tests HTMLToText case by case, then web_fetch against a loopback fake server. Host names resolve
 * through an in-memory table, so the guard can be exercised with internal addresses while the only
 * sockets opened go to the loopback server. Covers body handling and status lines, the headers
 * sent, the body cap, URL and argument checks, refused addresses both direct and through
 * redirects, the redirect limit, and the time limit and context cancellation.
 */
#include "tool/builtin/webfetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/fake_model_server.h"

namespace penlark::tool::builtin {
namespace {

using testsupport::Reply;

TEST(HTMLToTextTest, Passes) {
  struct Case {
    const char* HTML;
    const char* Want;
  };
  const Case cases[] = {
      {"<p>a</p><p>b</p>", "ab"},  // no break where a tag was
      {"<html><head><STYLE type=\"text/css\">p{x:1}</style><Script>\nvar a = '<p>';\n</SCRIPT></head>"
       "<body>text</body></html>",
       "text"},
      {"<scripts>kept</scripts>", "kept"},  // only script and style elements lose their content
      {"x<!-- a\n<p>comment</p> -->y", "xy"},
      {"<a\nhref='x'>link</a>", "link"},
      // One pass: an escaped entity stays an entity; unknown ones stay as written.
      {"&amp;lt; &lt;b&gt; &quot;q&quot; &#39;s&apos; a&nbsp;b &copy; &", "&lt; <b> \"q\" 's' a b &copy; &"},
      {"line  \t\nnext", "line\nnext"},
      {"a\n\n\n \n\t\nb\n\nc", "a\n\nb\n\nc"},
  };
  // Each case is the whole pipeline, so later passes see the output of earlier ones:
  // "<p>a</p><p>b</p>" gives "ab" because tags leave nothing behind.
  for (const auto& c : cases) EXPECT_EQ(HTMLToText(c.HTML), c.Want) << c.HTML;
}

// Names resolve through a table, so no test ever asks a real resolver for a name or sends a
// byte anywhere but to the loopback server. An address literal resolves to itself.
netclient::ResolveFunc table(std::map<std::string, std::vector<std::string>> names) {
  // The table is consulted first, then an IPv4 or IPv6 literal resolves to itself; any other name
  // fails like an unknown host.
  return [names = std::move(names)](const base::Context&,
                                    const std::string& host) -> base::Result<std::vector<std::string>> {
    auto it = names.find(host);
    if (it != names.end()) return it->second;
    in6_addr a6{};
    in_addr a4{};
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      return std::vector<std::string>{host};
    }
    return base::Fail("lookup " + host + ": no such host");
  };
}

class WebFetchTest : public ::testing::Test {
 protected:
  std::shared_ptr<Tool> tool(base::Duration timeout = std::chrono::seconds(15)) {
    // public.test points at the loopback server, which the guard lets through; internal.test and
    // mixed.test contain private addresses and are refused.
    return NewWebFetch({.Resolve = table({{"public.test", {"127.0.0.1"}},
                                          {"internal.test", {"10.0.0.5"}},
                                          {"mixed.test", {"127.0.0.1", "192.168.1.1"}}}),
                        .Timeout = timeout});
  }
  std::string url(const std::string& path, const std::string& host = "public.test") const {
    // The URL carries the host as written and the fake server's port; the resolver decides which
    // address is dialled.
    return "http://" + host + ":" + std::to_string(srv_.Port()) + path;
  }
  static std::string call(const std::shared_ptr<Tool>& t, const std::string& u,
                          const base::Context& ctx = base::Context::Background()) {
    auto r = t->Execute(ctx, R"({"url":")" + u + R"("})");
    return r.Err ? "error: " + r.Err->Message() : r.Output;
  }
  testsupport::FakeModelServer srv_;
};

// Each route isolates one rule: JSON kept as is, HTML sniffed from a text/plain body, a mixed-case
// type, a 404 body returned rather than raised as an error, an empty result, and a missing type.
TEST_F(WebFetchTest, BodiesAndStatusLines) {
  auto t = tool();
  srv_.Route("GET", "/data.json",
             Reply(200).ContentType("application/json; charset=utf-8").Write("{\"a\": [1, 2]}\n"));
  srv_.Route("GET", "/page",
             Reply(200).ContentType("text/plain").Write("<!DOCTYPE html>\n<p>a</p><p>b</p>\n"));
  srv_.Route("GET", "/html",
             Reply(200).ContentType("Text/HTML").Write("<h1>Title</h1>\n\n\n\n<p>x &amp; y</p>"));
  srv_.Route("GET", "/missing", Reply(404).ContentType("text/html").Write("<h1>Not here</h1>"));
  srv_.Route("GET", "/script", Reply(200).ContentType("text/html").Write("<script>var a;</script>\n  \n"));
  srv_.Route("GET", "/nothing", Reply(204).ContentType(""));
  srv_.Route("GET", "/notype", Reply(200).ContentType("").Write("plain"));

  // 14 bytes counts the trailing newline that trimming removes from the text.
  EXPECT_EQ(call(t, url("/data.json")), "status 200 OK · application/json · 14 bytes\n\n{\"a\": [1, 2]}");
  // Served as text/plain, but the doctype in the first bytes makes the body be treated as HTML.
  EXPECT_EQ(call(t, url("/page")), "status 200 OK · text/plain · 33 bytes\n\nab");
  EXPECT_EQ(call(t, url("/html")), "status 200 OK · text/html · 34 bytes\n\nTitle\n\nx & y");
  EXPECT_EQ(call(t, url("/missing")), "status 404 Not Found · text/html · 17 bytes\n\nNot here");
  EXPECT_EQ(call(t, url("/script")), "(empty body — status 200 OK)");
  EXPECT_EQ(call(t, url("/nothing")), "(empty body — status 204 No Content)");
  EXPECT_EQ(call(t, url("/notype")), "status 200 OK ·  · 5 bytes\n\nplain");

  // reqs[0] is the /data.json request; its Host header names public.test as written, not the
  // resolved address.
  auto reqs = srv_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "penlark-web-fetch/1.0");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/html,text/plain,text/markdown,application/json,*/*;q=0.5");
  EXPECT_EQ(reqs[0].Header("Host"), "public.test:" + std::to_string(srv_.Port()));
}

TEST_F(WebFetchTest, BodyCutAtOneMebibyte) {
  // Three MiB are served; the tool reports and returns exactly 1048576 bytes, and plain text is
  // not changed, so the size of the output is known exactly.
  srv_.Route("GET", "/big", Reply(200).ContentType("text/plain").Write(std::string(3u << 20, 'x')));
  std::string out = call(tool(), url("/big"));
  const std::string head = "status 200 OK · text/plain · 1048576 bytes\n\n";
  ASSERT_TRUE(out.starts_with(head)) << out.substr(0, 100);
  EXPECT_EQ(out.size(), head.size() + kWebFetchMaxBody);
}

TEST_F(WebFetchTest, URLsAndArguments) {
  auto t = tool();
  srv_.Route("GET", "/ok", Reply(200).ContentType("text/plain").Write("ok"));
  const std::string refused = "error: url must be an absolute http(s) address";
  struct Case {
    std::string Args;
    std::string Want;
  };
  const std::string port = std::to_string(srv_.Port());
  // Missing and empty url both give "url is required", a non-string url fails argument parsing, an
  // upper-case scheme is accepted, and a loopback literal is allowed.
  const Case cases[] = {
      {R"({"url":"ftp://public.test/x"})", refused},
      {R"({"url":"file:///etc/passwd"})", refused},
      {R"({"url":"/relative/path"})", refused},
      {R"({"url":"public.test/x"})", refused},
      {R"({"url":""})", "error: url is required"},
      {"{}", "error: url is required"},
      {R"({"url":5})", "error: invalid args: field \"url\" must be a string"},
      {R"({"url":"HTTP://public.test:)" + port + R"(/ok"})", "status 200 OK · text/plain · 2 bytes\n\nok"},
      {R"({"url":"http://127.0.0.1:)" + port + R"(/ok"})", "status 200 OK · text/plain · 2 bytes\n\nok"},
  };
  for (const auto& c : cases) {
    auto r = t->Execute(base::Context::Background(), c.Args);
    EXPECT_EQ(r.Err ? "error: " + r.Err->Message() : r.Output, c.Want) << c.Args;
  }
}

TEST_F(WebFetchTest, LoopbackThroughTheSystemResolver) {
  // Only address literals here: the system resolver answers them without asking anyone.
  srv_.Route("GET", "/ok", Reply(200).ContentType("text/plain").Write("ok"));
  // Default options, so the system resolver is used; it answers address literals without a lookup.
  auto t = NewWebFetch();
  EXPECT_EQ(call(t, "http://127.0.0.1:" + std::to_string(srv_.Port()) + "/ok"),
            "status 200 OK · text/plain · 2 bytes\n\nok");
  std::string out = call(t, "http://10.0.0.5:" + std::to_string(srv_.Port()) + "/ok");
  EXPECT_NE(out.find("refusing to fetch internal address 10.0.0.5 (resolves to 10.0.0.5)"), std::string::npos)
      << out;
}

TEST_F(WebFetchTest, RefusedAddresses) {
  struct Case {
    std::string Host;      // as written in the URL
    std::string Resolved;  // what the host resolves to; empty: the literal itself
    std::string Refused;   // the address named in the refusal
  };
  // Covers private, shared, link-local, unspecified, "this network" and multicast IPv4, IPv6
  // unspecified, unique-local, link-local and multicast, and IPv6 forms that embed a private or
  // shared IPv4 address. The last case shows that a name resolving to such a form is refused too.
  const Case cases[] = {
      {"internal.test", "", "10.0.0.5"},
      {"mixed.test", "", "192.168.1.1"},  // one refused address among allowed ones is enough
      {"10.1.2.3", "", "10.1.2.3"},
      {"172.16.0.1", "", "172.16.0.1"},
      {"169.254.169.254", "", "169.254.169.254"},
      {"100.64.0.1", "", "100.64.0.1"},
      {"0.0.0.0", "", "0.0.0.0"},
      {"0.1.2.3", "", "0.1.2.3"},
      {"224.0.0.251", "", "224.0.0.251"},
      {"[::]", "", "::"},
      {"[fd00::1]", "", "fd00::1"},
      {"[fe80::1]", "", "fe80::1"},
      {"[ff02::1]", "", "ff02::1"},
      {"[::ffff:10.0.0.5]", "", "::ffff:10.0.0.5"},  // IPv4-mapped
      {"[::ffff:192.168.0.1]", "", "::ffff:192.168.0.1"},
      {"[::169.254.0.1]", "", "::169.254.0.1"},          // IPv4-compatible
      {"[64:ff9b::10.0.0.5]", "", "64:ff9b::10.0.0.5"},  // NAT64 around a private address
      {"[64:ff9b:1::a00:5]", "", "64:ff9b:1::a00:5"},
      {"aliased.test", "::ffff:100.64.0.9", "::ffff:100.64.0.9"},
  };
  for (const auto& c : cases) {
    std::string bare = c.Host;
    // The refusal names the host without the brackets an IPv6 literal needs in a URL.
    if (bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    std::map<std::string, std::vector<std::string>> names;
    names["internal.test"] = {"10.0.0.5"};
    names["mixed.test"] = {"127.0.0.1", "192.168.1.1"};
    // Only cases with a non-empty Resolved add a table entry; all the rest are literals or names
    // already in the table.
    if (!c.Resolved.empty()) names[bare] = {c.Resolved};
    auto t = NewWebFetch({.Resolve = table(names), .Timeout = std::chrono::seconds(15)});
    const std::string u = url("/x", c.Host);
    EXPECT_EQ(call(t, u), "error: fetch " + u + ": Get \"" + u + "\": refusing to fetch internal address " +
                              bare + " (resolves to " + c.Refused + ")");
  }
  // No case reached the server, so each refusal happens before a connection is made.
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

TEST_F(WebFetchTest, RedirectsPassTheGuardAtEveryHop) {
  auto t = tool();
  // /start redirects relatively to /next, which redirects absolutely to /end, so both forms of
  // Location are followed.
  srv_.Route("GET", "/start", Reply(302).ContentType("text/plain").Header("Location", "/next"));
  srv_.Route("GET", "/next", Reply(301).ContentType("text/plain").Header("Location", url("/end")));
  srv_.Route("GET", "/end", Reply(200).ContentType("text/plain").Write("arrived"));
  srv_.Route("GET", "/inward",
             Reply(307).ContentType("text/plain").Header("Location", url("/secret", "internal.test")));
  srv_.Route("GET", "/loop", Reply(302).ContentType("text/plain").Header("Location", "/loop"));
  srv_.Route("GET", "/ftp", Reply(302).ContentType("text/plain").Header("Location", "ftp://public.test/x"));

  // The byte count is that of the final hop's body, "arrived".
  EXPECT_EQ(call(t, url("/start")), "status 200 OK · text/plain · 7 bytes\n\narrived");
  std::string out = call(t, url("/inward"));
  EXPECT_TRUE(out.starts_with("error: fetch " + url("/inward") + ": ")) << out;
  // The redirect target is checked like a first request, so the hop to internal.test is refused
  // and /secret is never requested.
  EXPECT_NE(out.find("refusing to fetch internal address internal.test (resolves to 10.0.0.5)"),
            std::string::npos)
      << out;
  out = call(t, url("/loop"));
  // /loop points at itself, so the redirect limit of 10 ends it.
  EXPECT_NE(out.find("stopped after 10 redirects"), std::string::npos) << out;
  EXPECT_TRUE(call(t, url("/ftp")).starts_with("error: fetch ")) << out;
  for (const auto& r : srv_.Requests()) EXPECT_NE(r.Path, "/secret");
}

TEST_F(WebFetchTest, TimeOutAndCancellation) {
  // /slow hangs while /late holds back its headers, so the error may come from the fetch or from
  // the body read; either is accepted.
  srv_.Route("GET", "/slow", Reply(200).ContentType("text/plain").Hang());
  srv_.Route("GET", "/late", Reply(200).ContentType("text/plain").DelayHeaders(std::chrono::seconds(30)));
  // The limit covers the body read as well as the wait for the headers.
  auto t = tool(std::chrono::milliseconds(300));
  for (const char* p : {"/slow", "/late"}) {
    std::string out = call(t, url(p));
    EXPECT_TRUE(out.starts_with("error: fetch ") || out.starts_with("error: read body: "))
        << p << ": " << out;
  }
  // The call's own context ends the request too, under a long limit.
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  // The tool's own limit here is 15 seconds, so only the caller's 300 ms context can end the
  // request.
  std::string out = call(tool(), url("/late"), ctx);
  EXPECT_TRUE(out.starts_with("error: fetch ")) << out;
  cancel();
}

}  // namespace
}  // namespace penlark::tool::builtin
