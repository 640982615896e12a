// The connection layer on 127.0.0.1 with short limits: whole heads in time, idle connections
// closed, a cap on open connections, many requests per connection, hang-ups seen.
#include "serve/http.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "serve/test_util.h"

namespace penlark::serve {
namespace {

using namespace std::chrono_literals;
using Clock = HttpServer::Clock;
using testing::RawConn;

class HttpServerTest : public ::testing::Test {
 protected:
  void start(ConnLimits lim) {
    srv_ = std::make_unique<HttpServer>(lim);
    srv_->Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    srv_->Get("/nodelay", [](const httplib::Request&, httplib::Response& res) {
      int on = 0;
      socklen_t len = sizeof on;
      ::getsockopt(HttpServer::CurrentSocket(), IPPROTO_TCP, TCP_NODELAY, &on, &len);
      res.set_content(on != 0 ? "on" : "off", "text/plain");
    });
    srv_->Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      auto seen = std::make_shared<std::promise<void>>();
      auto hung_up = seen->get_future();
      const uint64_t id = srv_->WatchHangUp(HttpServer::CurrentSocket(), [seen] { seen->set_value(); });
      held_.set_value();
      const bool noticed = hung_up.wait_for(20s) == std::future_status::ready;
      srv_->Unwatch(id);
      hang_up_seen_ = noticed;
      res.set_content("held", "text/plain");
    });
    srv_->set_logger([this](const httplib::Request&, const httplib::Response& res) {
      std::lock_guard lk(mu_);
      logged_.push_back({res.status, Clock::now() - HttpServer::RequestStart()});
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    task_ = std::thread([this] { srv_->ListenAfterBind(); });
    for (auto until = Clock::now() + 10s; !srv_->is_running() && Clock::now() < until;) std::this_thread::yield();
    ASSERT_TRUE(srv_->is_running());
  }

  void TearDown() override {
    if (!srv_) return;
    srv_->stop();
    srv_->CloseConnections();
    task_.join();
    srv_->StopTasks();
  }

  // Waits (bounded) until the server counts n open connections.
  bool openConnections(int n) {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::yield()) {
      if (srv_->OpenConnections() == n) return true;
    }
    return false;
  }

  static std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

  struct Logged {
    int Status;
    Clock::duration Took;
  };
  std::vector<Logged> logged() {
    std::lock_guard lk(mu_);
    return logged_;
  }
  // The log once it holds n requests (they are logged just after their replies are sent).
  std::vector<Logged> loggedAtLeast(size_t n) {
    for (auto until = Clock::now() + 10s; logged().size() < n && Clock::now() < until;) std::this_thread::yield();
    return logged();
  }

  std::unique_ptr<HttpServer> srv_;
  std::thread task_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Logged> logged_;
  std::promise<void> held_;
  std::atomic<bool> hang_up_seen_{false};
};

TEST_F(HttpServerTest, ConnectionsPastTheCapAreRefusedAtOnce) {
  start(ConnLimits{.Workers = 2, .MaxConnections = 4});
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(idle.back()->Ok());
  }
  // Two of them start a head and stall: they hold no worker.
  ASSERT_TRUE(idle[0]->Send("GET /port HTTP/1.1\r\n"));
  ASSERT_TRUE(idle[1]->Send("GET /po"));
  ASSERT_TRUE(openConnections(4));
  RawConn extra(port_);
  EXPECT_TRUE(extra.ReadUntil("\r\n\r\n", 20s).starts_with("HTTP/1.1 503 ")) << extra.Take();
  EXPECT_TRUE(extra.ClosedWithin(20s));

  idle[3]->Close();
  ASSERT_TRUE(openConnections(3));
  RawConn next(port_);
  ASSERT_TRUE(next.Send(get("/port")));
  EXPECT_TRUE(next.ReadUntil("\r\n\r\n", 20s).starts_with("HTTP/1.1 200 ")) << next.Take();
}

TEST_F(HttpServerTest, AHeadMustBeWholeInTimeFromItsFirstByte) {
  const auto limit = 400ms;
  start(ConnLimits{.Workers = 2, .RequestWithin = limit});
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /port HTTP/1.1\r\nHost: x\r\n"));
  // One header line every 50 ms, for up to five times the limit: each line resets a per-read
  // time-out, never the head's own.
  bool cut = false;
  for (int i = 0; i < 40 && !cut; ++i) {
    cut = !c.ReadUntil("\r\n\r\n", 50ms).empty() || !c.Send("X-Drip: " + std::to_string(i) + "\r\n");
  }
  ASSERT_TRUE(cut);
  EXPECT_TRUE(c.ReadUntil("\r\n\r\n", 20s).starts_with("HTTP/1.1 408 ")) << c.Take();
  EXPECT_TRUE(c.ClosedWithin(20s));
  EXPECT_TRUE(logged().empty()) << "no handler ran";
}

