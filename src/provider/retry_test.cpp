/*
 * Drives SendWithRetry against a fake model server and raw listeners, and checks the pure rules
 * beside it. Most cases wrap the Context with a Recorder, which replaces the sleep and the jitter,
 * so a full schedule of ten retries runs without waiting and every notice and wait can be compared
 * exactly. One case uses real sleeps and a cancellation raised from inside the notice callback.
 * The rule tests pin RetryableStatus, ParseRetryAfter, BackoffDelay, RetryText and IsConnReset
 * with small tables.
 */
#include "provider/retry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "provider/provider.h"
#include "tests/support/fake_model_server.h"

namespace penlark::provider {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeModelServer;
using testsupport::RawListener;
using testsupport::Reply;

// Proxy mode "off" sends each request straight to the local test listener.
std::shared_ptr<netclient::HTTPClient> directClient() {
  return *netclient::NewHTTPClient({}, {}, {}, {}, {.Mode = "off"});
}

// The returned builder makes an identical POST with body "{}" each time it is called, once per
// send.
BuildRequest postTo(const std::string& url) {
  return [url](const base::Context&) -> base::Result<netclient::Request> {
    netclient::Request r;
    r.Method = "POST";
    r.URL = url;
    r.Body = "{}";
    return r;
  };
}

// Records every retry notice and every wait instead of waiting.
struct Recorder {
  std::vector<RetryInfo> Notices;
  std::vector<Duration> Waits;

  // The sleep records the delay and returns Ok at once, so no time passes and the Context is never
  // ended by a wait. The fixed jitter, 7 ms unless given, makes every back-off delay exact.
  base::Context Wrap(const base::Context& ctx, Duration jitter = 7ms) {
    auto c = WithRetryNotify(ctx, [this](const RetryInfo& i) { Notices.push_back(i); });
    return WithRetryClock(c, {.Sleep =
                                  [this](const base::Context&, Duration d) {
                                    Waits.push_back(d);
                                    return base::Ok();
                                  },
                              .Jitter = [jitter] { return jitter; }});
  }
};

// Eleven queued 503 replies cover the first send and all ten retries, so the error returned is the
// eleventh reply's APIError. The expected message shows the body with its surrounding white space
// removed.
TEST(SendWithRetry, ElevenServerErrorsFollowTheFullSchedule) {
  FakeModelServer srv;
  for (int i = 0; i < 11; ++i) srv.Enqueue(Reply::Error(503, " overloaded \n"));
  Recorder rec;
  auto resp = SendWithRetry(rec.Wrap(base::Context::Background()), *directClient(), "deepseek", "DS_KEY",
                            postTo(srv.URL() + "/chat/completions"));
  ASSERT_FALSE(resp.has_value());
  const APIError* api = resp.error().As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 503);
  EXPECT_EQ(resp.error().Message(), "deepseek: status 503: overloaded");
  EXPECT_EQ(srv.RequestCount(), 11u);

  // Back-off for retries 1 to 10: 500 ms doubling to 8 s, then the 15 s cap from retry 6 on, where
  // doubling would give 16 s.
  const Duration want[] = {500ms, 1s, 2s, 4s, 8s, 15s, 15s, 15s, 15s, 15s};
  ASSERT_EQ(rec.Notices.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(rec.Notices[i].Attempt, i + 1);
    EXPECT_EQ(rec.Notices[i].Max, 10);
    EXPECT_EQ(rec.Notices[i].Delay, want[i] + 7ms) << i;  // jitter after the cap
    EXPECT_EQ(rec.Waits[i], rec.Notices[i].Delay);
    ASSERT_TRUE(rec.Notices[i].Err.has_value());
    EXPECT_NE(rec.Notices[i].Err->As<APIError>(), nullptr);
  }
}

// Success comes on the fourth send, after three waits that each follow a different Retry-After
// rule.
TEST(SendWithRetry, RetryAfterIsHonouredAndCapped) {
  FakeModelServer srv;
  srv.Enqueue(Reply::Error(429, "slow down").Header("Retry-After", "3"));
  srv.Enqueue(Reply::Error(429, "slow down").Header("Retry-After", "120"));
  srv.Enqueue(Reply::Error(503, "").Header("Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"));
  srv.Enqueue(Reply::Json(200, "{}"));
  Recorder rec;
  auto resp =
      SendWithRetry(rec.Wrap(base::Context::Background()), *directClient(), "p", "", postTo(srv.URL()));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ((*resp)->Status, 200);
  // 3 s exactly, 120 s capped at 15 s (no jitter on either), then a date: the normal back-off.
  EXPECT_EQ(rec.Waits, (std::vector<Duration>{3s, 15s, 2s + 7ms}));
}

