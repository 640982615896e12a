/*
 * Checks the address rule table at each range's edges, then drives the guarded transport against a
 * loopback fake server. A lookup table stands in for name resolution: only loopback names reach
 * the server, and every refused host must fail before sending anything. The redirect tests compare
 * a plain Do, which hands a redirect back to the caller, with DoFollowingRedirects, which
 * re-checks each hop.
 */
#include "netclient/addrguard.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "netclient/netclient.h"
#include "tests/support/fake_model_server.h"

namespace penlark::netclient {
namespace {

TEST(AddrGuardTest, Table) {
  struct Case {
    const char* Ip;
    bool Refused;
  };
  const Case cases[] = {
      // IPv4 ranges and their edges
      {"10.0.0.5", true},
      {"9.255.255.255", false},
      {"11.0.0.0", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"172.15.255.255", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"169.254.169.254", true},
      {"224.0.0.251", true},
      {"224.0.1.1", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"127.0.0.1", false},
      {"127.8.8.8", false},
      {"8.8.8.8", false},
      {"255.255.255.255", false},
      // IPv6
      {"::", true},
      {"::1", false},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"ff02::fb", true},
      {"ff12::1", true},
      {"ff05::1", false},
      {"2001:4860:4860::8888", false},
      // IPv4 carried in IPv6
      {"::ffff:10.0.0.5", true},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", false},
      {"::ffff:0.0.0.0", true},
      {"::10.0.0.5", true},
      {"::169.254.1.1", true},
      {"::0.0.0.2", true},
      {"::8.8.8.8", false},
      {"64:ff9b::10.0.0.5", true},
      {"64:ff9b::192.168.0.1", true},
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b:1::a00:5", true},
      {"64:ff9b:1::808:808", false},
      // not an address at all
      {"", true},
      {"localhost", true},
      {"10.0.0.256", true},
      {"fe80::1%eth0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRefusedFetchAddress(c.Ip), c.Refused) << c.Ip;
}


// Names resolve through a table here, so no test ever asks a real resolver or leaves the
// machine: only the loopback server is ever connected to.
ResolveFunc table(std::map<std::string, std::vector<std::string>> names, std::vector<std::string>* asked) {
  // Each lookup is appended to asked, and a host missing from the table fails the way a failed
  // lookup would.
  return [names = std::move(names), asked](const base::Context&, const std::string& host)
             -> base::Result<std::vector<std::string>> {
    asked->push_back(host);
    auto it = names.find(host);
    if (it == names.end()) return base::Fail("lookup " + host + ": no such host");
    return it->second;
  };
}

TEST(GuardedTransportTest, ConnectsOnlyToTheCheckedAddress) {
  testsupport::FakeModelServer srv;
  std::vector<std::string> asked;
  auto t = NewGuardedTransport(std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5),
                               table({{"public.test", {"127.0.0.1"}},
                                      {"mixed.test", {"127.0.0.1", "192.168.1.1"}},
                                      {"internal.test", {"10.0.0.5"}},
                                      {"mapped.test", {"::ffff:10.0.0.5"}},
                                      {"10.0.0.5", {"10.0.0.5"}}},
                                     &asked));
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  HTTPClient c(*t);
  const std::string port = std::to_string(srv.Port());
  // The guarded transport uses no proxy, since a proxy would connect on its behalf to addresses
  // the guard never saw.
  EXPECT_FALSE((*t)->ProxyFor("http://public.test/").has_value());

  // A name that resolves to loopback is fetched, and the request still names its host.
  srv.Route("GET", "/a", testsupport::Reply::Json(200, "{}"));
  Request req;
  req.URL = "http://public.test:" + port + "/a";
  auto resp = c.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ((*resp)->Status, 200);
  ASSERT_EQ(srv.Requests().size(), 1u);
  // The connection goes to the checked address, but the Host header still carries the name and
  // port from the URL.
  EXPECT_EQ(srv.Requests()[0].Header("Host"), "public.test:" + port);

  // A redirect comes back to the caller instead of being followed.
  srv.Route("GET", "/r", testsupport::Reply::Json(302, "").Header("Location", "http://internal.test/"));
  req.URL = "http://public.test:" + port + "/r";
  resp = c.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  // Do returns the 302 without following it, even though its target would be refused.
  EXPECT_EQ((*resp)->Status, 302);

  struct Refused {
    const char* Host;
    const char* Addr;
  };
  // mixed.test is refused although one of its addresses is loopback: a single refused address
  // refuses the whole name. An address literal is judged the same way as a name.
  for (const Refused& r : {Refused{"mixed.test", "192.168.1.1"}, Refused{"internal.test", "10.0.0.5"},
                           Refused{"mapped.test", "::ffff:10.0.0.5"}, Refused{"10.0.0.5", "10.0.0.5"}}) {
    req.URL = std::string("http://") + r.Host + ":" + port + "/x";
    resp = c.Do(base::Context::Background(), req);
    ASSERT_FALSE(resp.has_value()) << r.Host;
    EXPECT_NE(resp.error().Message().find(std::string("refusing to fetch internal address ") + r.Host +
                                          " (resolves to " + r.Addr + ")"),
              std::string::npos)
        << resp.error().Message();
  }
  // An unknown host fails at lookup, and an ftp URL is rejected.
  req.URL = "http://unknown.test:" + port + "/x";
  EXPECT_FALSE(c.Do(base::Context::Background(), req).has_value());
  req.URL = "ftp://public.test:" + port + "/x";
  EXPECT_FALSE(c.Do(base::Context::Background(), req).has_value());
  // Only /a and /r reached the server; none of the refused requests did.
  EXPECT_EQ(srv.Requests().size(), 2u);  // nothing refused reached the server
}

TEST(GuardedTransportTest, RedirectsAreFollowedHereThroughTheGuard) {
  testsupport::FakeModelServer srv;
  std::vector<std::string> asked;
  auto t = NewGuardedTransport(std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5),
                               table({{"public.test", {"127.0.0.1"}}, {"internal.test", {"192.168.0.7"}}}, &asked));
  ASSERT_TRUE(t.has_value());
  HTTPClient c(*t);
  const std::string origin = "http://public.test:" + std::to_string(srv.Port());
  using testsupport::Reply;
  // The relative Location "r2?q=1" resolves against /r1 to /r2?q=1, keeping its query, as reqs[1]
  // confirms.
  srv.Route("GET", "/r1", Reply::Json(302, "").Header("Location", "r2?q=1"));
  srv.Route("GET", "/r2", Reply::Json(301, "").Header("Location", origin + "/done"));
  srv.Route("GET", "/done", Reply::Json(200, "done"));
  srv.Route("GET", "/toint", Reply::Json(307, "").Header("Location", "http://internal.test/secret"));
  srv.Route("GET", "/loop", Reply::Json(302, "").Header("Location", "/loop"));
  srv.Route("POST", "/form", Reply::Json(303, "").Header("Location", "/done"));

