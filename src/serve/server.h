// The local web server: an HTTP API over one session Controller for the browser page, the event
// stream of a Broadcaster, and the page itself.
//
// Only this machine may call it: it listens on loopback, accepts only a loopback Host (with its
// port) and a matching Origin, and every route but the page needs the per-run token that the
// address printed at start carries in its fragment. No CORS header is ever sent.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "billing/billing.h"
#include "control/control.h"
#include "provider/provider.h"
#include "serve/broadcaster.h"
#include "serve/sessions.h"

namespace penlark::serve {

// The largest number of event streams open at once; one more is refused.
inline constexpr int kMaxStreams = 16;

struct Options {
  // Builds a new runtime for a model reference, with the server's broadcaster as its sink. Absent:
  // "/model" and "/effort" switches fail.
  std::function<base::Result<std::shared_ptr<control::Controller>>(const base::Context&, const std::string& ref)>
      Build{};
  // The model that titles sessions; when absent and LoadTitleProvider is set, the configured one.
  std::shared_ptr<provider::Provider> TitleProvider{};
  bool LoadTitleProvider = true;
  // The project directory whose configuration an effort switch reads.
  std::string ProjectRoot = ".";
  // The keep-alive comment interval of event streams.
  std::chrono::milliseconds PingEvery = std::chrono::seconds(15);
  // How long a fetched account balance answers status requests before it is fetched again.
  std::chrono::milliseconds BalanceFresh = std::chrono::seconds(30);
};

class Server {
 public:
  Server(std::shared_ptr<control::Controller> ctrl, std::shared_ptr<Broadcaster> bc, Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The per-run token (64 hexadecimal digits).
  const std::string& Token() const { return token_; }

  // Serves on host:port until ctx ends. host must be a loopback address (127.0.0.1, ::1 or
  // localhost). on_listening gets the bound port (the one chosen when 0 was asked) once
  // connections are accepted. Returns Ok after a shutdown caused by ctx, else the listener's error.
  base::Status RunGraceful(const base::Context& ctx, const std::string& host, int port,
                           const std::function<void(int)>& on_listening = {});

  // The current Controller.
  std::shared_ptr<control::Controller> ctl() const;

  // The switches of "/model REF" and "/effort LEVEL".
  base::Status switchModel(const base::Context& ctx, const std::string& ref);
  base::Status switchEffort(const base::Context& ctx, const std::string& level);

  int OpenStreams() const { return streams_.load(); }

  struct Impl;

 private:
  // The routes RunGraceful installs, one group each, and the checks before them.
  void guardRequests();
  void routeEventStream();
  void routeViews();
  void routeTurnInput();
  void routeSessions();
  void routeConversation();

  // The current Controller's balance, fetched at most once per BalanceFresh.
  std::optional<billing::Balance> balance(const std::shared_ptr<control::Controller>& c);

  mutable std::shared_mutex mu_;
  std::shared_ptr<control::Controller> ctrl_;
  const std::shared_ptr<Broadcaster> bc_;
  const Options opts_;
  std::shared_ptr<provider::Provider> title_prov_;
  TitleCache titles_;
  const std::string token_;
  base::Context run_ctx_;  // the context RunGraceful serves under
  std::atomic<int> streams_{0};
  std::atomic<bool> shutdown_{false};
  std::mutex open_mu_;
  std::set<std::shared_ptr<Subscriber>> open_;  // the queues of open streams, closed at shutdown
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<Server> New(std::shared_ptr<control::Controller> ctrl, std::shared_ptr<Broadcaster> bc,
                            Options opts = {});

// Whether host names this machine's loopback interface.
bool IsLoopbackHost(const std::string& host);

}  // namespace penlark::serve
