// The editor server's message layer: a two-way JSON-RPC 2.0 connection over a pair of
// descriptors, one JSON object per line. Incoming requests and notifications run on tasks of
// their own, responses to the requests penlark sends are matched by id, and every written
// message is one whole line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acp/task_group.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace penlark::acp {

// The longest message read, its line feed included.
inline constexpr size_t kMaxMessageBytes = size_t{32} << 20;

// A JSON-RPC error a handler returns (possibly wrapped) to choose the response's code; as an
// error its text is Message.
struct RPCError {
  int64_t Code = 0;
  std::string Message;
};
base::Error MakeRPCError(int64_t code, std::string message);

// A request handler: the raw "params" text ("" when absent) in, the result value out.
using RequestHandler =
    std::function<base::Result<base::json::Value>(const base::Context& ctx, std::string_view params)>;
using NotificationHandler = std::function<void(const base::Context& ctx, std::string_view params)>;

// What a read hook gives the request it ran for: the context its handler receives (the one the
// hook was given, perhaps with values added) and what runs once the request's response has been
// written (may be empty).
struct Admission {
  base::Context Ctx;
  std::function<void()> Written{};
};
// Runs on the reading task as a request is read, before its handler's task starts, so it sees
// the requests of its method in the order they arrived. It must not block.
using ReadHook = std::function<Admission(const base::Context& ctx, std::string_view params)>;

// The order in which a handler's message was read (1 for the first line), as its context
// carries it; 0 for a context no handler received. A notification that should affect only the
// work asked for before it (a cancel) compares it.
uint64_t ArrivalOf(const base::Context& ctx);

// What a session sink needs of the connection.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Status Notify(std::string_view method, const base::json::Value& params) = 0;
  // The same with params already encoded as JSON text, spliced in unchanged.
  virtual base::Status NotifyRaw(std::string_view method, std::string_view params_json) = 0;
  virtual base::Result<std::string> Request(const base::Context& ctx, std::string_view method,
                                            const base::json::Value& params) = 0;
};

class Conn : public Notifier {
 public:
  // Reads in_fd and writes out_fd; both stay the caller's and must outlive the connection.
  Conn(int in_fd, int out_fd);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Registration; all of it before Serve starts.
  void Handle(const std::string& method, RequestHandler h);
  void HandleNotify(const std::string& method, NotificationHandler h);
  void OnRead(const std::string& method, ReadHook h);

  // Reads and dispatches until the input ends (success), reading fails (that error; a line over
  // kMaxMessageBytes gives "acp: message exceeds size limit") or ctx ends (its error; a read
  // waiting on the input wakes at once). Then cancels every handler's context, waits for the
  // handlers and shuts down: requests still waiting for the editor fail with
  // "acp: connection closed". Called once.
  base::Status Serve(const base::Context& ctx);

  base::Status Notify(std::string_view method, const base::json::Value& params) override;
  base::Status NotifyRaw(std::string_view method, std::string_view params_json) override;
  // Sends a request and waits for its response (the raw result, "null" when it had none), the
  // editor's error (its message), the end of ctx or the connection's shutdown.
  base::Result<std::string> Request(const base::Context& ctx, std::string_view method,
                                    const base::json::Value& params) override;

 private:
  struct RpcResult {
    std::string Result;
    std::optional<base::Error> Err;
  };

  base::Status write(const std::string& line);
  void writeError(std::string_view raw_id, int64_t code, std::string_view message);
  void dispatch(const std::shared_ptr<const char>& owner, std::string_view line, uint64_t arrival);
  void serveRequest(const base::Context& ctx, const std::string& raw_id, const std::string& method,
                    std::string_view params);
  void resolve(std::string_view raw_id, std::string_view raw_result, const base::json::Value* error);
  void shutdown();

  int in_fd_;
  int out_fd_;
  std::mutex wmu_;
  std::atomic<int64_t> next_id_{0};
  std::mutex pmu_;
  std::map<int64_t, std::shared_ptr<base::Channel<RpcResult>>> pending_;
  bool closed_ = false;  // under pmu_
  std::map<std::string, RequestHandler> req_h_;
  std::map<std::string, NotificationHandler> not_h_;
  std::map<std::string, ReadHook> read_h_;
  base::Context ctx_;
  // Handler tasks, joined as they finish.
  TaskGroup tasks_;
};

}  // namespace penlark::acp