  Request req;
  req.URL = origin + "/r1";
  auto resp = DoFollowingRedirects(c, base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ((*resp)->Status, 200);
  EXPECT_EQ(*(*resp)->ReadAll(1 << 10), "done");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Path, "/r2?q=1");

  // The hop to internal.test goes through the same guard and is refused by the address it resolves
  // to.
  req.URL = origin + "/toint";
  resp = DoFollowingRedirects(c, base::Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().Message().find("refusing to fetch internal address internal.test (resolves to 192.168.0.7)"),
            std::string::npos)
      << resp.error().Message();

  size_t before = srv.Requests().size();
  req.URL = origin + "/loop";
  resp = DoFollowingRedirects(c, base::Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().Message().find("stopped after 10 redirects"), std::string::npos) << resp.error().Message();
  // Eleven requests: the first one plus ten redirects followed before the loop is stopped.
  EXPECT_EQ(srv.Requests().size() - before, 11u);

  // A 303 after a POST is followed as a GET with an empty body.
  req.Method = "POST";
  req.Body = "a=1";
  req.URL = origin + "/form";
  resp = DoFollowingRedirects(c, base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ((*resp)->Status, 200);
  reqs = srv.Requests();
  EXPECT_EQ(reqs.back().Method, "GET");
  EXPECT_EQ(reqs.back().Body, "");
}

}  // namespace
}  // namespace penlark::netclient
