// A scripted model service for tests: an HTTP server on 127.0.0.1 that answers model calls
// with replies queued by the test, in both wire dialects, and records every request.
//
//   testsupport::FakeModelServer srv;
//   srv.Enqueue(testsupport::OpenAIStream().Text("Hel").Text("lo").Finish("stop").Done());
//   srv.Enqueue(testsupport::Reply::Error(429, "slow down").Header("Retry-After", "3"));
//   cfg.BaseURL = srv.URL();
//   ... run the client ...
//   EXPECT_EQ(srv.Requests()[0].Header("Authorization"), "Bearer k");
//
// Every POST takes the next queued reply (a 500 "no scripted reply" when the queue is empty);
// fixed replies for one method and path (GET /models, the balance endpoint) are set with Route.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace penlark::testsupport {

// One scripted HTTP reply: status, headers and the body as a list of steps.
class Reply {
 public:
  struct Step {
    enum class Kind { Write, Generate, Pause, Drop, Hang, Repeat };
    Kind Kind = Kind::Write;
    std::string Bytes;
    std::function<std::string()> Generate;
    std::chrono::milliseconds Pause{0};
  };

  explicit Reply(int status = 200) : status_(status) {}

  // A complete JSON body with the given status.
  static Reply Json(int status, std::string body);
  // An error reply: the status and a plain body.
  static Reply Error(int status, std::string body);

  Reply& Status(int status);
  Reply& Header(std::string name, std::string value);
  Reply& ContentType(std::string type);
  // Bytes as they stand.
  Reply& Write(std::string bytes);
  // An event-stream line with the payload: "data: <payload>" and a blank line.
  Reply& Data(std::string payload);
  // Bytes computed when the step is reached (time stamps for latency measurements).
  Reply& Generate(std::function<std::string()> fn);
  // Waits before the next step.
  Reply& Pause(std::chrono::milliseconds d);
  // Closes the connection here, without the clean end of the body.
  Reply& Drop();
  // Sends nothing more until the server stops (the client has to give up by itself).
  Reply& Hang();
  // Sends the bytes again and again, without end, until the client goes away or the server
  // stops (a service that never finishes its reply).
  Reply& Repeat(std::string bytes);
  // Holds the status line and headers back for d.
  Reply& DelayHeaders(std::chrono::milliseconds d);

  int status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::string& ContentType() const { return content_type_; }
  const std::vector<Step>& steps() const { return steps_; }
  std::chrono::milliseconds HeadersDelay() const { return headers_delay_; }
  // Whether the body is only writes (sent whole with a Content-Length).
  bool Plain() const;

 private:
  int status_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string content_type_ = "text/event-stream";
  std::vector<Step> steps_;
  std::chrono::milliseconds headers_delay_{0};
};

// A chat-completions event stream. Each call adds one event ("data:" line).
class OpenAIStream {
 public:
  OpenAIStream& Text(const std::string& text);
  OpenAIStream& Reasoning(const std::string& text);
  // One fragment of a tool call: empty id, name or arguments are left out of the delta.
  OpenAIStream& ToolCall(int index, const std::string& id, const std::string& name,
                         const std::string& arguments);
  OpenAIStream& Finish(const std::string& reason);
  // A usage event (no choices) with the given usage object.
  OpenAIStream& Usage(const nlohmann::json& usage);
  // A service error event.
  OpenAIStream& ErrorEvent(const std::string& message);
  // Any payload after "data:".
  OpenAIStream& Event(const std::string& payload);
  OpenAIStream& Done();  // "data: [DONE]"
  OpenAIStream& Write(std::string bytes);
  OpenAIStream& Pause(std::chrono::milliseconds d);
  OpenAIStream& Drop();
  OpenAIStream& Hang();
  // The event with this payload, sent again and again without end.
  OpenAIStream& RepeatEvent(const std::string& payload);
  // One tool-call fragment, sent again and again without end.
  OpenAIStream& RepeatToolCall(int index, const std::string& arguments);
  operator Reply() const { return reply_; }  // NOLINT: builders read naturally this way
  Reply Build() const { return reply_; }

