/*
 * Runs an HTTP server on a loopback port that plays back scripted replies and records every
 * request. A Reply holds a status, headers, content type and an ordered list of steps;
 * OpenAIStream and AnthropicStream append server-sent events in those services' shapes to a Reply.
 * Impl::handle records each request under the mutex, then takes a route match, else the next
 * queued reply for a POST, else an error. It sends the steps as one body or streams them. Stop
 * sets a flag that ends every pause, hang and repeat. RawListener is a bare socket server that
 * counts connections.
 */
#include "tests/support/fake_model_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/strings.h"

namespace penlark::testsupport {

namespace {

using base::strings::EqualFold;

// Compact output that leaves non-ASCII text unescaped and replaces invalid UTF-8 instead of
// throwing, so a test string with broken bytes still produces an event.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// ---- Reply ----

Reply Reply::Json(int status, std::string body) {
  // One write step with the JSON content type, so Plain is true and the body goes out whole.
  Reply r(status);
  r.ContentType("application/json");
  r.Write(std::move(body));
  return r;
}

// Builds the same reply that Json builds: one write step with the JSON content type.
Reply Reply::Error(int status, std::string body) {
  Reply r(status);
  r.ContentType("application/json");
  r.Write(std::move(body));
  return r;
}

Reply& Reply::Status(int status) {
  status_ = status;
  return *this;
}
Reply& Reply::Header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}
Reply& Reply::ContentType(std::string type) {
  content_type_ = std::move(type);
  return *this;
}
// Steps are played back in the order they are added.
Reply& Reply::Write(std::string bytes) {
  steps_.push_back({Step::Kind::Write, std::move(bytes), nullptr, {}});
  return *this;
}
// Frames the payload as one server-sent event: Data("x") writes "data: x\n\n".
Reply& Reply::Data(std::string payload) { return Write("data: " + payload + "\n\n"); }
// The function runs when the reply is sent, on each request that is served by it.
Reply& Reply::Generate(std::function<std::string()> fn) {
  steps_.push_back({Step::Kind::Generate, {}, std::move(fn), {}});
  return *this;
}
Reply& Reply::Pause(std::chrono::milliseconds d) {
  steps_.push_back({Step::Kind::Pause, {}, nullptr, d});
  return *this;
}
// Ends the response early, without the chunked body's final chunk.
Reply& Reply::Drop() {
  steps_.push_back({Step::Kind::Drop, {}, nullptr, {}});
  return *this;
}
Reply& Reply::Hang() {
  steps_.push_back({Step::Kind::Hang, {}, nullptr, {}});
  return *this;
}
// Sends the bytes over and over until the server stops or the client goes away.
Reply& Reply::Repeat(std::string bytes) {
  steps_.push_back({Step::Kind::Repeat, std::move(bytes), nullptr, {}});
  return *this;
}
// Holds back the status and headers for d before any of the body is sent.
Reply& Reply::DelayHeaders(std::chrono::milliseconds d) {
  headers_delay_ = d;
  return *this;
}
// True when every step is a write, and also when there are no steps; such a reply is sent as one
// fixed body, not in chunks.
bool Reply::Plain() const {
  return std::all_of(steps_.begin(), steps_.end(), [](const Step& s) { return s.Kind == Step::Kind::Write; });
}

// ---- OpenAIStream ----

OpenAIStream& OpenAIStream::choice(const nlohmann::json& delta, const nlohmann::json& finish) {
  // One chat.completion.chunk holding a single choice at index 0; a null finish marks a mid-stream
  // chunk.
  nlohmann::json ev = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion.chunk"},
      {"model", "fake-model"},
      {"choices", nlohmann::json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  reply_.Data(dump(ev));
  return *this;
}
OpenAIStream& OpenAIStream::Text(const std::string& text) { return choice({{"content", text}}, nullptr); }
OpenAIStream& OpenAIStream::Reasoning(const std::string& text) {
  return choice({{"reasoning_content", text}}, nullptr);
}
// The id and type are set only when id is non-empty, and the name and arguments only when they are
// non-empty. A later call with only an index and arguments therefore continues a call that is
// already open. The function object is always present, even when empty.
OpenAIStream& OpenAIStream::ToolCall(int index, const std::string& id, const std::string& name,
                                     const std::string& arguments) {
  nlohmann::json call = {{"index", index}};
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  nlohmann::json fn = nlohmann::json::object();
  if (!name.empty()) fn["name"] = name;
  if (!arguments.empty()) fn["arguments"] = arguments;
  call["function"] = fn;
  return choice({{"tool_calls", nlohmann::json::array({call})}}, nullptr);
}
// An empty delta that carries only the finish reason.
OpenAIStream& OpenAIStream::Finish(const std::string& reason) {
  return choice(nlohmann::json::object(), reason);
}
// A chunk with an empty choices array that carries only the usage.
OpenAIStream& OpenAIStream::Usage(const nlohmann::json& usage) {
  reply_.Data(dump({{"id", "chatcmpl-fake"}, {"choices", nlohmann::json::array()}, {"usage", usage}}));
  return *this;
}
OpenAIStream& OpenAIStream::ErrorEvent(const std::string& message) {
  reply_.Data(dump({{"error", {{"message", message}, {"type", "server_error"}}}}));
  return *this;
}
OpenAIStream& OpenAIStream::Event(const std::string& payload) {
  reply_.Data(payload);
  return *this;
}
// The stream's end marker, sent as "data: [DONE]\n\n".
OpenAIStream& OpenAIStream::Done() {
  reply_.Data("[DONE]");
  return *this;
}
OpenAIStream& OpenAIStream::Write(std::string bytes) {
  reply_.Write(std::move(bytes));
  return *this;
}
OpenAIStream& OpenAIStream::Pause(std::chrono::milliseconds d) {
  reply_.Pause(d);
  return *this;
}
OpenAIStream& OpenAIStream::Drop() {
  reply_.Drop();
  return *this;
}
OpenAIStream& OpenAIStream::Hang() {
  reply_.Hang();
  return *this;
}
OpenAIStream& OpenAIStream::RepeatEvent(const std::string& payload) {
  reply_.Repeat("data: " + payload + "\n\n");
  return *this;
}
// A bare argument fragment with no id or name, repeated without end, so it keeps extending one
// call that is already open.
OpenAIStream& OpenAIStream::RepeatToolCall(int index, const std::string& arguments) {
  nlohmann::json call = {{"index", index}, {"function", {{"arguments", arguments}}}};
  return RepeatEvent(dump({{"choices", nlohmann::json::array({{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}})}}));
}

// ---- AnthropicStream ----

AnthropicStream& AnthropicStream::Event(const std::string& type, const nlohmann::json& payload) {
  // Copies the payload and puts the event name in its "type" too, then writes "event: NAME\ndata:
  // JSON\n\n".
  nlohmann::json ev = payload;
  ev["type"] = type;
  reply_.Write("event: " + type + "\ndata: " + dump(ev) + "\n\n");
  return *this;
}
AnthropicStream& AnthropicStream::MessageStart(int64_t input_tokens, int64_t cache_creation,
                                               int64_t cache_read) {
  // The output token count at the start is always 1; StopReason gives the final count.
  return Event("message_start", {{"message",
                                  {{"id", "msg_fake"},
                                   {"type", "message"},
                                   {"role", "assistant"},
                                   {"model", "fake-model"},
                                   {"content", nlohmann::json::array()},
                                   {"usage",
                                    {{"input_tokens", input_tokens},
                                     {"cache_creation_input_tokens", cache_creation},
                                     {"cache_read_input_tokens", cache_read},
                                     {"output_tokens", 1}}}}}});
}
// Text or thinking that follows a block of the same kind goes into that open block. Every tool_use
// opens a new block. Otherwise the open block is closed first, and the new block gets the next
// index.
void AnthropicStream::open(const std::string& kind, const nlohmann::json& block) {
  if (open_kind_ == kind && kind != "tool_use") return;
  EndBlock();
  ++index_;
  open_kind_ = kind;
  Event("content_block_start", {{"index", index_}, {"content_block", block}});
}
AnthropicStream& AnthropicStream::Text(const std::string& text) {
  open("text", {{"type", "text"}, {"text", ""}});
  return Event("content_block_delta",
               {{"index", index_}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}
AnthropicStream& AnthropicStream::Thinking(const std::string& text) {
  open("thinking", {{"type", "thinking"}, {"thinking", ""}});
  return Event("content_block_delta",
               {{"index", index_}, {"delta", {{"type", "thinking_delta"}, {"thinking", text}}}});
}
// A signature goes into the thinking block, and opens one if none is open.
AnthropicStream& AnthropicStream::Signature(const std::string& sig) {
  open("thinking", {{"type", "thinking"}, {"thinking", ""}});
  return Event("content_block_delta",
               {{"index", index_}, {"delta", {{"type", "signature_delta"}, {"signature", sig}}}});
}
AnthropicStream& AnthropicStream::ToolUseStart(const std::string& id, const std::string& name) {
  open("tool_use", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", nlohmann::json::object()}});
  return *this;
}
// Writes to the current index_ without opening a block, so it belongs after ToolUseStart.
AnthropicStream& AnthropicStream::InputJSON(const std::string& fragment) {
  return Event("content_block_delta",
               {{"index", index_}, {"delta", {{"type", "input_json_delta"}, {"partial_json", fragment}}}});
}
// For example, ToolUse("t1", "ls", {"{\"a\":", "1}"}) sends one block start, two input deltas and
// one block stop.
AnthropicStream& AnthropicStream::ToolUse(const std::string& id, const std::string& name,
                                          const std::vector<std::string>& fragments) {
  ToolUseStart(id, name);
  for (const auto& f : fragments) InputJSON(f);
  return EndBlock();
}
// Does nothing when no block is open, so StopReason and MessageStop can call it whatever state the
// stream is in.
AnthropicStream& AnthropicStream::EndBlock() {
  if (open_kind_.empty()) return *this;
  open_kind_.clear();
  return Event("content_block_stop", {{"index", index_}});
}
// stop_reason is left out when it is empty; stop_sequence is always null.
AnthropicStream& AnthropicStream::StopReason(const std::string& reason, int64_t output_tokens) {
  EndBlock();
  nlohmann::json delta = nlohmann::json::object();
  if (!reason.empty()) delta["stop_reason"] = reason;
  delta["stop_sequence"] = nullptr;
  return Event("message_delta", {{"delta", delta}, {"usage", {{"output_tokens", output_tokens}}}});
}
AnthropicStream& AnthropicStream::MessageStop() {
  EndBlock();
  return Event("message_stop", nlohmann::json::object());
}
AnthropicStream& AnthropicStream::Ping() { return Event("ping", nlohmann::json::object()); }
// The error type is always overloaded_error; the message is added only when it is non-empty.
AnthropicStream& AnthropicStream::ErrorEvent(const std::string& message) {
  nlohmann::json err = {{"type", "overloaded_error"}};
  if (!message.empty()) err["message"] = message;
  return Event("error", {{"error", err}});
}
AnthropicStream& AnthropicStream::Write(std::string bytes) {
  reply_.Write(std::move(bytes));
  return *this;
}
AnthropicStream& AnthropicStream::Pause(std::chrono::milliseconds d) {
  reply_.Pause(d);
  return *this;
}
AnthropicStream& AnthropicStream::Drop() {
  reply_.Drop();
  return *this;
}
AnthropicStream& AnthropicStream::Hang() {
  reply_.Hang();
  return *this;
}

// ---- RecordedRequest ----

std::string RecordedRequest::Header(const std::string& name) const {
  // Compares names without regard to case and returns the first match. A missing header and an
  // empty one both give "", and HasHeader tells them apart.
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}
bool RecordedRequest::HasHeader(const std::string& name) const {
  return std::any_of(Headers.begin(), Headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}
// Parsing without exceptions: a body that is not JSON yields a discarded value instead of
// throwing.
nlohmann::ordered_json RecordedRequest::Json() const {
  return nlohmann::ordered_json::parse(Body, nullptr, false);
}

// ---- FakeModelServer ----

struct FakeModelServer::Impl {
  httplib::Server Svr;
  std::thread Thread;
  // Guards Queue, Routes, Requests, OnRequest and Stopping.
  mutable std::mutex Mu;
  mutable std::condition_variable Cv;  // request arrivals and stop
  // Replies for POST requests, taken in the order they were queued.
  std::deque<Reply> Queue;
  // Keyed by method and path. A route is copied for each match and never used up.
  std::map<std::pair<std::string, std::string>, Reply> Routes;
  std::vector<RecordedRequest> Requests;
  std::function<void(const RecordedRequest&)> OnRequest;
  bool Stopping = false;

  bool stopping() {
    std::lock_guard lk(Mu);
    return Stopping;
  }

  // Waits for d or for the server to stop; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lk(Mu);
    // The predicate makes wait_for return true when Stopping is set, so the result is false on
    // stop and true after a full wait of d.
    return !Cv.wait_for(lk, d, [&] { return Stopping; });
  }

  // Runs on a pool thread for each request. Only the recording and the choice of reply happen
  // under Mu; the delays and the sending happen outside it.
  void handle(const httplib::Request& req, httplib::Response& res) {
    // A placeholder; every branch below replaces it.
    Reply reply(500);
    {
      std::lock_guard lk(Mu);
      RecordedRequest rec;
      rec.Method = req.method;
      // The recorded path keeps the full target, query included, but routes are matched on
      // req.path alone.
      rec.Path = req.target.empty() ? req.path : req.target;
      for (const auto& [k, v] : req.headers) rec.Headers.emplace_back(k, v);
      rec.Body = req.body;
      rec.RemotePort = req.remote_port;
      // The callback runs with Mu held, so calling back into a server method that locks Mu would
      // deadlock.
      if (OnRequest) OnRequest(rec);
      Requests.push_back(std::move(rec));
      // Wakes WaitForRequests.
      Cv.notify_all();
      // A route takes priority, so a request that matches a route leaves the queue untouched.
      if (auto it = Routes.find({req.method, req.path}); it != Routes.end()) {
        reply = it->second;
      } else if (req.method == "POST" && !Queue.empty()) {
        reply = std::move(Queue.front());
        Queue.pop_front();
      } else {
        // With nothing scripted, a POST gets 500 and any other method gets 404.
        reply =
            Reply::Error(req.method == "POST" ? 500 : 404, R"({"error":{"message":"no scripted reply"}})");
      }
    }
    // If Stop comes during the delay, the handler returns without setting the status or the body.
    if (reply.HeadersDelay().count() > 0 && !pause(reply.HeadersDelay())) return;
    res.status = reply.status();
    for (const auto& [k, v] : reply.headers()) res.set_header(k, v);
    if (reply.Plain()) {
      std::string body;
      // Joins all the write steps into one body.
      for (const auto& s : reply.steps()) body += s.Bytes;
      res.set_content(body, reply.ContentType());
      return;
    }
    // The provider runs after handle returns and the local reply is gone, so it takes a shared
    // copy of the steps.
    auto steps = std::make_shared<std::vector<Reply::Step>>(reply.steps());
    // One call plays every step. Returning false drops the connection; returning true follows
    // sink.done().
    res.set_chunked_content_provider(reply.ContentType(), [this, steps](size_t, httplib::DataSink& sink) {
      std::string batch;
      // An empty batch counts as success, so a flush with nothing pending never fails.
      auto flush = [&] {
        bool ok = batch.empty() || sink.write(batch.data(), batch.size());
        batch.clear();
        return ok;
      };
      for (const auto& s : *steps) {
        switch (s.Kind) {
          case Reply::Step::Kind::Write:
            batch += s.Bytes;
            // Consecutive writes go out together, as a fast service would send them.
            if (batch.size() >= 16384 && !flush()) return false;
            break;
          case Reply::Step::Kind::Generate:
            if (!flush()) return false;
            // The writes before it go out first, and the generated text goes out as a write of its
            // own.
            batch = s.Generate();
            if (!flush()) return false;
            break;
          case Reply::Step::Kind::Pause:
            // A pause cut short by Stop aborts the stream.
            if (!flush() || !pause(s.Pause)) return false;
            break;
          case Reply::Step::Kind::Drop:
            flush();
            return false;  // closes the connection without the last chunk
          case Reply::Step::Kind::Hang:
            if (!flush()) return false;
            // Waits up to ten minutes or until Stop, then drops the connection either way.
            pause(std::chrono::minutes(10));
            return false;
          case Reply::Step::Kind::Repeat:
            if (!flush()) return false;
            while (!stopping()) {
              if (!sink.write(s.Bytes.data(), s.Bytes.size())) return false;
            }
            return false;
        }
      }
      // Sends whatever writes are still batched before the final chunk.
      if (!flush()) return false;
      sink.done();
      return true;
    });
  }
};

FakeModelServer::FakeModelServer() : impl_(std::make_unique<Impl>()) {
  auto& svr = impl_->Svr;
  // Each connection runs on one of 32 pool threads, so every hanging or repeating reply ties up a
  // thread.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // One request per connection: an idle kept-alive connection would hold Stop for seconds.
  svr.set_keep_alive_max_count(1);
  // Each scripted event goes out when it is written, as a streaming service sends it.
  svr.set_tcp_nodelay(true);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  // Every path for these four methods goes to handle, which does its own routing.
  svr.Get(".*", h);
  svr.Post(".*", h);
  svr.Put(".*", h);
  svr.Delete(".*", h);
  // Lets the system choose a free loopback port; URL builds on it.
  port_ = svr.bind_to_any_port("127.0.0.1");
  impl_->Thread = std::thread([this] { impl_->Svr.listen_after_bind(); });
  // Stop must not race with the start of the listening loop, which would then never end.
  while (!impl_->Svr.is_running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

FakeModelServer::~FakeModelServer() { Stop(); }

// Sets the flag before stopping the server, so that paused, hanging and repeating streams return
// and their threads can finish.
void FakeModelServer::Stop() {
  {
    std::lock_guard lk(impl_->Mu);
    // A later call, such as the destructor's after an explicit Stop, returns here once the thread
    // has been joined.
    if (impl_->Stopping && !impl_->Thread.joinable()) return;
    impl_->Stopping = true;
    impl_->Cv.notify_all();
  }
  impl_->Svr.stop();
  if (impl_->Thread.joinable()) impl_->Thread.join();
}

std::string FakeModelServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeModelServer::Enqueue(Reply r) {
  std::lock_guard lk(impl_->Mu);
  impl_->Queue.push_back(std::move(r));
}

// Replaces any earlier reply for the same method and path.
void FakeModelServer::Route(const std::string& method, const std::string& path, Reply r) {
  std::lock_guard lk(impl_->Mu);
  impl_->Routes.insert_or_assign({method, path}, std::move(r));
}

// Returns a copy, so the test can read it while requests keep coming in.
std::vector<RecordedRequest> FakeModelServer::Requests() const {
  std::lock_guard lk(impl_->Mu);
  return impl_->Requests;
}

size_t FakeModelServer::RequestCount() const {
  std::lock_guard lk(impl_->Mu);
  return impl_->Requests.size();
}

// Counts every recorded request, unmatched ones included; returns false if fewer than n arrive
// within the timeout.
bool FakeModelServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->Mu);
  return impl_->Cv.wait_for(lk, timeout, [&] { return impl_->Requests.size() >= n; });
}

// Allows n requests on each connection and closes a connection after one idle second.
void FakeModelServer::SetKeepAlive(int n) {
  impl_->Svr.set_keep_alive_max_count(static_cast<size_t>(n));
  impl_->Svr.set_keep_alive_timeout(1);
}

void FakeModelServer::OnRequest(std::function<void(const RecordedRequest&)> fn) {
  std::lock_guard lk(impl_->Mu);
  impl_->OnRequest = std::move(fn);
}

// Counts only replies still queued; routes are not included.
size_t FakeModelServer::Pending() const {
  std::lock_guard lk(impl_->Mu);
  return impl_->Queue.size();
}

// ---- RawListener ----

RawListener::RawListener(std::optional<std::string> reply) : reply_(std::move(reply)) {
  // The address is zeroed, so its port is 0 and bind picks a free port; getsockname then reads
  // that port back.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    std::abort();  // a test helper without its socket cannot do anything useful
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// A byte on the wake pipe makes poll return, and serve leaves its loop before the join.
RawListener::~RawListener() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string RawListener::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// An atomic counter, so the test thread can read it while serve runs.
size_t RawListener::Connections() const { return accepted_.load(); }

void RawListener::serve() {
  std::vector<int> conns;
  for (;;) {
    // Index 0 is the wake pipe and index 1 the listening socket; open connections follow. A
    // connection accepted in this pass is polled from the next pass.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (int c : conns) fds.push_back({c, POLLIN, 0});
    // A signal interruption retries the poll; any other poll failure ends serving.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & POLLIN) != 0) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        accepted_.fetch_add(1);
        // The fixed reply is written as soon as the connection is accepted, before any request is
        // read. The write side is then shut, so the client sees the end of the reply while the
        // connection stays open.
        if (reply_) {
          (void)!::write(c, reply_->data(), reply_->size());
          ::shutdown(c, SHUT_WR);
        }
        conns.push_back(c);
      }
    }
    // A silent service reads the request too, and holds the connection until the client leaves.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      // A read of zero or less means the client closed the connection or it failed, so the
      // connection is closed and no longer polled.
      if (::read(fds[i].fd, buf, sizeof buf) <= 0) {
        ::close(fds[i].fd);
        std::erase(conns, fds[i].fd);
      }
    }
  }
  // Closes the connections still open when serving ends.
  for (int c : conns) ::close(c);
}

}  // namespace penlark::testsupport
