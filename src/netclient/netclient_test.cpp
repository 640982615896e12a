// Real exchanges on 127.0.0.1: the fake model server as the peer, tinyproxy as an HTTP proxy
// and a small SOCKS5 relay written here.
#include "netclient/netclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "netclient/curl_api.h"
#include "tests/support/fake_model_server.h"

extern char** environ;

namespace penlark::netclient {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeModelServer;
using testsupport::Reply;

std::shared_ptr<HTTPClient> client(const ProxySpec& spec = {.Mode = "off"}, Duration header_timeout = {}) {
  auto c = NewHTTPClient({}, {}, {}, header_timeout, spec);
  EXPECT_TRUE(c.has_value());
  return *c;
}

Request post(const std::string& url, std::string body) {
  Request r;
  r.Method = "POST";
  r.URL = url;
  r.Header.Add("Content-Type", "application/json");
  r.Header.Add("Authorization", "Bearer k");
  r.Body = std::move(body);
  return r;
}

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

bool waitListening(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// libcurl is loaded at the first request; a machine without it gets an error naming the library.
TEST(HTTPClient, MissingNetworkLibraryIsNamed) {
  auto missing = internal::LoadCurl("libcurl-penlark-absent.so.4");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("cannot load libcurl-penlark-absent.so.4 (needed for network requests)"),
            std::string::npos)
      << missing.error().Message();
  auto present = internal::LoadCurl(internal::kCurlLibrary);
  EXPECT_TRUE(present.has_value()) << present.error().Message();
}

TEST(HTTPClient, PostRoundTripAndHeaders) {
  FakeModelServer srv;
  srv.Enqueue(Reply::Json(201, R"({"ok":true})").Header("X-Trace", "abc"));
  auto resp = client()->Do(base::Context::Background(), post(srv.URL() + "/v1/x?q=1", R"({"a":1})"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ((*resp)->Status, 201);
  EXPECT_EQ((*resp)->Header.Get("x-trace"), "abc");
  auto body = (*resp)->ReadAll(1 << 20);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, R"({"ok":true})");

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Path, "/v1/x?q=1");
  EXPECT_EQ(reqs[0].Body, R"({"a":1})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer k");
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
}

// Requests of one client share its connection pool; another client has its own.
TEST(HTTPClient, ConnectionsAreReused) {
  FakeModelServer srv;
  srv.SetKeepAlive(100);
  srv.Route("GET", "/models", Reply::Json(200, "{}"));
  Request r;
  r.URL = srv.URL() + "/models";
  {
    auto c = client();
    for (int i = 0; i < 3; ++i) {
      auto resp = c->Do(base::Context::Background(), r);
      ASSERT_TRUE(resp.has_value());
      ASSERT_TRUE((*resp)->ReadAll(1 << 20).has_value());
    }
    auto other = client()->Do(base::Context::Background(), r);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE((*other)->ReadAll(1 << 20).has_value());
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].RemotePort, reqs[0].RemotePort);
  EXPECT_EQ(reqs[2].RemotePort, reqs[0].RemotePort);
  EXPECT_NE(reqs[3].RemotePort, reqs[0].RemotePort);
}

TEST(HTTPClient, ReadAllStopsAtTheLimit) {
  FakeModelServer srv;
  srv.Route("GET", "/big", Reply::Json(200, std::string(100000, 'x')));
  Request r;
  r.URL = srv.URL() + "/big";
  auto resp = client()->Do(base::Context::Background(), r);
  ASSERT_TRUE(resp.has_value());
  auto body = (*resp)->ReadAll(65536);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->size(), 65536u);
}

TEST(HTTPClient, ConnectionFailureIsANetError) {
  Request r;
  r.URL = "http://127.0.0.1:" + std::to_string(freePort()) + "/";
  auto resp = client()->Do(base::Context::Background(), r);
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().As<NetError>(), nullptr);
  EXPECT_NE(resp.error().Message().find(r.URL), std::string::npos);
}

