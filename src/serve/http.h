// The web server's connection handling under the HTTP library's request parser: one task reads the
// heads of every waiting connection without blocking, and a request reaches a worker only once
// its whole head has arrived, so connections that stall cannot take the workers. Open connections
// are capped; one past the cap is refused at once.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace penlark::serve {

struct ConnLimits {
  // Tasks that serve requests (an open event stream holds one).
  int Workers = 24;
  // Open connections at once, waiting ones included; one more is refused with 503 (see Reserve).
  int MaxConnections = 96;
  // Connections past MaxConnections kept for the owner (SetOwnerCheck): one accepted past the cap
  // is served only when its head passes the check, and refused with 503 otherwise. When even these
  // are taken, the connection longest waiting that has never passed the check is dropped for the
  // newcomer, so the owner is never refused while others hold the slots. 0: no such room.
  int Reserve = 0;
  // A request (head and body) must have arrived this long after its first byte.
  std::chrono::milliseconds RequestWithin = std::chrono::seconds(10);
  // How long a connection may wait for the first byte of its next request.
  std::chrono::milliseconds IdleFor = std::chrono::seconds(5);
  // One write may wait this long for the peer to read.
  std::chrono::milliseconds WriteWithin = std::chrono::seconds(10);
  // The largest request head.
  size_t MaxHead = size_t{64} << 10;
  // Requests served on one connection before it is closed.
  size_t MaxRequests = 1000;
};

// An httplib::Server whose accepted sockets go to the head reader instead of a thread each.
class HttpServer : public httplib::Server {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HttpServer(ConnLimits limits = {});
  ~HttpServer() override;

  // listen_after_bind with an accept backlog wide enough for a burst of connections (the
  // library's own is five, and connections past it wait for the client to try again).
  bool ListenAfterBind();

  // Ends listening at any moment, before the accept loop has begun included (the library's stop()
  // does nothing then, and the loop that starts after it would accept for good): the listening
  // socket is shut down, so an accept on it fails at once, and closed when listening has ended.
  void Stop();

  // Cuts every open connection (waiting ones and those being served), so the workers return.
  void CloseConnections();
  // Joins the head reader and the workers; call after listening has ended.
  void StopTasks();

  int OpenConnections() const;

  // Whether a whole request head (request line and headers) comes from the owner. A connection
  // one of whose heads passed counts as the owner's for good. Set before listening.
  void SetOwnerCheck(std::function<bool(std::string_view head)> check);

  // On a worker, during a request: when its head began to arrive, and its connection's socket.
  static Clock::time_point RequestStart();
  static int CurrentSocket();
  // On a worker, during a request: close the connection after this reply (its body may be unread).
  static void CloseAfterReply();

  // Calls on_hang_up once, on the head reader's task, when the peer of sock closes its end.
  // Returns a watch id for Unwatch, which must be called before the socket is closed.
  uint64_t WatchHangUp(int sock, std::function<void()> on_hang_up);
  void Unwatch(uint64_t id);

  struct Conns;

 private:
  bool process_and_close_socket(socket_t sock) override;  // NOLINT(readability-identifier-naming)

  std::unique_ptr<Conns> conns_;
  std::atomic<int> stopped_sock_{-1};  // the listening socket Stop shut down, until it is closed
};

}  // namespace penlark::serve