TEST_F(HttpServerTest, IdleConnectionsEndAfterTheirTime) {
  const auto idle = 300ms;
  start(ConnLimits{.Workers = 2, .IdleFor = idle});
  RawConn served(port_);
  ASSERT_TRUE(served.Send(get("/port")));
  EXPECT_TRUE(served.ReadUntil("\r\n\r\n", 20s).starts_with("HTTP/1.1 200 "));
  RawConn silent(port_);
  // Closed after the idle time, without a reply: nothing was asked.
  EXPECT_TRUE(served.ClosedWithin(idle * 30));
  EXPECT_TRUE(silent.ClosedWithin(idle * 30));
  EXPECT_EQ(silent.Take(), "");
  EXPECT_TRUE(openConnections(0));
}

TEST_F(HttpServerTest, OneConnectionServesManyRequests) {
  start(ConnLimits{.Workers = 2});
  httplib::Client cli("127.0.0.1", port_);
  cli.set_keep_alive(true);
  std::set<std::string> ports;
  for (int i = 0; i < 50; ++i) {
    auto res = cli.Get("/port");
    ASSERT_TRUE(res);
    ports.insert(res->body);
  }
  EXPECT_EQ(ports.size(), 1u) << "every request on the one connection";
  auto nodelay = cli.Get("/nodelay");
  ASSERT_TRUE(nodelay);
  EXPECT_EQ(nodelay->body, "on");

  // Two requests in one write: the second is read from what came with the first.
  RawConn c(port_);
  ASSERT_TRUE(c.Send(get("/port") + get("/nodelay")));
  const std::string replies = c.ReadUntil("\r\n\r\non", 20s);
  EXPECT_EQ(replies.find("HTTP/1.1 200 "), 0u) << replies;
  EXPECT_NE(replies.find("HTTP/1.1 200 ", 1), std::string::npos) << replies;
}

TEST_F(HttpServerTest, ARequestsTimeStartsWithItsOwnHead) {
  start(ConnLimits{.Workers = 2});
  RawConn c(port_);
  ASSERT_TRUE(c.Send(get("/nodelay")));
  ASSERT_TRUE(c.ReadUntil("\r\n\r\non", 20s).starts_with("HTTP/1.1 200 "));
  c.Take();
  // An idle gap, then a head the parser refuses: its time is its own, not the gap's.
  const auto gap_start = Clock::now();
  c.ReadUntil("never", 300ms);
  const auto gap = Clock::now() - gap_start;
  ASSERT_TRUE(c.Send("NONSENSE\r\n\r\n"));
  EXPECT_TRUE(c.ReadUntil("\r\n\r\n", 20s).starts_with("HTTP/1.1 400 ")) << c.Take();
  // A head sent in two pieces: its time includes the wait between them.
  RawConn d(port_);
  const auto head_start = Clock::now();
  ASSERT_TRUE(d.Send("GET /port HTTP/1.1\r\n"));
  d.ReadUntil("never", 200ms);
  const auto between = Clock::now() - head_start;
  ASSERT_TRUE(d.Send("Host: x\r\n\r\n"));
  ASSERT_TRUE(d.ReadUntil("\r\n\r\n", 20s).starts_with("HTTP/1.1 200 "));

  auto log = loggedAtLeast(3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].Status, 400);
  EXPECT_LT(log[1].Took, gap);
  EXPECT_GT(log[2].Took * 2, between);
}

TEST_F(HttpServerTest, AHangUpIsSeenWhileAHandlerHoldsTheConnection) {
  start(ConnLimits{.Workers = 2});
  RawConn c(port_);
  ASSERT_TRUE(c.Send(get("/hold")));
  ASSERT_EQ(held_.get_future().wait_for(20s), std::future_status::ready);
  c.Close();
  ASSERT_TRUE(openConnections(0));
  EXPECT_TRUE(hang_up_seen_.load());
}

}  // namespace
}  // namespace penlark::serve
