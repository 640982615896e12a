#include "serve/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace penlark::serve {
namespace {

using Clock = HttpServer::Clock;

// One accepted connection. Its bytes are read into Buf; Pos is how far the request parser has
// taken them, so what follows a request (the next one, sent early) stays for the next round.
struct Conn {
  base::UniqueFd Fd;
  std::string Buf;
  size_t Pos = 0;
  Clock::time_point HeadStart{};  // the first byte of the request being read; unset while none came
  Clock::time_point WaitSince{};  // when it began to wait for a request
  size_t Served = 0;
  bool CloseAfter = false;
  bool Owner = false;  // one of its heads passed the owner check
  bool Over = false;   // accepted past MaxConnections: served only for the owner

  std::string_view Pending() const { return std::string_view(Buf).substr(Pos); }
  void Compact() {
    Buf.erase(0, Pos);
    Pos = 0;
  }
  Clock::time_point Deadline(const ConnLimits& lim) const {
    return HeadStart != Clock::time_point{} ? HeadStart + lim.RequestWithin : WaitSince + lim.IdleFor;
  }
};

thread_local Conn* t_conn = nullptr;
thread_local Clock::time_point t_request_start{};

// The end of a request head at the start of text (after its blank line), or npos while the
// blank line has not come. A line may end in CR LF or LF alone.
size_t headEnd(std::string_view text) {
  for (size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    size_t j = i + 1;
    if (j < text.size() && text[j] == '\r') ++j;
    if (j < text.size() && text[j] == '\n') return j + 1;
  }
  return std::string_view::npos;
}

// Waits until fd shows one of events or until the deadline; the events seen (0 at the deadline).
short waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, 60'000)));
    if (n > 0) return p.revents;
    if (n < 0 && errno != EINTR) return POLLERR;
    if (n == 0 && left <= 0) return 0;
  }
}

