/*
 * Implements the line-based JSON-RPC connection. Serve reads one trimmed line at a time and passes
 * it to dispatch. dispatch checks the line, then does one of four things: starts a task for an
 * incoming request, starts a task for a notification, settles one of our own pending requests by
 * its id, or writes an error reply. Every outgoing line is assembled by message() and written
 * whole under wmu_. Request parks a one-slot channel in pending_ under pmu_, and resolve or
 * shutdown fills it. Handlers get contexts derived from ctx_, which Serve sets, so registration
 * must finish before Serve.
 */
#include "acp/conn.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/fdreader.h"
#include "base/format.h"

namespace penlark::acp {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
namespace json = base::json;

namespace {

// Key under which dispatch stores a message's arrival number in its handler's context; ArrivalOf
// reads it back.
const base::ContextKey<uint64_t> kArrivalKey;

const Error ErrConnClosed = Error::Sentinel("acp: connection closed");
const Error ErrTooLong = Error::Sentinel("acp: message exceeds size limit");

json::MarshalOptions wireOptions() {
  json::MarshalOptions o;
  o.EscapeHtml = false;
  return o;
}

std::string marshal(const json::Value& v) { return json::Marshal(v, wireOptions()); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Line ends are stripped first, then blanks at both ends. A line of only blanks becomes empty, and
// Serve then skips it without counting it.
std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// {"jsonrpc":"2.0" then the members given, each already encoded.
std::string message(std::string_view raw_id, std::string_view method, std::string_view params,
                    std::string_view result, std::string_view error) {
  std::string out;
  // Each part is appended only when non-empty, so "" means absent. For example, raw_id "7" with
  // result "{}" gives {"jsonrpc":"2.0","id":7,"result":{}} and a line feed.
  out.reserve(32 + raw_id.size() + method.size() + params.size() + result.size() + error.size());
  out += R"({"jsonrpc":"2.0")";
  if (!raw_id.empty()) {
    out += R"(,"id":)";
    out += raw_id;
  }
  if (!method.empty()) {
    out += R"(,"method":)";
    json::AppendQuoted(out, method, false);
  }
  if (!params.empty()) {
    out += R"(,"params":)";
    out += params;
  }
  if (!result.empty()) {
    out += R"(,"result":)";
    out += result;
  }
  if (!error.empty()) {
    out += R"(,"error":)";
    out += error;
  }
  out += "}\n";
  return out;
}

}  // namespace

Error MakeRPCError(int64_t code, std::string message) {
  // The message is copied before being moved, so both the error's text and its RPCError payload
  // carry it.
  std::string text = message;
  return Error::WithPayload(std::move(text), RPCError{code, std::move(message)});
}

uint64_t ArrivalOf(const base::Context& ctx) {
  const uint64_t* v = ctx.Value(kArrivalKey);
  // Returns 0 when the context carries no arrival number, such as any context dispatch did not
  // create.
  return v == nullptr ? 0 : *v;
}

Conn::Conn(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}

Conn::~Conn() {
  // Serve joins its handlers before it returns; this covers a connection that never served.
  tasks_.Wait();
}

void Conn::Handle(const std::string& method, RequestHandler h) { req_h_[method] = std::move(h); }

void Conn::HandleNotify(const std::string& method, NotificationHandler h) { not_h_[method] = std::move(h); }

void Conn::OnRead(const std::string& method, ReadHook h) { read_h_[method] = std::move(h); }

// Holding wmu_ across the whole loop keeps lines from concurrent handlers from interleaving.
// Partial writes continue from where they stopped, and EINTR is retried.
Status Conn::write(const std::string& line) {
  std::lock_guard lk(wmu_);
  std::string_view data = line;
  while (!data.empty()) {
    const ssize_t n = ::write(out_fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::ErrnoError("write", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

void Conn::writeError(std::string_view raw_id, int64_t code, std::string_view text) {
  json::Value err = json::Value::object();
  err["code"] = code;
  err["message"] = std::string(text);
  [[maybe_unused]] auto st = write(message(raw_id, "", "", "", marshal(err)));
}

Status Conn::Serve(const base::Context& ctx) {
  // A child context lets cancel() stop the reader and every handler even while the caller's ctx
  // lives on.
  auto [serve_ctx, cancel] = ctx.WithCancel();
  ctx_ = serve_ctx;
  Status result = base::Ok();
  {
    base::FdReader reader(in_fd_, serve_ctx);
    // Counts only non-blank lines, so the first non-blank line gets arrival 1.
    uint64_t arrival = 0;
    for (;;) {
      // The limit counts the line feed, which ReadLine leaves out.
      auto line = reader.ReadSharedLine(kMaxMessageBytes - 1);
      if (!line) {
        const Error& err = line.error();
        if (err.Is(base::ErrEOF)) {
          // The end of the input ends the connection without error.
        } else if (auto c = serve_ctx.Err(); c && (err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded))) {
          result = Fail(*c);
        } else if (err.Message().starts_with("line exceeds ")) {
          // The reader's overlong-line error is recognised by its message text and reported as
          // ErrTooLong.
          result = Fail(ErrTooLong);
        } else {
          result = Fail(err);
        }
        break;
      }
      const std::string_view text = trimLine(line->View());
      if (!text.empty()) dispatch(line->Owner(), text, ++arrival);
      // Finished handler tasks are reaped after each line, so they do not pile up over a long
      // session.
      tasks_.Reap();
      if (auto c = serve_ctx.Err()) {
        result = Fail(*c);
        break;
      }
    }
  }
  // The order matters. Cancelling first wakes handlers blocked on their context, including their
  // own Requests. Wait then joins them before shutdown fails whatever is still pending.
  cancel();
  tasks_.Wait();
  shutdown();
  return result;
}

void Conn::dispatch(const std::shared_ptr<const char>& owner, std::string_view line, uint64_t arrival) {
  // One pass checks the line and finds its members (params may be up to 32 MiB); only the small
  // members read here are parsed, and a handler's params stay a view into the line it shares.
  std::vector<json::RawField> members;
  std::string method;
  std::optional<json::Value> error;
  // A line that does not open with '{' or is not one valid object is answered as a parse error.
  bool ok = !line.empty() && line.front() == '{' && json::ValidObject(line, members);
  if (ok) {
    // A null method counts as absent. A method that is not a string makes the line a parse error.
    if (auto raw = json::FieldValue(members, "method"); raw && *raw != "null") {
      auto v = json::Parse(*raw);
      ok = v && v->is_string();
      if (ok) method = v->get<std::string>();
    }
  }
  if (ok) {
    if (auto raw = json::FieldValue(members, "error"); raw && *raw != "null") {
      auto v = json::Parse(*raw);
      ok = v && v->is_object() && (!v->contains("code") || (*v)["code"].is_number_integer()) &&
           (!v->contains("message") || (*v)["message"].is_string());
      if (ok) error = std::move(*v);
    }
  }
  if (!ok) {
    // The id is sent as null because the line could not be trusted enough to read one.
    writeError("null", -32700, "parse error");
    return;
  }
  const auto raw_id = json::FieldValue(members, "id");
  const std::string_view params = json::FieldValue(members, "params").value_or("");
  // The message kind depends on which members are present. Method and id make a request, method
  // alone a notification, and id alone a response. Neither gives -32600 below.
  if (!method.empty() && raw_id) {
    Admission a{ctx_.WithValue(kArrivalKey, arrival)};
    // The hook runs here, on the reading task, so it sees requests in arrival order. Its Admission
    // replaces the default context.
    if (auto h = read_h_.find(method); h != read_h_.end()) a = h->second(a.Ctx, params);
    // Capturing owner keeps the shared line buffer alive while params, a view into it, is in use.
    tasks_.Go([this, a = std::move(a), id = std::string(*raw_id), method, owner, params] {
      serveRequest(a.Ctx, id, method, params);
      if (a.Written) a.Written();
    });
    return;
  }
  if (!method.empty()) {
    auto it = not_h_.find(method);
    // A notification with no handler is dropped and gets no reply.
    if (it == not_h_.end()) return;
    const base::Context hctx = ctx_.WithValue(kArrivalKey, arrival);
    tasks_.Go([h = it->second, hctx, owner, params] { h(hctx, params); });
    return;
  }
  if (raw_id) {
    resolve(*raw_id, json::FieldValue(members, "result").value_or(""), error ? &*error : nullptr);
    return;
  }
  writeError("null", -32600, "invalid request");
}

void Conn::serveRequest(const base::Context& ctx, const std::string& raw_id, const std::string& method,
                        std::string_view params) {
  auto it = req_h_.find(method);
  if (it == req_h_.end()) {
    writeError(raw_id, -32601, "method not found: " + method);
    return;
  }
  auto res = it->second(ctx, params);
  if (!res) {
    const RPCError* rpc = res.error().As<RPCError>();
    // The reply uses the code from an RPCError payload when there is one, otherwise -32603.
    writeError(raw_id, rpc != nullptr ? rpc->Code : -32603, res.error().Message());
    return;
  }
  [[maybe_unused]] auto st = write(message(raw_id, "", "", marshal(*res), ""));
}

void Conn::resolve(std::string_view raw_id, std::string_view raw_result, const json::Value* error) {
  int64_t id = 0;
  // Only ids that parse entirely as an int64 can match. A string id such as "5" in quotes fails
  // here and is ignored.
  auto [end, ec] = std::from_chars(raw_id.data(), raw_id.data() + raw_id.size(), id);
  if (ec != std::errc() || end != raw_id.data() + raw_id.size()) return;
  std::shared_ptr<base::Channel<RpcResult>> slot;
  {
    std::lock_guard lk(pmu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    // The entry is taken out under the lock, so a duplicate response arriving later finds nothing.
    slot = std::move(it->second);
    pending_.erase(it);
  }
  RpcResult r;
  if (error != nullptr) {
    // Only the editor's message is kept; its code is not passed on.
    r.Err = Error(error->value("message", std::string()));
  } else {
    r.Result = std::string(raw_result);
  }
  slot->TrySend(std::move(r));
}

Status Conn::Notify(std::string_view method, const json::Value& params) {
  return NotifyRaw(method, marshal(params));
}

Status Conn::NotifyRaw(std::string_view method, std::string_view params_json) {
  return write(message("", method, params_json, "", ""));
}

Result<std::string> Conn::Request(const base::Context& ctx, std::string_view method, const json::Value& params) {
  const std::string p = marshal(params);
  // The counter is atomic, so concurrent Requests get distinct ids, starting at 1.
  const int64_t id = ++next_id_;
  auto slot = std::make_shared<base::Channel<RpcResult>>(1);
  bool closed = false;
  {
    std::lock_guard lk(pmu_);
    // This check and the registration share pmu_ with shutdown's swap. A slot is therefore either
    // registered before the swap and failed by shutdown, or never registered.
    closed = closed_;
    if (!closed) pending_[id] = slot;
  }
  // Removes the entry on every return path, including a write failure or the end of ctx.
  struct Unregister {
    Conn* C;
    int64_t ID;
    ~Unregister() {
      std::lock_guard lk(C->pmu_);
      C->pending_.erase(ID);
    }
  } unregister{this, id};
  PL_RETURN_IF_ERROR(write(message(std::to_string(id), method, p, "", "")));
  if (closed) {
    // When the connection is closed, the context's own error is preferred if ctx has ended too.
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(ErrConnClosed);
  }
  auto r = slot->Receive(ctx);
  if (!r) return Fail(r.error());
  if (r->Err) return Fail(*r->Err);
  // A response with no result member is reported as "null".
  if (r->Result.empty()) return std::string("null");
  return std::move(r->Result);
}

void Conn::shutdown() {
  std::map<int64_t, std::shared_ptr<base::Channel<RpcResult>>> pending;
  {
    std::lock_guard lk(pmu_);
    // closed_ makes shutdown take effect only once, whether it is called from Serve or more than
    // once.
    if (closed_) return;
    closed_ = true;
    pending.swap(pending_);
  }
  // Pending channels are failed after pmu_ is released.
  for (auto& [id, slot] : pending) slot->TrySend(RpcResult{.Result = {}, .Err = ErrConnClosed});
}

}  // namespace penlark::acp
