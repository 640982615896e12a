/*
 * Tests Balance::Display's choice of entry and FetchWithClient against a local FakeModelServer.
 * The server maps GET paths to canned replies and records every request. The fetch tests pass a
 * null client so that the default client is used. They then inspect the recorded headers and the
 * request count.
 */
#include "billing/billing.h"

#include <gtest/gtest.h>

#include "tests/support/fake_model_server.h"

namespace penlark::billing {
namespace {

using testsupport::FakeModelServer;
using testsupport::Reply;

// Cases: CNY beats an earlier entry, unknown codes get code plus space, lower-case usd, rmb and
// cny map to symbols, an empty code has no prefix, and no entries give an empty string. The spaces
// around 12.30 are trimmed.
TEST(BalanceDisplay, PicksCNYThenFirst) {
  struct Case {
    std::vector<Info> Infos;
    const char* Want;
  } cases[] = {
      {{{"USD", "5", "", ""}, {"CNY", " 12.30 ", "", ""}}, "¥12.30"},
      {{{"EUR", "3", "", ""}}, "EUR 3"},
      {{{"usd", "1.5", "", ""}, {"EUR", "2", "", ""}}, "$1.5"},
      {{{"rmb", "8", "", ""}}, "¥8"},
      {{{"cny", "9", "", ""}}, "¥9"},
      {{{"", "7", "", ""}}, "7"},
      {{}, ""},
  };
  // The extra parentheses keep the brace initialiser's comma from splitting the macro arguments.
  for (const auto& c : cases) EXPECT_EQ((Balance{true, c.Infos}.Display()), c.Want);
  EXPECT_EQ(Display(std::nullopt), "");
}

// The default client follows the proxy variables: none may point elsewhere here.
void clearProxyEnv() {
  // Both letter cases of each name are cleared, since either spelling may be read.
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    unsetenv(n);
}

TEST(FetchWithClient, ReadsTheReplyInOrder) {
  clearProxyEnv();
  // Each test has its own server, so the request indexes start at 0.
  FakeModelServer srv;
  // The second entry carries an unknown member, extra, which decoding must ignore.
  srv.Route(
      "GET", "/user/balance",
      Reply::Json(
          200,
          R"({"is_available":true,"balance_infos":[)"
          R"({"currency":"CNY","total_balance":"110.00","granted_balance":"10.00","topped_up_balance":"100.00"},)"
          R"({"currency":"USD","total_balance":"1.00","granted_balance":"0.00","topped_up_balance":"1.00","extra":1}]})"));
  // The url is padded with spaces to show it is trimmed before use.
  auto b = FetchWithClient(base::Context::Background(), nullptr, " " + srv.URL() + "/user/balance ", "sk-1");
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  ASSERT_TRUE(b->has_value());
  EXPECT_TRUE((*b)->Available);
  ASSERT_EQ((*b)->Infos.size(), 2u);
  EXPECT_EQ((*b)->Infos[0].ToppedUpBalance, "100.00");
  EXPECT_EQ((*b)->Infos[1].Currency, "USD");
  EXPECT_EQ((*b)->Display(), "¥110.00");
  auto req = srv.Requests().at(0);
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(req.Header("Accept"), "application/json");

  // No key: no Authorization header.
  ASSERT_TRUE(
      FetchWithClient(base::Context::Background(), nullptr, srv.URL() + "/user/balance", "").has_value());
  // Index 1 is the key-less request, sent after the first.
  EXPECT_FALSE(srv.Requests().at(1).HasHeader("Authorization"));
}

TEST(FetchWithClient, Failures) {
  clearProxyEnv();
  FakeModelServer srv;
  // The body's leading spaces and trailing newline must not appear in the error message.
  srv.Route("GET", "/denied", Reply::Error(401, "  {\"error\":\"bad key\"}\n"));
  srv.Route("GET", "/junk", Reply::Json(200, "<html>"));
  // A number where a string belongs fails decoding even though the key is known.
  srv.Route("GET", "/wrongtype", Reply::Json(200, R"({"balance_infos":[{"total_balance":12}]})"));
  // As deep as the 64 KiB reply allows; refused before any value is built.
  srv.Route("GET", "/deep",
            Reply::Json(200, R"({"balance_infos":)" + std::string(32000, '[') + std::string(32000, ']') + "}"));
  auto denied = FetchWithClient(base::Context::Background(), nullptr, srv.URL() + "/denied", "k");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Message(), R"(balance: status 401: {"error":"bad key"})");
  // HTML, a wrong member type and excessive nesting all surface with the decode prefix.
  for (const char* path : {"/junk", "/wrongtype", "/deep"}) {
    auto r = FetchWithClient(base::Context::Background(), nullptr, srv.URL() + path, "k");
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_TRUE(r.error().Message().starts_with("balance: decode: ")) << r.error().Message();
  }
  // Fetched again to check that the parser's own reason is kept inside the wrapped error.
  auto deep = FetchWithClient(base::Context::Background(), nullptr, srv.URL() + "/deep", "k");
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().Message().find("nesting too deep"), std::string::npos) << deep.error().Message();
  // No URL: no balance and no error, and no request.
  auto none = FetchWithClient(base::Context::Background(), nullptr, "  ", "k");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Five requests: denied, the three decode cases and deep again. The blank url adds none.
  EXPECT_EQ(srv.RequestCount(), 5u);
}

}  // namespace
}  // namespace penlark::billing