// The 401 on the third send ends the call although a 200 is queued behind it; only the two 500
// replies before it produced notices.
TEST(SendWithRetry, AuthenticationFailureEndsAtOnce) {
  FakeModelServer srv;
  srv.Enqueue(Reply::Error(500, "oops"));
  srv.Enqueue(Reply::Error(500, "oops"));
  srv.Enqueue(Reply::Error(401, "bad key"));
  srv.Enqueue(Reply::Json(200, "{}"));
  Recorder rec;
  auto resp = SendWithRetry(rec.Wrap(base::Context::Background()), *directClient(), "mimo", "MIMO_API_KEY",
                            postTo(srv.URL()));
  ASSERT_FALSE(resp.has_value());
  const AuthError* auth = resp.error().As<AuthError>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->Status, 401);
  EXPECT_EQ(auth->KeyEnv, "MIMO_API_KEY");
  EXPECT_EQ(srv.RequestCount(), 3u);
  EXPECT_EQ(rec.Notices.size(), 2u);
}

// Each status must end the call after one send with no notice. 201 is not 200, so it fails as an
// APIError. 403 fails as an AuthError, and the expected bodies show leading and trailing white
// space trimmed and a 5000-byte body cut to 4096 bytes.
TEST(SendWithRetry, NonRetryableStatusesReturnAtOnce) {
  std::string long_body(5000, 'x');
  struct Case {
    int Status;
    std::string Body;
    std::string WantBody;
  } cases[] = {
      {400, "  {\"error\":\"bad\"}\n", "{\"error\":\"bad\"}"},
      {400, long_body, long_body.substr(0, 4096)},
      {402, "pay", "pay"},
      {404, "", ""},
      {422, "unprocessable", "unprocessable"},
      {201, "created", "created"},
      {403, "", ""},
  };
  for (const auto& c : cases) {
    // A new server and Recorder per case keep request counts and notices from leaking between
    // cases.
    FakeModelServer srv;
    srv.Enqueue(Reply::Error(c.Status, c.Body));
    Recorder rec;
    auto resp =
        SendWithRetry(rec.Wrap(base::Context::Background()), *directClient(), "p", "K", postTo(srv.URL()));
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(srv.RequestCount(), 1u) << c.Status;
    EXPECT_TRUE(rec.Notices.empty()) << c.Status;
    if (c.Status == 403) {
      EXPECT_NE(resp.error().As<AuthError>(), nullptr);
      continue;
    }
    const APIError* api = resp.error().As<APIError>();
    ASSERT_NE(api, nullptr) << c.Status;
    EXPECT_EQ(api->Status, c.Status);
    EXPECT_EQ(api->Body, c.WantBody) << c.Status;
  }
}

TEST(SendWithRetry, TransportFailuresAreRetriedThenReported) {
  FakeModelServer srv;
  std::string url = srv.URL();
  // Connections to the old address now fail at the transport level, a failure that is not
  // permanent. All eleven sends are therefore made, ten notices go out, and the last failure is
  // returned under "request failed".
  srv.Stop();  // nothing listens there any more
  Recorder rec;
  auto resp = SendWithRetry(rec.Wrap(base::Context::Background()), *directClient(), "p", "", postTo(url));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Message().starts_with("p: request failed: "));
  EXPECT_TRUE(IsConnReset(resp.error()));
  EXPECT_EQ(rec.Notices.size(), 10u);
}

