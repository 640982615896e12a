/*
 * Speaks JSON-RPC over a pair of file descriptors, each message framed by a Content-Length header.
 * The constructor starts a thread that reads frames and sorts each into a server request, a
 * notification or a response. A response reaches the Call waiting on it through a one-message
 * channel registered under its integer id in pending_. Writes from any thread go through
 * writeFrame, one frame at a time. When reading fails, fail records the error once, marks the
 * connection closed and closes every pending channel, so waiting and later calls return that
 * error.
 */
#include "lsp/conn.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/strings.h"

namespace penlark::lsp {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
namespace json = base::json;

// For example code -32801 with "content modified" gives the text "lsp error -32801: content
// modified", and the RpcError payload lets callers read the code back with As.
Error MakeRpcError(int64_t code, std::string_view message) {
  return Error::WithPayload(base::Sprintf("lsp error %d: %s", code, message), RpcError{code, std::string(message)});
}

bool IsContentModified(const Error& err) {
  const auto* rpc = err.As<RpcError>();
  // An error without an RpcError payload is never content modified.
  return rpc != nullptr && rpc->Code == -32801;
}

namespace {

constexpr std::string_view kLengthHeader = "Content-Length:";
// Caps each ReadFull of a body at 1 MiB, so a large body is read in several pieces.
constexpr size_t kBodyPiece = size_t{1} << 20;

// A signed decimal integer, as a header value must be.
Result<int64_t> parseLength(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars accepts a leading minus but no plus, so a plus is stripped above and a minus
  // followed by a digit is left for it; any other text must start with a digit.
  if (digits.starts_with('-') && digits.size() > 1 && digits[1] != '-' && digits[1] != '+') {
    // from_chars takes the minus sign itself
  } else if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
    return Fail(base::Sprintf("parsing %q: invalid syntax", s));
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(base::Sprintf("parsing %q: value out of range", s));
  // Trailing text such as "12x" leaves end short of the input and counts as invalid syntax.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(base::Sprintf("parsing %q: invalid syntax", s));
  }
  return v;
}

}  // namespace

Result<std::string> ReadFrame(base::FdReader& r) {
  // -1 means no Content-Length line was seen; when several appear, the last one wins.
  int64_t length = -1;
  for (;;) {
    auto line = r.ReadLine(kMaxHeaderLine);
    if (!line) {
      // The reader's overlong-line error is recognised by its text and restated as a header error.
      if (line.error().Message() == base::Sprintf("line exceeds %d bytes", kMaxHeaderLine)) {
        return Fail(base::Sprintf("header line exceeds %d bytes", kMaxHeaderLine));
      }
      return Fail(line.error());
    }
    std::string_view l = *line;
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    if (l.empty()) break;
    // Header lines other than Content-Length are skipped.
    if (!l.starts_with(kLengthHeader)) continue;
    const std::string_view rest = l.substr(kLengthHeader.size());
    auto v = parseLength(base::strings::TrimSpace(rest));
    if (!v) return Fail(base::Errorf("bad Content-Length %q: %w", rest, v.error()));
    length = *v;
  }
  if (length < 0) return Fail("missing Content-Length header");
  if (static_cast<uint64_t>(length) > kMaxFrameBytes) {
    return Fail(base::Sprintf("Content-Length %d exceeds the %d-byte frame cap", length, kMaxFrameBytes));
  }
  // The body is read in pieces into room reserved once: a large frame costs one frame of memory
  // and no copies from growing. Untouched reserved room is never resident, so a length that the
  // output does not keep costs little.
  const auto want = static_cast<size_t>(length);
  std::string body;
  body.reserve(want);
  while (body.size() < want) {
    auto part = r.ReadFull(std::min(want - body.size(), kBodyPiece));
    if (!part) {
      // EOF after part of the body is unexpected EOF; EOF before any body byte is returned as
      // plain EOF.
      if (!body.empty() && part.error().Is(base::ErrEOF)) return Fail(base::ErrUnexpectedEOF);
      return Fail(part.error());
    }
    body += *part;
  }
  return body;
}

std::string EncodeFrame(std::string_view body) {
  std::string out = base::Sprintf("Content-Length: %d\r\n\r\n", body.size());
  out.append(body);
  return out;
}

namespace {

// The message text with its members in the wire order; params objects with sorted keys.
std::string encodeMessage(std::optional<std::string_view> id, std::string_view method,
                          const std::optional<json::Value>& params, const json::Value* result) {
  std::string out = R"({"jsonrpc":"2.0")";
  if (id) {
    out += R"(,"id":)";
    // The id is inserted as JSON text: Call passes digits such as 12, and Reply passes the
    // server's id as dispatch marshalled it, so a string id keeps its quotes.
    out += *id;
  }
  // A reply passes an empty method, so it has no method member.
  if (!method.empty()) {
    out += R"(,"method":)";
    json::AppendQuoted(out, method);
  }
  json::MarshalOptions sorted;
  sorted.SortKeys = true;
  if (params) {
    out += R"(,"params":)";
    out += json::Marshal(*params, sorted);
  }
  if (result != nullptr) {
    out += R"(,"result":)";
    out += json::Marshal(*result, sorted);
  }
  out += '}';
  return out;
}

// Hands the cancel function out through stop, so the constructor keeps it in stop_ while the
// context goes to the reader.
base::Context readerContext(base::CancelFunc& stop) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  stop = cancel;
  return ctx;
}

}  // namespace

Conn::Conn(int write_fd, int read_fd, NotifyFunc on_notify, RequestFunc on_request)
    : write_fd_(write_fd),
      on_notify_(std::move(on_notify)),
      on_request_(std::move(on_request)),
      reader_(read_fd, readerContext(stop_)) {
  loop_ = std::thread([this] { readLoop(); });
}