 private:
  OpenAIStream& choice(const nlohmann::json& delta, const nlohmann::json& finish);
  Reply reply_;
};

// A messages event stream. Content blocks are opened and closed as needed: Text after Text
// continues the same block, a different kind closes it and opens the next index.
class AnthropicStream {
 public:
  AnthropicStream& MessageStart(int64_t input_tokens, int64_t cache_creation = 0, int64_t cache_read = 0);
  AnthropicStream& Text(const std::string& text);
  AnthropicStream& Thinking(const std::string& text);
  AnthropicStream& Signature(const std::string& sig);
  // A tool_use block with its input arriving as the given fragments.
  AnthropicStream& ToolUse(const std::string& id, const std::string& name,
                           const std::vector<std::string>& fragments);
  // Opens a tool_use block and leaves it open (for streams cut in the middle of a call).
  AnthropicStream& ToolUseStart(const std::string& id, const std::string& name);
  AnthropicStream& InputJSON(const std::string& fragment);
  AnthropicStream& EndBlock();
  // message_delta with a stop reason (left out when empty) and the output token count.
  AnthropicStream& StopReason(const std::string& reason, int64_t output_tokens);
  AnthropicStream& MessageStop();
  AnthropicStream& Ping();
  AnthropicStream& ErrorEvent(const std::string& message);
  AnthropicStream& Event(const std::string& type, const nlohmann::json& payload);
  AnthropicStream& Write(std::string bytes);
  AnthropicStream& Pause(std::chrono::milliseconds d);
  AnthropicStream& Drop();
  AnthropicStream& Hang();
  operator Reply() const { return reply_; }  // NOLINT
  Reply Build() const { return reply_; }

 private:
  void open(const std::string& kind, const nlohmann::json& block);
  Reply reply_;
  int index_ = -1;
  std::string open_kind_;
};

struct RecordedRequest {
  std::string Method;
  std::string Path;  // with the query string, when there is one
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  int RemotePort = 0;  // the client's port: equal ports mean one reused connection

  // The first value of a header (any letter case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The body parsed as JSON (discarded value when it is not JSON).
  nlohmann::ordered_json Json() const;
};

class FakeModelServer {
 public:
  // Starts listening on 127.0.0.1 at a free port.
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  int Port() const { return port_; }

  // Queues the reply for the next POST.
  void Enqueue(Reply r);
  // A fixed reply for every request with this method and path (path without query).
  void Route(const std::string& method, const std::string& path, Reply r);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until n requests have arrived; false when timeout passes first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Replies still queued.
  size_t Pending() const;
  // Serves up to n requests on one connection (default 1: every connection closes after its
  // reply, so Stop never waits for an idle one).
  void SetKeepAlive(int n);

  // Calls fn with each request as it is recorded, before its reply is sent (the program form
  // logs requests this way). Set it before the first request arrives.
  void OnRequest(std::function<void(const RecordedRequest&)> fn);

  // Stops the server: hanging and pausing replies end at once.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A service on 127.0.0.1 that does not answer as a model service does: it accepts every
// connection and then either says nothing at all until it stops (Silent), or sends the given
// bytes at once (a greeting of another protocol, a status line that is not HTTP) and ends its
// side, reading and discarding what the client sends until the client closes.
class RawListener {
 public:
  static std::unique_ptr<RawListener> Silent() { return std::make_unique<RawListener>(std::nullopt); }
  static std::unique_ptr<RawListener> Answering(std::string bytes) {
    return std::make_unique<RawListener>(std::move(bytes));
  }
  explicit RawListener(std::optional<std::string> reply);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // Connections accepted so far.
  size_t Connections() const;

 private:
  void serve();
  const std::optional<std::string> reply_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<size_t> accepted_{0};
  std::thread thread_;
};

}  // namespace penlark::testsupport