// Error texts show the request URL without its password, whatever failed.
TEST(HTTPClient, ErrorsNeverShowTheURLPassword) {
  FakeModelServer srv;
  srv.Enqueue(Reply().DelayHeaders(10s).Data("late"));
  const std::string port = std::to_string(freePort());
  const std::string live = srv.URL().substr(std::string("http://").size());
  struct Case {
    std::string URL;
    std::string Shown;
  } cases[] = {
      {"http://user:s3cret@127.0.0.1:" + port + "/v1", "http://user@127.0.0.1:" + port + "/v1"},  // refused
      {"http://user:s3cret@127.0.0.1:x/v1", "http://user@127.0.0.1:x/v1"},                      // not a URL
      {"http://user:s3cret@" + live + "/s", "http://user@" + live + "/s"},  // no headers in time
  };
  auto c = client({.Mode = "off"}, 300ms);
  for (const auto& tc : cases) {
    auto resp = c->Do(base::Context::Background(), post(tc.URL, "{}"));
    ASSERT_FALSE(resp.has_value()) << tc.URL;
    const std::string& msg = resp.error().Message();
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    EXPECT_TRUE(msg.starts_with("Post \"" + tc.Shown + "\": ")) << msg;
  }
}

TEST(HTTPClient, DroppedBodyIsAReadError) {
  FakeModelServer srv;
  srv.Enqueue(Reply().Data("one").Drop());
  auto resp = client()->Do(base::Context::Background(), post(srv.URL() + "/s", "{}"));
  ASSERT_TRUE(resp.has_value());
  std::string got;
  char buf[64];
  base::Result<size_t> n;
  while ((n = (*resp)->Read(buf, sizeof buf)) && *n > 0) got.append(buf, *n);
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().As<NetError>(), nullptr);
  EXPECT_EQ(got, "data: one\n\n");
}

// Cancelling the Context stops a blocked body read at once, and so does Close from another task.
TEST(HTTPClient, CancelAndCloseStopABlockedRead) {
  for (bool by_close : {false, true}) {
    FakeModelServer srv;
    srv.Enqueue(Reply().Data("first").Hang());
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    auto resp = client()->Do(ctx, post(srv.URL() + "/s", "{}"));
    ASSERT_TRUE(resp.has_value());
    char buf[64];
    ASSERT_TRUE((*resp)->Read(buf, sizeof buf).has_value());
    auto start = std::chrono::steady_clock::now();
    std::jthread stopper([&, c = cancel] {
      std::this_thread::sleep_for(50ms);
      if (by_close) {
        (*resp)->Close();
      } else {
        c();
      }
    });
    auto n = (*resp)->Read(buf, sizeof buf);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(n.has_value());
    EXPECT_LT(took, 5s);  // not the 1 s poll interval repeated, nor the server's hang
    if (by_close) {
      EXPECT_EQ(n.error().Message(), "http: read on closed response body");
    } else {
      EXPECT_TRUE(n.error().Is(base::ErrCanceled));
    }
  }
}