// A short reply written without waiting, for a connection that is being dropped.
void replyAndDrop(int fd, std::string_view status, std::string_view body) {
  std::string r = "HTTP/1.1 ";
  r += status;
  r += "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nContent-Length: ";
  r += std::to_string(body.size());
  r += "\r\nConnection: close\r\n\r\n";
  r += body;
  [[maybe_unused]] auto n = ::send(fd, r.data(), r.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

// The library's view of one request on a connection: reads come from what the head reader
// already has, then from the socket until the request's deadline; writes wait for the peer a
// bounded time each.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& c, const ConnLimits& lim, Clock::time_point read_deadline)
      : c_(c), lim_(lim), read_deadline_(read_deadline) {}

  bool is_readable() const override {
    return !c_.Pending().empty() || waitFor(c_.Fd.get(), POLLIN, read_deadline_) != 0;
  }
  // False once the peer has closed its end, so a stream that only writes ends when its reader
  // goes away instead of at its next failed write.
  bool is_writable() const override {
    const short ev = waitFor(c_.Fd.get(), POLLOUT | POLLRDHUP, Clock::now() + lim_.WriteWithin);
    return (ev & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0 && (ev & POLLOUT) != 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.Pending().empty()) {
      c_.Compact();
      for (;;) {
        if ((waitFor(c_.Fd.get(), POLLIN, read_deadline_) & (POLLIN | POLLHUP | POLLERR)) == 0) return -1;
        char tmp[16 << 10];
        const ssize_t n = ::recv(c_.Fd.get(), tmp, sizeof tmp, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return n;
        c_.Buf.append(tmp, static_cast<size_t>(n));
        break;
      }
    }
    const size_t k = std::min(size, c_.Pending().size());
    std::memcpy(ptr, c_.Buf.data() + c_.Pos, k);
    c_.Pos += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      const short ev = waitFor(c_.Fd.get(), POLLOUT, Clock::now() + lim_.WriteWithin);
      if ((ev & POLLOUT) == 0) return -1;
      const ssize_t n = ::send(c_.Fd.get(), ptr + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n < 0) return -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(c_.Fd.get(), true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(c_.Fd.get(), false, ip, port); }
  socket_t socket() const override { return c_.Fd.get(); }

 private:
  Conn& c_;
  const ConnLimits& lim_;
  const Clock::time_point read_deadline_;
};

// Runs each task it is given at once, on the accepting thread: the server's handing over of an
// accepted socket only queues it for the head reader.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

struct HttpServer::Conns {
  HttpServer* Owner = nullptr;
  ConnLimits Lim;

  std::mutex Mu;
  std::condition_variable WorkCv;
  bool Started = false;
  std::atomic<bool> Stopping{false};
  int Open = 0;                                  // accepted and not yet closed
  int Owners = 0;                                // of them, the owner's
  int EvictWanted = 0;                           // connections to drop for newcomers past the reserve
  std::function<bool(std::string_view)> IsOwner;
  std::vector<std::unique_ptr<Conn>> Incoming;   // for the head reader
  std::deque<std::unique_ptr<Conn>> Ready;       // a whole head each, for a worker
  std::set<Conn*> Serving;                       // on a worker now
  struct Watch {
    int Fd;
    std::function<void()> OnHangUp;
  };
  std::map<uint64_t, Watch> Watches;
  uint64_t NextWatch = 1;

  base::UniqueFd WakeR, WakeW;
  std::thread Reader;
  std::vector<std::thread> Workers;

  void wake() {
    const char b = 0;
    [[maybe_unused]] auto n = ::write(WakeW.get(), &b, 1);
  }

  // Under Mu.
  void startLocked() {
    if (Started) return;
    Started = true;
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    WakeR.reset(p[0]);
    WakeW.reset(p[1]);
    Reader = std::thread([this] { readHeads(); });
    for (int i = 0; i < Lim.Workers; ++i) Workers.emplace_back([this] { work(); });
  }

  // Under Mu: a connection leaves the count.
  void forgetLocked(const Conn& c) {
    --Open;
    if (c.Owner) --Owners;
  }

  void dropConn(std::unique_ptr<Conn> c) {
    {
      std::lock_guard lk(Mu);
      forgetLocked(*c);
    }
    c.reset();
  }

  // Under Mu: a connection may be accepted (as one past the cap when over is set).
  bool admitLocked(bool& over) {
    over = false;
    if (Stopping) return false;
    if (Open - Owners < Lim.MaxConnections) return true;
    if (!IsOwner || Lim.Reserve <= 0) return false;
    over = true;
    if (Open + 1 > Lim.MaxConnections + Lim.Reserve) ++EvictWanted;
    return true;
  }

  // Makes room past the reserve: drops, for each newcomer that needs it, a connection that has
  // never shown the owner's head. The one longest waiting among those not just accepted goes
  // first, then one whose request waits for a worker, then the oldest newcomer.
  void evict(std::vector<std::unique_ptr<Conn>>& waiting, size_t fresh_from) {
    for (;;) {
      std::unique_ptr<Conn> victim;
      {
        std::lock_guard lk(Mu);
        if (EvictWanted == 0) return;
        --EvictWanted;
        auto oldest = [&](size_t from, size_t to) {
          size_t best = to;
          for (size_t i = from; i < to; ++i) {
            if (!waiting[i]->Owner && (best == to || waiting[i]->WaitSince < waiting[best]->WaitSince)) best = i;
          }
          return best;
        };
        size_t i = oldest(0, fresh_from);
        if (i == fresh_from) {
          for (auto it = Ready.rbegin(); it != Ready.rend(); ++it) {
            if ((*it)->Owner) continue;
            victim = std::move(*it);
            Ready.erase(std::next(it).base());
            break;
          }
          if (!victim) i = oldest(fresh_from, waiting.size());
        }
        if (!victim && i < waiting.size()) {
          victim = std::move(waiting[i]);
          waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
          if (i < fresh_from) --fresh_from;
        }
      }
      if (!victim) continue;
      if (victim->HeadStart != Clock::time_point{}) {
        replyAndDrop(victim->Fd.get(), "503 Service Unavailable", "too many connections\n");
      }
      dropConn(std::move(victim));
    }
  }

  enum class Got { Waiting, Whole, Closed, TooLarge };

  Got readSome(Conn& c, Clock::time_point now) const {
    const size_t before = c.Buf.size();
    const size_t room = std::min<size_t>(16 << 10, Lim.MaxHead + 1 - std::min(Lim.MaxHead, c.Buf.size()));
    c.Buf.resize(before + room);
    const ssize_t n = ::recv(c.Fd.get(), c.Buf.data() + before, room, MSG_DONTWAIT);
    c.Buf.resize(before + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Got::Waiting;
    if (n <= 0) return Got::Closed;
    if (c.HeadStart == Clock::time_point{}) c.HeadStart = now;
    // The blank line may straddle the bytes already scanned and the new ones.
    const size_t from = before > 3 ? before - 3 : 0;
    if (headEnd(std::string_view(c.Buf).substr(from)) != std::string_view::npos) return Got::Whole;
    return c.Buf.size() > Lim.MaxHead ? Got::TooLarge : Got::Waiting;
  }

  // The head reader: waits on every connection between requests, reads what arrives without
  // blocking, passes whole heads to the workers and drops connections past their time.
  void readHeads() {
    std::vector<std::unique_ptr<Conn>> waiting;
    std::vector<pollfd> fds;
    std::vector<uint64_t> watch_ids;
    for (;;) {
      size_t fresh_from = 0;
      {
        std::lock_guard lk(Mu);
        if (Stopping) break;
        fresh_from = waiting.size();
        for (auto& c : Incoming) waiting.push_back(std::move(c));
        Incoming.clear();
        fds.assign(1, pollfd{WakeR.get(), POLLIN, 0});
        watch_ids.clear();
        for (const auto& [id, w] : Watches) {
          fds.push_back(pollfd{w.Fd, POLLRDHUP, 0});
          watch_ids.push_back(id);
        }
      }
      evict(waiting, fresh_from);
      // A connection whose head is already whole (handed back with the next request in it)
      // goes on at once.
      Clock::time_point now = Clock::now();
      Clock::time_point next = now + std::chrono::seconds(1);
      for (auto& c : waiting) {
        fds.push_back(pollfd{c->Fd.get(), POLLIN, 0});
        next = std::min(next, c->Deadline(Lim));
      }
      const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait_ms, 0) + 1));
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) {
        char drain[64];
        while (::read(WakeR.get(), drain, sizeof drain) > 0) {
        }
      }
      for (size_t i = 0; i < watch_ids.size(); ++i) {
        if (fds[1 + i].revents == 0) continue;
        std::function<void()> fn;
        {
          std::lock_guard lk(Mu);
          auto it = Watches.find(watch_ids[i]);
          if (it == Watches.end()) continue;
          fn = std::move(it->second.OnHangUp);
          Watches.erase(it);
        }
        if (fn) fn();
      }
      now = Clock::now();
      const size_t base = 1 + watch_ids.size();
      std::vector<std::unique_ptr<Conn>> still;
      for (size_t i = 0; i < waiting.size(); ++i) {
        auto& c = waiting[i];
        Got got = Got::Waiting;
        if (fds[base + i].revents != 0) got = readSome(*c, now);
        switch (got) {
          case Got::Whole: {
            const bool owner = c->Owner || (IsOwner && IsOwner(c->Pending()));
            if (!owner && c->Over) {
              replyAndDrop(c->Fd.get(), "503 Service Unavailable", "too many connections\n");
              dropConn(std::move(c));
              continue;
            }
            std::lock_guard lk(Mu);
            if (owner && !c->Owner) {
              c->Owner = true;
              ++Owners;
            }
            c->Over = false;
            // The owner's requests go before those of others waiting for a worker.
            if (owner) {
              Ready.push_front(std::move(c));
            } else {
              Ready.push_back(std::move(c));
            }
            WorkCv.notify_one();
            continue;
          }
          case Got::Closed:
            dropConn(std::move(c));
            continue;
          case Got::TooLarge:
            replyAndDrop(c->Fd.get(), "431 Request Header Fields Too Large", "request head too large\n");
            dropConn(std::move(c));
            continue;
          case Got::Waiting:
            break;
        }
        if (now >= c->Deadline(Lim)) {
          // A request begun and not finished in time is told so; an idle connection just ends.
          if (c->HeadStart != Clock::time_point{}) {
            replyAndDrop(c->Fd.get(), "408 Request Timeout", "request head not received in time\n");
          }
          dropConn(std::move(c));
          continue;
        }
        still.push_back(std::move(c));
      }
      waiting = std::move(still);
    }
    for (auto& c : waiting) dropConn(std::move(c));
  }

  // Serves the requests of one connection while their heads are already whole; whether the
  // connection stays open for another.
  bool serveRequests(Conn& c) {
    for (;;) {
      c.CloseAfter = false;
      if (c.HeadStart == Clock::time_point{}) c.HeadStart = Clock::now();
      t_conn = &c;
      t_request_start = c.HeadStart;
      ConnStream strm(c, Lim, c.HeadStart + Lim.RequestWithin);
      const bool last = c.Served + 1 >= Lim.MaxRequests || Stopping.load();
      bool closed = false;
      // The library calls this only for a head it could parse; after one it could not, what
      // follows on the connection cannot be told apart from the rest of the bad one.
      bool parsed = false;
      const bool ok = Owner->process_request(strm, last, closed, [&parsed](httplib::Request&) { parsed = true; });
      t_conn = nullptr;
      ++c.Served;
      if (!ok || !parsed || closed || last || c.CloseAfter || Stopping.load()) return false;
      c.Compact();
      c.HeadStart = {};
      if (headEnd(c.Pending()) == std::string_view::npos) return true;
      c.HeadStart = Clock::now();
    }
  }

  void work() {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::unique_lock lk(Mu);
        WorkCv.wait(lk, [&] { return Stopping.load() || !Ready.empty(); });
        if (Stopping) return;
        c = std::move(Ready.front());
        Ready.pop_front();
        Serving.insert(c.get());
      }
      const bool keep = serveRequests(*c);
      {
        std::lock_guard lk(Mu);
        Serving.erase(c.get());
        if (keep && !Stopping) {
          c->WaitSince = Clock::now();
          if (!c->Pending().empty()) c->HeadStart = c->WaitSince;
          Incoming.push_back(std::move(c));
        } else {
          forgetLocked(*c);
        }
      }
      if (c) {
        c.reset();
      } else {
        wake();
      }
    }
  }

  void closeAll() {
    {
      std::lock_guard lk(Mu);
      Stopping = true;
      for (Conn* c : Serving) ::shutdown(c->Fd.get(), SHUT_RDWR);
    }
    WorkCv.notify_all();
    if (WakeW.get() >= 0) wake();
  }

  void join() {
    closeAll();
    if (Reader.joinable()) Reader.join();
    for (auto& t : Workers) {
      if (t.joinable()) t.join();
    }
    Workers.clear();
    std::lock_guard lk(Mu);
    for (const auto& c : Incoming) forgetLocked(*c);
    for (const auto& c : Ready) forgetLocked(*c);
    Incoming.clear();
    Ready.clear();
  }
};

