/*
 * Shared provider plumbing: JSON conversion of messages and tool calls, the ChunkStream handle
 * over a channel filled by a producer thread, pricing, the kind registry, status errors, repair of
 * assistant and tool message pairing, HTTP client settings, and the reply budget that caps a
 * streamed reply. The registry is written by Register and read by Kinds and New. A ChunkStream
 * ties together a cancel function, a jthread and a channel, and Close cancels, joins and drops the
 * queue in that order.
 */
#include "provider/provider.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/format.h"
#include "base/json.h"
#include "base/nil.h"
#include "base/strings.h"
#include "netclient/netclient.h"

namespace penlark::provider {

// ---- messages as JSON --------------------------------------------------------------------

base::json::Value ToJSON(const ToolCall& c) {
  base::json::Value v = base::json::Value::object();
  v["id"] = c.ID;
  v["name"] = c.Name;
  v["arguments"] = c.Arguments;
  return v;
}

// Empty fields are left out of the object, and MessageFromJSON reads absent fields back as empty,
// so a round trip keeps them empty.
base::json::Value ToJSON(const Message& m) {
  base::json::Value v = base::json::Value::object();
  v["role"] = m.Role;
  if (!m.Content.empty()) v["content"] = m.Content;
  if (!m.ReasoningContent.empty()) v["reasoning_content"] = m.ReasoningContent;
  if (!m.ReasoningSignature.empty()) v["reasoning_signature"] = m.ReasoningSignature;
  if (!m.ToolCalls.empty()) {
    base::json::Value calls = base::json::Value::array();
    for (const ToolCall& c : m.ToolCalls) calls.push_back(ToJSON(c));
    v["tool_calls"] = std::move(calls);
  }
  if (!m.ToolCallID.empty()) v["tool_call_id"] = m.ToolCallID;
  if (!m.Name.empty()) v["name"] = m.Name;
  return v;
}

namespace {

// Reads the string member key of v into out; absent and null leave out unchanged.
base::Status readString(const base::json::Value& v, const char* key, std::string& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(base::Sprintf("provider: field %q is not a string", key));
  out = it->get<std::string>();
  return base::Ok();
}

}  // namespace

base::Result<ToolCall> ToolCallFromJSON(const base::json::Value& v) {
  if (!v.is_object()) return base::Fail("provider: tool call is not a JSON object");
  ToolCall c;
  PL_RETURN_IF_ERROR(readString(v, "id", c.ID));
  PL_RETURN_IF_ERROR(readString(v, "name", c.Name));
  PL_RETURN_IF_ERROR(readString(v, "arguments", c.Arguments));
  return c;
}

base::Result<Message> MessageFromJSON(const base::json::Value& v) {
  if (!v.is_object()) return base::Fail("provider: message is not a JSON object");
  Message m;
  PL_RETURN_IF_ERROR(readString(v, "role", m.Role));
  PL_RETURN_IF_ERROR(readString(v, "content", m.Content));
  PL_RETURN_IF_ERROR(readString(v, "reasoning_content", m.ReasoningContent));
  PL_RETURN_IF_ERROR(readString(v, "reasoning_signature", m.ReasoningSignature));
  // Absent or null tool_calls leave the list empty; one element that is not an object fails the
  // whole message.
  if (auto it = v.find("tool_calls"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("provider: field \"tool_calls\" is not an array");
    for (const auto& c : *it) {
      PL_ASSIGN_OR_RETURN(ToolCall call, ToolCallFromJSON(c));
      m.ToolCalls.push_back(std::move(call));
    }
  }
  PL_RETURN_IF_ERROR(readString(v, "tool_call_id", m.ToolCallID));
  PL_RETURN_IF_ERROR(readString(v, "name", m.Name));
  return m;
}

// ---- chunk streams ---------------------------------------------------------------------------

ChunkStream::ChunkStream(ChunkStream&& o) noexcept
    : queue_(std::move(o.queue_)),
      ctx_(std::move(o.ctx_)),
      cancel_(std::move(o.cancel_)),
      task_(std::move(o.task_)) {}

// The stream being replaced is closed first, cancelling and joining its task, before the other
// one's parts are taken over.
ChunkStream& ChunkStream::operator=(ChunkStream&& o) noexcept {
  if (this != &o) {
    Close();
    queue_ = std::move(o.queue_);
    ctx_ = std::move(o.ctx_);
    cancel_ = std::move(o.cancel_);
    task_ = std::move(o.task_);
  }
  return *this;
}

ChunkStream::~ChunkStream() { Close(); }

ChunkStream ChunkStream::Start(const base::Context& ctx, Producer producer) {
  ChunkStream s;
  s.queue_ = std::make_shared<base::Channel<Chunk>>(0);
  std::tie(s.ctx_, s.cancel_) = ctx.WithCancel();
  // The task holds the queue and its Context, never the handle.
  s.task_ = std::jthread([queue = s.queue_, task_ctx = s.ctx_, producer = std::move(producer)] {
    producer(task_ctx, *queue);
    // Closing the queue once the producer returns marks the end of the stream for readers.
    queue->Close();
  });
  return s;
}

ChunkStream ChunkStream::Buffered(std::vector<Chunk> chunks) {
  ChunkStream s;
  // The channel is sized to hold every chunk, at least 1, so the TrySend calls need no reader; it
  // is closed at once so readers drain it and then reach the end.
  s.queue_ = std::make_shared<base::Channel<Chunk>>(std::max<size_t>(chunks.size(), 1));
  for (auto& c : chunks) s.queue_->TrySend(std::move(c));
  s.queue_->Close();
  return s;
}

ChunkStream ChunkStream::Buffered(std::shared_ptr<base::Channel<Chunk>> queue) {
  ChunkStream s;
  s.queue_ = std::move(queue);
  // Closing the caller's queue means only what is already in it will be read; a null queue gives a
  // stream whose Receive fails with ErrClosed.
  if (s.queue_) s.queue_->Close();
  return s;
}

base::Result<Chunk> ChunkStream::Receive(const base::Context& ctx) {
  if (!queue_) return base::Fail(base::ErrClosed);
  return queue_->Receive(ctx);
}

void ChunkStream::Close() {
  // Cancelling before the join lets a producer that watches the context return; a thread cannot
  // join itself, so that case aborts with a message instead.
  if (cancel_) cancel_();
  if (task_.joinable()) {
    if (task_.get_id() == std::this_thread::get_id()) {
      std::fputs("provider: a chunk stream was closed on its own reader task\n", stderr);
      std::abort();
    }
    task_.join();
  }
  // With the queue dropped, later Receive calls fail with ErrClosed.
  queue_.reset();
}

// ---- pricing and configuration -------------------------------------------------------------

double Pricing::Cost(const provider::Usage& u) const {
  // Example: 1000 hits at 0.5, 2000 other prompt tokens at 2 and 500 completion tokens at 8 cost
  // (500 + 4000 + 4000) / 1000000 = 0.0085.
  return (static_cast<double>(u.CacheHitTokens) * CacheHit + static_cast<double>(u.UncachedPromptTokens()) * Input +
          static_cast<double>(u.CompletionTokens) * Output) /
         1'000'000.0;
}

std::string Pricing::Symbol() const { return Currency.empty() ? "¥" : Currency; }

std::string Config::ExtraString(const std::string& key) const {
  const std::string* s = ExtraAs<std::string>(key);
  return s != nullptr ? *s : std::string();
}

// ---- registry --------------------------------------------------------------------------------

namespace {

// Filled at program start, read without a lock afterwards.
std::unordered_map<std::string, Factory>& registry() {
  static std::unordered_map<std::string, Factory> r;
  return r;
}

}  // namespace

void Register(const std::string& kind, Factory factory) {
  // Registering one kind twice aborts the program.
  auto [it, inserted] = registry().emplace(kind, std::move(factory));
  if (!inserted) {
    std::fprintf(stderr, "provider: duplicate kind %s\n", kind.c_str());
    std::abort();
  }
}

std::vector<std::string> Kinds() {
  std::vector<std::string> kinds;
  kinds.reserve(registry().size());
  for (const auto& [k, _] : registry()) kinds.push_back(k);
  // Sorting gives a stable order, which unordered_map iteration does not.
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

base::Result<std::shared_ptr<Provider>> New(const std::string& kind, const Config& cfg) {
  auto it = registry().find(kind);
  if (it == registry().end()) {
    // The error names every registered kind in sorted order, space-separated inside brackets, such
    // as [a b].
    std::string list = "[";
    for (const std::string& k : Kinds()) {
      if (list.size() > 1) list += ' ';
      list += k;
    }
    list += ']';
    return base::Fail(base::Sprintf("provider: unknown kind %q (registered: %s)", kind, list));
  }
  auto p = it->second(cfg);
  // A factory error is passed on as it is; a success holding a nil provider becomes an error
  // naming the kind.
  if (!p) return p;
  if (base::IsNil(*p)) return base::Fail(base::Sprintf("provider: factory %q returned nil provider", kind));
  return p;
}

// ---- errors ----------------------------------------------------------------------------------

std::string APIError::Error() const {
  if (Body.empty()) return base::Sprintf("%s: status %d", Provider, Status);
  return base::Sprintf("%s: status %d: %s", Provider, Status, Body);
}

std::string AuthError::Error() const {
  return base::Sprintf(
      "authentication failed for provider %q (HTTP %d): %s is invalid or expired — update it (in .env or your environment) and retry, or run `penlark setup`",
      Provider, Status, KeyEnv.empty() ? std::string("the API key") : KeyEnv);
}

base::Error MakeAPIError(std::string_view provider, int status, std::string_view body) {
  APIError e{std::string(provider), status,
             std::string(base::strings::TrimSpace(body.substr(0, kMaxErrorBody)))};
  std::string text = e.Error();
  // The message is rendered from the payload, and the payload travels with the error.
  return base::Error::WithPayload(std::move(text), std::move(e));
}

base::Error MakeAuthError(std::string_view provider, std::string_view key_env, int status) {
  AuthError e{std::string(provider), std::string(key_env), status};
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

std::optional<base::Error> ErrorForStatus(std::string_view provider, std::string_view key_env, int status,
                                          std::string_view body) {
  if (status == 200) return std::nullopt;
  // 401 and 403 become authentication errors; every other status except 200, other 2xx codes
  // included, becomes an API error carrying the body.
  if (status == 401 || status == 403) return MakeAuthError(provider, key_env, status);
  return MakeAPIError(provider, status, body);
}

// ---- tool-pairing repair ---------------------------------------------------------------------

namespace {

Message interrupted(const ToolCall& call) {
  Message m;
  m.Role = std::string(kRoleTool);
  m.Content = std::string(kInterruptedToolResult);
  m.ToolCallID = call.ID;
  m.Name = call.Name;
  return m;
}

// One result per call, in call order: matched by id when the ids are usable, else by position.
void pairResults(const std::vector<ToolCall>& calls, const Message* run, size_t run_len,
                 std::vector<Message>& out) {
  // Matching by id needs every call to have a non-empty, unique id; a single empty or repeated id
  // switches to pairing by position.
  bool by_id = true;
  std::unordered_map<std::string_view, size_t> seen;
  for (size_t i = 0; i < calls.size() && by_id; ++i) {
    if (calls[i].ID.empty() || !seen.emplace(calls[i].ID, i).second) by_id = false;
  }
  if (by_id) {
    std::unordered_map<std::string_view, const Message*> results;
    for (size_t i = 0; i < run_len; ++i) results[run[i].ToolCallID] = &run[i];  // a later duplicate wins
    for (const ToolCall& c : calls) {
      auto it = results.find(c.ID);
      // A call with no result gets the interrupted placeholder; a result whose id matches no call
      // is dropped.
      out.push_back(it != results.end() ? *it->second : interrupted(c));
    }
    return;
  }
  // By position, call i takes the i-th tool message; extra tool messages are dropped and missing
  // ones become placeholders.
  for (size_t i = 0; i < calls.size(); ++i) out.push_back(i < run_len ? run[i] : interrupted(calls[i]));
}

}  // namespace

std::vector<Message> SanitizeToolPairing(const std::vector<Message>& messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  size_t i = 0;
  while (i < messages.size()) {
    const Message& m = messages[i];
    // An assistant message with calls absorbs the run of tool messages right after it, and is
    // followed by exactly one result per call.
    if (m.Role == kRoleAssistant && !m.ToolCalls.empty()) {
      out.push_back(m);
      size_t j = i + 1;
      while (j < messages.size() && messages[j].Role == kRoleTool) ++j;
      pairResults(m.ToolCalls, messages.data() + i + 1, j - i - 1, out);
      i = j;
      continue;
    }
    // Tool messages outside such a run answer no call and are dropped.
    if (m.Role != kRoleTool) out.push_back(m);
    ++i;
  }
  return out;
}

std::string EscapeHTMLInRawJSON(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::string> ToolParametersJSON(std::string_view provider, const ToolSchema& tool,
                                             std::string_view fallback) {
  // Empty parameters fall back to the given default; either way the text must be valid JSON and is
  // returned as it is.
  std::string raw = tool.Parameters.empty() ? std::string(fallback) : tool.Parameters;
  if (!base::json::Valid(raw)) {
    return base::Fail(
        base::Errorf("%s: marshal request: %w", provider,
                     base::Error(base::Sprintf("tool %q: parameters are not valid JSON", tool.Name))));
  }
  return raw;
}

base::Duration BodyIdleTimeout(const Config& cfg) {
  const auto* d = cfg.ExtraAs<base::Duration>("body_idle_timeout");
  // A missing, zero or negative setting falls back to kBodyIdleTimeout; the first-header timeout
  // below follows the same rule.
  return d != nullptr && *d > base::Duration::zero() ? *d : kBodyIdleTimeout;
}

base::Result<std::shared_ptr<netclient::HTTPClient>> NewHTTPClient(const Config& cfg) {
  netclient::ProxySpec spec;
  // Without a proxy_spec setting the default ProxySpec is used.
  if (const auto* s = cfg.ExtraAs<netclient::ProxySpec>("proxy_spec")) spec = *s;
  base::Duration header = kFirstHeaderTimeout;
  if (const auto* d = cfg.ExtraAs<base::Duration>("first_header_timeout");
      d != nullptr && *d > base::Duration::zero()) {
    header = *d;
  }
  return netclient::NewHTTPClient(kConnectTimeout, kKeepAlive, kTLSHandshakeTimeout, header, spec,
                                  BodyIdleTimeout(cfg));
}

const base::Error ErrReplyTooLarge = base::Error::Sentinel("reply too large");

std::optional<base::Error> ReplyBudget::AddBytes(size_t n) {
  // Bytes add up over the whole reply and never drop: exactly kMaxReplyBytes is allowed, the first
  // addition past it fails, and so does every later one.
  bytes_ += n;
  if (bytes_ <= kMaxReplyBytes) return std::nullopt;
  return base::Errorf("%s: read stream: %w", provider_,
                      base::Error::Wrap(base::Sprintf("reply larger than %d MiB of answer text, reasoning and "
                                                      "tool-call arguments",
                                                      kMaxReplyBytes >> 20),
                                        ErrReplyTooLarge));
}

std::optional<base::Error> ReplyBudget::AddCall() {
  // The count rises before the check, so with a cap of 128 the 129th call is the one that fails.
  if (++calls_ <= kMaxReplyToolCalls) return std::nullopt;
  return base::Errorf(
      "%s: read stream: %w", provider_,
      base::Error::Wrap(base::Sprintf("reply with more than %d tool calls", kMaxReplyToolCalls), ErrReplyTooLarge));
}

}  // namespace penlark::provider