Conn::~Conn() { Stop(); }

void Conn::Stop() {
  // Cancels the context the reader was built with, then waits for readLoop to return.
  stop_();
  if (loop_.joinable()) loop_.join();
}

Status Conn::writeFrame(const std::string& body) {
  const std::string header = base::Sprintf("Content-Length: %d\r\n\r\n", body.size());
  // The lock covers header and body, so frames from concurrent callers never interleave.
  std::lock_guard lk(write_mu_);
  auto write_all = [&](std::string_view data) -> Status {
    while (!data.empty()) {
      const ssize_t n = ::write(write_fd_, data.data(), data.size());
      // A write interrupted by a signal is retried; a short write advances data and continues.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(base::ErrnoError("write", errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  };
  PL_RETURN_IF_ERROR(write_all(header));
  return write_all(body);
}

Result<std::string> Conn::Call(const base::Context& ctx, std::string_view method,
                               const std::optional<json::Value>& params) {
  auto slot = std::make_shared<base::Channel<InMsg>>(1);
  int64_t id = 0;
  {
    std::lock_guard lk(mu_);
    // Once the connection has failed, new calls get the stored error without writing anything.
    if (closed_) return Fail(*err_);
    id = ++next_id_;
    // The slot is registered before the request is written, so a reply arriving at once finds it.
    pending_[id] = slot;
  }
  // Removes the id on every return, including a failed write or an ended ctx; a later reply for
  // that id is then dropped by dispatch.
  struct Unregister {
    Conn* C;
    int64_t Id;
    ~Unregister() {
      std::lock_guard lk(C->mu_);
      C->pending_.erase(Id);
    }
  } unregister{this, id};
  const std::string id_text = std::to_string(id);
  PL_RETURN_IF_ERROR(writeFrame(encodeMessage(id_text, method, params, nullptr)));
  auto msg = slot->Receive(ctx);
  if (!msg) {
    // ErrClosed means fail closed the slot; the connection's recorded error is reported instead.
    if (msg.error().Is(base::ErrClosed)) {
      std::lock_guard lk(mu_);
      return Fail(*err_);
    }
    return Fail(msg.error());
  }
  if (msg->Err) return Fail(*msg->Err);
  return std::move(msg->Result);
}

Status Conn::Notify(std::string_view method, const std::optional<json::Value>& params) {
  return writeFrame(encodeMessage(std::nullopt, method, params, nullptr));
}

Status Conn::Reply(std::string_view id, const json::Value& result) {
  return writeFrame(encodeMessage(id, "", std::nullopt, &result));
}

bool Conn::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::optional<Error> Conn::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void Conn::readLoop() {
  for (;;) {
    auto body = ReadFrame(reader_);
    if (!body) {
      fail(body.error());
      return;
    }
    dispatch(*body);
  }
}

void Conn::dispatch(std::string_view body) {
  // One pass checks the body and finds its members; only the small ones read here are parsed,
  // and params and result are handed on as the text they are.
  std::vector<json::RawField> members;
  // A body that is not a valid JSON object is dropped and reading continues.
  if (!json::ValidObject(body, members)) return;
  // A member's value, parsed; nullopt when it is absent or null.
  const auto member = [&](std::string_view key) -> std::optional<json::Value> {
    auto raw = json::FieldValue(members, key);
    // Absent and null members are alike; a value that fails to parse becomes a JSON null, which
    // then fails the type checks below.
    if (!raw || *raw == "null") return std::nullopt;
    return json::Parse(*raw).value_or(nullptr);
  };
  std::optional<std::string> method;
  if (auto v = member("method")) {
    if (!v->is_string()) return;
    method = v->get<std::string>();
  }
  // Ids are integers on this connection; a server may number its own requests with strings,
  // which are answered as they came.
  const std::optional<json::Value> id = member("id");
  // Responses must carry integer ids; a string id is accepted only on a server request.
  if (id && !id->is_number_integer() && !id->is_number_unsigned() && !(method && id->is_string())) return;
  const std::string params(json::FieldValue(members, "params").value_or(""));
  if (method && id) {
    // The id goes on as marshalled text, e.g. 7 as "7" and "a" as "\"a\"", so Reply can echo it
    // unchanged.
    if (on_request_) on_request_(json::Marshal(*id), *method, params);
    return;
  }
  if (method) {
    if (on_notify_) on_notify_(*method, params);
    return;
  }
  // A message with neither method nor id is dropped.
  if (!id) return;
  InMsg in;
  // An error member takes precedence over result; a missing code becomes 0 and a missing message
  // empty.
  if (auto err = member("error")) {
    if (!err->is_object()) return;
    int64_t code = 0;
    std::string message;
    if (auto c = err->find("code"); c != err->end() && !c->is_null()) {
      if (!c->is_number_integer()) return;
      code = c->get<int64_t>();
    }
    if (auto s = err->find("message"); s != err->end() && !s->is_null()) {
      if (!s->is_string()) return;
      message = s->get<std::string>();
    }
    in.Err = MakeRpcError(code, message);
  } else if (auto raw = json::FieldValue(members, "result")) {
    // The result stays raw text, so a null result is delivered as "null".
    in.Result = std::string(*raw);
  }
  std::shared_ptr<base::Channel<InMsg>> slot;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id->get<int64_t>());
    if (it == pending_.end()) return;
    slot = it->second;
  }
  // The slot is taken under mu_ but sent to after the lock is released.
  slot->TrySend(std::move(in));
}

void Conn::fail(Error err) {
  std::lock_guard lk(mu_);
  // Only the first failure is recorded.
  if (closed_) return;
  err_ = std::move(err);
  closed_ = true;
  for (auto& [id, slot] : pending_) slot->Close();
}

}  // namespace penlark::lsp