HttpServer::HttpServer(ConnLimits limits) : conns_(std::make_unique<Conns>()) {
  conns_->Owner = this;
  conns_->Lim = limits;
  new_task_queue = [] { return new InlineQueue(); };
  // The reply headers tell the client what this layer does.
  set_keep_alive_max_count(limits.MaxRequests);
  set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.IdleFor).count()));
}

HttpServer::~HttpServer() {
  conns_->join();
  if (const int sock = stopped_sock_.exchange(-1); sock >= 0) ::close(sock);
}

bool HttpServer::ListenAfterBind() {
  // Listening again on a listening socket only changes its backlog.
  if (const int sock = svr_sock_.load(); sock >= 0) ::listen(sock, SOMAXCONN);
  const bool ok = listen_after_bind();
  if (const int sock = stopped_sock_.exchange(-1); sock >= 0) ::close(sock);
  return ok;
}

void HttpServer::Stop() {
  const int sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock == INVALID_SOCKET) return;
  // Not closed here: the accept loop may be about to call accept on this number, which must not
  // be another descriptor's by then.
  ::shutdown(sock, SHUT_RDWR);
  stopped_sock_.store(sock);
}

void HttpServer::CloseConnections() { conns_->closeAll(); }

void HttpServer::StopTasks() { conns_->join(); }