// A failure that no later try can mend ends the call at the first send, with no retry notice: an
// unusable base URL, and a service that answers in something other than HTTP.
TEST(SendWithRetry, WhatNoRetryCanMendEndsAtOnce) {
  // Both listeners accept a connection and reply with a greeting that is not HTTP, which the
  // client treats as a permanent failure.
  auto ssh = RawListener::Answering("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n");
  auto smtp = RawListener::Answering("220 mail.example ESMTP ready\r\n");
  struct Case {
    const char* Name;
    std::string URL;
    RawListener* Peer;
  } cases[] = {
      {"no scheme", "localhost:8080/v1/chat/completions", nullptr},
      {"scheme without its slashes", "http:127.0.0.1:9/v1", nullptr},
      {"no colon after the scheme", "http//127.0.0.1:9/v1", nullptr},
      {"a space in the host", "http://model host:9/v1", nullptr},
      {"an ssh greeting", ssh->URL() + "/v1/messages", ssh.get()},
      {"an smtp greeting", smtp->URL() + "/v1/messages", smtp.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Counting connections before the call lets the check below prove exactly one send per case;
    // the URL cases have no peer because they never connect.
    const size_t before = c.Peer != nullptr ? c.Peer->Connections() : 0;
    Recorder rec;
    auto resp = SendWithRetry(rec.Wrap(base::Context::Background()), *directClient(), "p", "", postTo(c.URL));
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Message().starts_with("p: request failed: Post ")) << resp.error().Message();
    EXPECT_TRUE(netclient::IsPermanent(resp.error())) << resp.error().Message();
    EXPECT_FALSE(IsConnReset(resp.error()));
    // The streamed message is built only when the check fails, that is when a notice exists to
    // print.
    EXPECT_TRUE(rec.Notices.empty()) << rec.Notices.front().Err->Message();
    if (c.Peer != nullptr) {
      EXPECT_EQ(c.Peer->Connections(), before + 1);
    }
  }
}

// A service that accepts the connection and says nothing meets the limit on the first header:
// every try fails on it, and every retry notice carries it.
TEST(SendWithRetry, ASilentServiceMeetsTheHeaderLimitOnEveryTry) {
  // The listener accepts connections and never writes, so each send waits for headers until the
  // 100 ms limit set below.
  auto silent = RawListener::Silent();
  Config cfg;
  cfg.Extra["proxy_spec"] = netclient::ProxySpec{.Mode = "off"};
  cfg.Extra["first_header_timeout"] = Duration(100ms);
  auto client = NewHTTPClient(cfg);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  Recorder rec;
  auto resp = SendWithRetry(rec.Wrap(base::Context::Background()), **client, "p", "",
                            postTo(silent->URL() + "/v1/messages"));
  ASSERT_FALSE(resp.has_value());
  const std::string want = "p: request failed: Post \"" + silent->URL() +
                           "/v1/messages\": http: timeout awaiting response headers";
  EXPECT_EQ(resp.error().Message(), want);
  // The timeout is retried although it is a timeout, because it is neither a cancellation nor
  // permanent; eleven connections below confirm eleven sends.
  EXPECT_TRUE(resp.error().Is(base::ErrTimeout));
  ASSERT_EQ(rec.Notices.size(), 10u);
  for (const auto& n : rec.Notices) EXPECT_EQ(n.Err->Message(), want);
  EXPECT_EQ(silent->Connections(), 11u);
}

// A failing builder ends the call before any send; calls == 1 shows it is not retried.
TEST(SendWithRetry, BuildFailureIsNotRetried) {
  Recorder rec;
  int calls = 0;
  auto resp = SendWithRetry(rec.Wrap(base::Context::Background()), *directClient(), "p", "",
                            [&](const base::Context&) -> base::Result<netclient::Request> {
                              ++calls;
                              return base::Fail("boom");
                            });
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "p: build request: boom");
  EXPECT_EQ(calls, 1);
}

// Real waits: the first back-off is 500 ms plus up to 249 ms of jitter; cancelling during a
// wait returns the cancellation at once and sends nothing more.
TEST(SendWithRetry, RealWaitsAndCancellationDuringAWait) {
  // No RetryClock in this Context, so the real base::Sleep and the random jitter run; the delay
  // must lie in [500 ms, 750 ms) and the call must take at least that long.
  FakeModelServer srv;
  srv.Enqueue(Reply::Error(503, ""));
  srv.Enqueue(Reply::Json(200, "{}"));
  std::vector<RetryInfo> notices;
  auto ctx = WithRetryNotify(base::Context::Background(), [&](const RetryInfo& i) { notices.push_back(i); });
  auto start = std::chrono::steady_clock::now();
  auto resp = SendWithRetry(ctx, *directClient(), "p", "", postTo(srv.URL()));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(resp.has_value());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_GE(notices[0].Delay, 500ms);
  EXPECT_LT(notices[0].Delay, 750ms);
  EXPECT_GE(took, notices[0].Delay);

  FakeModelServer srv2;
  srv2.Enqueue(Reply::Error(503, ""));
  srv2.Enqueue(Reply::Json(200, "{}"));
  auto [cctx, cancel] = base::Context::Background().WithCancel();
  // Cancelling from the notice happens before the first wait, so the wait or the check after it
  // returns the Context's own error, unwrapped, and the second reply is never requested.
  auto with_notice = WithRetryNotify(cctx, [c = cancel](const RetryInfo&) { c(); });
  auto canceled = SendWithRetry(with_notice, *directClient(), "p", "", postTo(srv2.URL()));
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled));
  EXPECT_EQ(canceled.error().Message(), "context canceled");
  EXPECT_EQ(srv2.RequestCount(), 1u);
}