TEST(HTTPClient, CancelBeforeHeadersFailsTheRequest) {
  FakeModelServer srv;
  srv.Enqueue(Reply().DelayHeaders(10s).Data("late"));
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::jthread stopper([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto resp = client()->Do(ctx, post(srv.URL() + "/s", "{}"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(base::ErrCanceled));
}

TEST(HTTPClient, ResponseHeaderTimeout) {
  FakeModelServer srv;
  srv.Enqueue(Reply().DelayHeaders(10s).Data("late"));
  // The body pauses longer than the header time-out; the time-out itself is far above what a
  // loaded machine (sanitizer builds, parallel tests) needs to deliver the second reply's headers
  // (2 s was not always enough for the thread sanitizer build on a busy machine).
  srv.Enqueue(Reply().Data("slow body").Pause(6s).Data("still fine"));
  auto c = client({.Mode = "off"}, 5s);
  auto resp = c->Do(base::Context::Background(), post(srv.URL() + "/s", "{}"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(base::ErrTimeout));
  // The time-out covers the headers only: a slow body is not cut.
  auto ok = c->Do(base::Context::Background(), post(srv.URL() + "/s", "{}"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  auto body = (*ok)->ReadAll(1 << 20);
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_EQ(*body, "data: slow body\n\ndata: still fine\n\n");
}

TEST(HTTPClient, OverallTimeoutCoversTheBody) {
  FakeModelServer srv;
  srv.Enqueue(Reply().Data("a").Hang());
  auto t = NewTransport({}, {}, {}, {}, {.Mode = "off"});
  ASSERT_TRUE(t.has_value());
  // The body never ends; the limit only has to leave the headers time to arrive, however slow
  // the machine, so it is far above what that takes.
  HTTPClient c(*t, 5s);
  auto resp = c.Do(base::Context::Background(), post(srv.URL() + "/s", "{}"));
  ASSERT_TRUE(resp.has_value());
  auto body = (*resp)->ReadAll(1 << 20);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().Is(base::ErrDeadlineExceeded));
}

// A body that sends nothing for the idle time-out fails the read; one that keeps sending (a
// reasoning stream), however long in all, is never cut.
TEST(HTTPClient, BodyIdleTimeout) {
  FakeModelServer srv;
  srv.Enqueue(Reply().Data("a").Hang());
  Reply trickle;
  for (int i = 0; i < 6; ++i) trickle.Data(std::to_string(i)).Pause(300ms);
  srv.Enqueue(trickle);
  auto t = NewTransport({}, {}, {}, {}, {.Mode = "off"}, 1s);
  ASSERT_TRUE(t.has_value());
  HTTPClient c(*t);
  auto resp = c.Do(base::Context::Background(), post(srv.URL() + "/s", "{}"));
  ASSERT_TRUE(resp.has_value());
  auto body = (*resp)->ReadAll(1 << 20);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().Is(base::ErrTimeout));
  EXPECT_EQ(body.error().Message(), "http: no response data for 1s");

  auto slow = c.Do(base::Context::Background(), post(srv.URL() + "/s", "{}"));
  ASSERT_TRUE(slow.has_value());
  auto all = (*slow)->ReadAll(1 << 20);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(*all, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\ndata: 5\n\n");
}

// ---- proxies on loopback ----

// A child process started for one test and ended after it.
class Child {
 public:
  // The child's output goes to log (its own chatter stays out of the test's output).
  Child(std::vector<std::string> argv, const std::string& log) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "netclient-XXXXXX").string();
  char* d = mkdtemp(tmpl.data());
  std::filesystem::permissions(d, std::filesystem::perms::all);  // tinyproxy may drop to "nobody"
  return d;
}

// A SOCKS5 relay (no authentication, CONNECT only) that counts the connections it relayed.
class Socks5Relay {
 public:
  Socks5Relay() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 16);
    acceptor_ = std::jthread([this] { acceptLoop(); });
  }
  ~Socks5Relay() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    acceptor_.join();
    workers_.clear();
  }
  int port() const { return port_; }
  int relayed() const { return relayed_; }

 private:
  static bool readFull(int fd, void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      ssize_t k = ::read(fd, c, n);
      if (k <= 0) return false;
      c += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  void acceptLoop() {
    while (!stop_) {
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    unsigned char hdr[4];
    unsigned char nmethods;
    std::vector<unsigned char> methods;
    if (!readFull(fd, hdr, 2) || hdr[0] != 5) return (void)close(fd);
    nmethods = hdr[1];
    methods.resize(nmethods);
    if (!readFull(fd, methods.data(), nmethods)) return (void)close(fd);
    unsigned char noauth[2] = {5, 0};
    (void)!write(fd, noauth, 2);
    if (!readFull(fd, hdr, 4) || hdr[1] != 1) return (void)close(fd);
    std::string host;
    if (hdr[3] == 1) {
      unsigned char ip[4];
      readFull(fd, ip, 4);
      host = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
             std::to_string(ip[3]);
    } else if (hdr[3] == 3) {
      unsigned char len;
      readFull(fd, &len, 1);
      host.resize(len);
      readFull(fd, host.data(), len);
    } else {
      return (void)close(fd);
    }
    unsigned char pb[2];
    readFull(fd, pb, 2);
    int port = pb[0] << 8 | pb[1];
    if (host == "localhost") host = "127.0.0.1";
    int up = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    // Only loopback targets are relayed.
    bool ok = (ntohl(a.sin_addr.s_addr) >> 24) == 127 &&
              connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    unsigned char rep[10] = {5, static_cast<unsigned char>(ok ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
    (void)!write(fd, rep, sizeof rep);
    if (!ok) {
      close(up);
      close(fd);
      return;
    }
    ++relayed_;
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (!stop_) {
      if (poll(p, 2, 100) < 0) break;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t k = ::read(p[i].fd, buf, sizeof buf);
          if (k <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(k)) != k) done = true;
        }
      }
      if (done) break;
    }
    close(up);
    close(fd);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> relayed_{0};
  std::vector<std::jthread> workers_;
  std::jthread acceptor_;
};

std::string getBody(HTTPClient& c, const std::string& url) {
  Request r;
  r.URL = url;
  auto resp = c.Do(base::Context::Background(), r);
  if (!resp) return "error: " + resp.error().Message();
  auto body = (*resp)->ReadAll(1 << 20);
  return body ? *body : "error: " + body.error().Message();
}

TEST(Proxy, HTTPProxyForRealWithTinyproxy) {
  std::string dir = tempDir();
  int port = freePort();
  {
    std::ofstream conf(dir + "/tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\n";
  }
  Child proxy({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, dir + "/tinyproxy.log");
  ASSERT_TRUE(proxy.started()) << "tinyproxy is installed by scripts/install-deps";
  ASSERT_TRUE(waitListening(port, 5s));

  FakeModelServer srv;
  srv.Route("GET", "/models", Reply::Json(200, "{}"));
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(port);

  // Through the proxy: it announces itself in a Via header.
  auto via = client({.Mode = "custom", .URL = proxy_url});
  EXPECT_EQ(getBody(*via, srv.URL() + "/models"), "{}");
  // Direct host and a matching bypass list skip it; so does mode off.
  auto direct = client({.Mode = "custom", .URL = proxy_url, .DirectHosts = {"127.0.0.1"}});
  EXPECT_EQ(getBody(*direct, srv.URL() + "/models"), "{}");
  auto bypass = client({.Mode = "custom", .URL = proxy_url, .NoProxy = "127.0.0.0/8"});
  EXPECT_EQ(getBody(*bypass, srv.URL() + "/models"), "{}");

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].Header("Via").find("tinyproxy"), std::string::npos);
  EXPECT_EQ(reqs[1].Header("Via"), "");
  EXPECT_EQ(reqs[2].Header("Via"), "");

  // An https target goes through the proxy as a CONNECT tunnel. The peer here speaks no TLS,
  // so the exchange itself fails; the proxy's log shows the tunnel it opened.
  std::string https_url = "https://127.0.0.1:" + std::to_string(srv.Port()) + "/models";
  EXPECT_TRUE(getBody(*via, https_url).starts_with("error: "));
  std::string log;
  {
    std::ifstream in(dir + "/tinyproxy.log");
    log.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(srv.Port())), std::string::npos) << log;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(Proxy, Socks5ForReal) {
  Socks5Relay relay;
  FakeModelServer srv;
  srv.Route("GET", "/models", Reply::Json(200, "{}"));
  for (const char* scheme : {"socks5", "socks5h"}) {
    int before = relay.relayed();
    auto c = client({.Mode = "custom", .Type = scheme, .Server = "127.0.0.1", .Port = relay.port()});
    EXPECT_EQ(getBody(*c, srv.URL() + "/models"), "{}") << scheme;
    EXPECT_EQ(relay.relayed(), before + 1) << scheme;
  }
  ASSERT_EQ(srv.RequestCount(), 2u);
}

// libcurl reads http_proxy by itself; the configured mode must win over it.
TEST(Proxy, EnvironmentProxyDoesNotOverrideModeOff) {
  Socks5Relay relay;
  FakeModelServer srv;
  srv.Route("GET", "/models", Reply::Json(200, "{}"));
  std::string dead = "http://127.0.0.1:" + std::to_string(freePort());
  std::string socks = "socks5://127.0.0.1:" + std::to_string(relay.port());
  setenv("http_proxy", dead.c_str(), 1);
  setenv("ALL_PROXY", dead.c_str(), 1);
  auto off = client({.Mode = "off"});
  EXPECT_EQ(getBody(*off, srv.URL() + "/models"), "{}");
  // In env mode the variable is followed (here: to the SOCKS relay).
  setenv("http_proxy", socks.c_str(), 1);
  auto env = client({.Mode = "env"});
  EXPECT_EQ(getBody(*env, srv.URL() + "/models"), "{}");
  EXPECT_EQ(relay.relayed(), 1);
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
}

TEST(StatusTextTest, StandardPhrases) {
  EXPECT_EQ(StatusText(200), "200 OK");
  EXPECT_EQ(StatusText(204), "204 No Content");
  EXPECT_EQ(StatusText(404), "404 Not Found");
  EXPECT_EQ(StatusText(308), "308 Permanent Redirect");
  EXPECT_EQ(StatusText(503), "503 Service Unavailable");
  EXPECT_EQ(StatusText(599), "599");
}

}  // namespace
}  // namespace penlark::netclient