int HttpServer::OpenConnections() const {
  std::lock_guard lk(conns_->Mu);
  return conns_->Open;
}

void HttpServer::SetOwnerCheck(std::function<bool(std::string_view head)> check) {
  std::lock_guard lk(conns_->Mu);
  conns_->IsOwner = std::move(check);
}

HttpServer::Clock::time_point HttpServer::RequestStart() { return t_request_start; }

int HttpServer::CurrentSocket() { return t_conn != nullptr ? t_conn->Fd.get() : -1; }

void HttpServer::CloseAfterReply() {
  if (t_conn != nullptr) t_conn->CloseAfter = true;
}

uint64_t HttpServer::WatchHangUp(int sock, std::function<void()> on_hang_up) {
  uint64_t id = 0;
  {
    std::lock_guard lk(conns_->Mu);
    id = conns_->NextWatch++;
    conns_->Watches.emplace(id, Conns::Watch{sock, std::move(on_hang_up)});
    if (!conns_->Started) return id;
  }
  conns_->wake();
  return id;
}

void HttpServer::Unwatch(uint64_t id) {
  std::lock_guard lk(conns_->Mu);
  conns_->Watches.erase(id);
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  const int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto c = std::make_unique<Conn>();
  c->Fd.reset(sock);
  c->WaitSince = Clock::now();
  {
    std::lock_guard lk(conns_->Mu);
    if (conns_->admitLocked(c->Over)) {
      conns_->startLocked();
      ++conns_->Open;
      conns_->Incoming.push_back(std::move(c));
    }
  }
  if (c) {
    replyAndDrop(sock, "503 Service Unavailable", "too many connections\n");
    return false;
  }
  conns_->wake();
  return true;
}

}  // namespace penlark::serve