TEST(RetryRules, StatusesAndRetryAfter) {
  // 600 is outside the 500..599 range, so it is not retried.
  for (int s : {408, 429, 500, 502, 503, 599}) EXPECT_TRUE(RetryableStatus(s)) << s;
  for (int s : {200, 201, 400, 401, 403, 404, 422, 600}) EXPECT_FALSE(RetryableStatus(s)) << s;

  struct Case {
    const char* In;
    Duration Want;
  } cases[] = {{"3", 3s},
               {" 120 ", 120s},
               {"0", 0s},
               {"", 0s},
               {"-1", 0s},
               {"1.5", 0s},
               {"Wed, 21 Oct 2026 07:28:00 GMT", 0s}};
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.In), c.Want) << c.In;
  EXPECT_EQ(BackoffDelay(1, 0s, 0ms), 500ms);
  // n=30 lies outside 1..6 and takes the 15 s cap, with jitter added after it; in the next check a
  // 7 s Retry-After wins and the jitter is dropped.
  EXPECT_EQ(BackoffDelay(30, 0s, 249ms), 15s + 249ms);
  EXPECT_EQ(BackoffDelay(2, 7s, 100ms), 7s);
}

TEST(RetryRules, RetryText) {
  const base::Error err("p: status 503: busy");
  struct Case {
    RetryInfo Info;
    const char* Want;
  } cases[] = {
      {{.Attempt = 1, .Max = 10, .Delay = 500ms + 137ms, .Err = err},
       "retrying the model request (1/10) in 600ms: p: status 503: busy"},
      {{.Attempt = 6, .Max = 10, .Delay = 15s + 249ms, .Err = err},
       "retrying the model request (6/10) in 15.2s: p: status 503: busy"},
      {{.Attempt = 2, .Max = 10, .Delay = 3s, .Err = std::nullopt},
       "retrying the model request (2/10) in 3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryText(c.Info), c.Want);
}

TEST(RetryRules, IsConnReset) {
  // A transport error without the Permanent flag counts as a dropped connection even when wrapped;
  // a cancellation inside a wrapped chain overrides everything.
  base::Error net = base::Error::WithPayload("connection refused", netclient::NetError{7});
  base::Error wrapped_net = base::Errorf("p: request failed: %w", net);
  base::Error canceled_net = base::Errorf("read: %w", base::Errorf("%w", base::ErrCanceled));
  struct Case {
    const char* Name;
    const base::Error* Err;
    bool Want;
  } cases[] = {
      {"absent", nullptr, false},
      {"EOF", &base::ErrEOF, true},
      {"unexpected EOF", &base::ErrUnexpectedEOF, true},
      {"transport", &wrapped_net, true},
      {"canceled", &base::ErrCanceled, false},
      {"deadline", &base::ErrDeadlineExceeded, false},
      {"canceled chain", &canceled_net, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsConnReset(c.Err), c.Want) << c.Name;
  // A permanent transport error is not a dropped connection, however it is wrapped.
  base::Error not_http = base::Errorf(
      "p: request failed: %w", base::Error::WithPayload("Received HTTP/0.9 when not allowed",
                                                        netclient::NetError{.Code = 1, .Permanent = true}));
  EXPECT_FALSE(IsConnReset(not_http));
  // Errors built from errno end with the system's text for the code, which is what the message
  // test in IsConnReset matches; unrelated text does not match.
  base::Error reset = base::ErrnoError("read tcp", ECONNRESET);
  base::Error aborted = base::Errorf("x: %w", base::ErrnoError("write", ECONNABORTED));
  base::Error other = base::Error("bad JSON");
  EXPECT_TRUE(IsConnReset(reset));
  EXPECT_TRUE(IsConnReset(aborted));
  EXPECT_FALSE(IsConnReset(other));
}

}  // namespace
}  // namespace penlark::provider
