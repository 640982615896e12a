// The contract between penlark and the model services: the value types of one model call
// (messages, tool calls, tool schemas, chunks, usage, pricing), the Provider interface that
// streams one Request as a queue of Chunks, the registry of provider kinds, and the typed
// errors of a failed HTTP reply.
#pragma once

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "provider/pricing.h"

namespace penlark::netclient {
class HTTPClient;
}  // namespace penlark::netclient

namespace penlark::provider {

// Who speaks: "system", "user", "assistant" or "tool".
using Role = std::string;

inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

// One tool call of an assistant message. JSON keys "id", "name", "arguments", always written.
struct ToolCall {
  std::string ID{};
  std::string Name{};
  std::string Arguments{};  // JSON text

  bool operator==(const ToolCall&) const = default;
};

// One conversation message; also the line format of session files. JSON keys: "role" (always),
// then "content", "reasoning_content", "reasoning_signature", "tool_calls", "tool_call_id" and
// "name", each left out when empty.
struct Message {
  provider::Role Role{};
  std::string Content{};             // the text; for a "tool" message, the tool's output
  std::string ReasoningContent{};    // reasoning text of an assistant message
  std::string ReasoningSignature{};  // signature attached to that reasoning (Anthropic-style services)
  std::vector<ToolCall> ToolCalls{};
  std::string ToolCallID{};  // "tool" message: the id of the call it answers
  std::string Name{};        // "tool" message: the tool's name

  bool operator==(const Message&) const = default;
};

base::json::Value ToJSON(const ToolCall& c);
base::json::Value ToJSON(const Message& m);
// Reads a message object. Absent or null keys stay empty; a key of the wrong type is an error.
base::Result<ToolCall> ToolCallFromJSON(const base::json::Value& v);
base::Result<Message> MessageFromJSON(const base::json::Value& v);

// A tool as offered to the model.
struct ToolSchema {
  std::string Name{};
  std::string Description{};
  std::string Parameters{};  // raw JSON text of a JSON schema

  bool operator==(const ToolSchema&) const = default;
};

// One model call.
struct Request {
  std::vector<Message> Messages{};  // conversation order, the system prompt first
  std::vector<ToolSchema> Tools{};
  double Temperature = 0;  // 0 means not set
  int64_t MaxTokens = 0;   // 0 or less means not set
};

enum ChunkType : int {
  ChunkText = 0,           // Text: a delta of visible answer text
  ChunkReasoning = 1,      // Text: a delta of reasoning text; or, with empty Text, Signature
  ChunkToolCallStart = 2,  // ToolCall with ID and Name only: a call has begun streaming
  ChunkToolCall = 3,       // ToolCall: one complete call with its Arguments
  ChunkUsage = 4,          // Usage: token counts and finish reason
  ChunkDone = 5,           // the response ended normally
  ChunkError = 6,          // Err: the response failed
};

// Token counts of one response.
struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheHitTokens = 0;   // prompt tokens served from the service's prompt cache
  int64_t CacheMissTokens = 0;  // prompt tokens not served from it
  int64_t ReasoningTokens = 0;  // completion tokens spent on reasoning
  std::string FinishReason{};   // "stop", "tool_calls", "length", or what the service sent

  bool operator==(const Usage&) const = default;

  // The prompt tokens not served from the cache: the miss count when there is one, else the
  // prompt tokens beyond the hit count (all of them when the reply split nothing).
  int64_t UncachedPromptTokens() const {
    return CacheMissTokens > 0 ? CacheMissTokens : std::max<int64_t>(PromptTokens - CacheHitTokens, 0);
  }
};

struct Chunk {
  ChunkType Type = ChunkText;
  std::string Text{};
  std::string Signature{};
  std::optional<provider::ToolCall> ToolCall{};
  std::optional<provider::Usage> Usage{};
  std::optional<base::Error> Err{};
};

// One response's chunks, and the reader task that produces them.
//
// A ChunkStream is a move-only handle that owns the task (a std::jthread) and a cancel Context
// derived from the caller's. The task and the consumer share only the unbuffered chunk queue:
// the task sends the chunks in order and the queue is closed after the last one. A consumer
// drains it with
//   while (auto c = stream.Receive(ctx)) { ... }
// and stops when Receive fails (base::ErrClosed once the response is over).
//
// Destroying the handle (or Close) cancels its Context, which breaks a blocked read and a
// blocked hand-off, and joins the task; so no reader outlives the code that opened the stream,
// and a consumer that stops early (cancelled, an error chunk) just drops the handle. The handle
// must never be destroyed on its own task (that would join the task from inside itself): the
// program stops with a message if it is.
class ChunkStream {
 public:
  // The work of a reader task: sends the chunks to out under ctx (the stream's own Context)
  // and returns. The queue is closed after it returns; a failed Send means the consumer is
  // gone or the stream was cancelled, and the producer should return. Whatever it blocks on
  // must wake when ctx ends (the HTTP clients close their response from ctx.OnDone), since the
  // handle's owner waits for it.
  using Producer = std::function<void(const base::Context& ctx, base::Channel<Chunk>& out)>;

  // An empty stream: Receive fails with base::ErrClosed at once.
  ChunkStream() = default;
  ChunkStream(ChunkStream&& o) noexcept;
  ChunkStream& operator=(ChunkStream&& o) noexcept;
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;
  ~ChunkStream();

  // Runs producer on a new task owned by the stream, under a Context derived from ctx.
  static ChunkStream Start(const base::Context& ctx, Producer producer);
  // A stream of chunks that are all at hand already (no task): they are queued, the queue is
  // closed, and Receive hands them out in order.
  static ChunkStream Buffered(std::vector<Chunk> chunks);
  // The same for a queue its caller has filled (buffered, so nothing waits on it); the queue is
  // closed here, so nothing can be added to it afterwards.
  static ChunkStream Buffered(std::shared_ptr<base::Channel<Chunk>> queue);

  // The next chunk. Fails with base::ErrClosed after the last one, or with ctx's error.
  base::Result<Chunk> Receive(const base::Context& ctx);

  // Cancels the reader (if it still runs) and waits for its task to end; the chunks not yet
  // received are dropped. Idempotent; the destructor does the same.
  void Close();

 private:
  std::shared_ptr<base::Channel<Chunk>> queue_;
  base::Context ctx_;        // the reader's Context, derived from the caller's
  base::CancelFunc cancel_;  // cancels ctx_
  std::jthread task_;        // the reader task; not joinable for a buffered stream
};

// What a provider is built from.
struct Config {
  std::string Name{};  // the configured provider name
  std::string BaseURL{};
  std::string Model{};
  std::string APIKey{};  // already read from the environment
  // Extra settings the clients read: "api_key_env" (string), "thinking" (string), "effort"
  // (string), "proxy_spec" (netclient::ProxySpec), "body_idle_timeout" and
  // "first_header_timeout" (base::Duration, see NewHTTPClient).
  std::map<std::string, std::any> Extra{};

  // The Extra value of key when it holds a T; a value of another type counts as absent.
  template <class T>
  const T* ExtraAs(const std::string& key) const {
    auto it = Extra.find(key);
    if (it == Extra.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }
  // The Extra value of key when it is a string, else "".
  std::string ExtraString(const std::string& key) const;
};

// How long a reply's body may send nothing before the stream fails: kBodyIdleTimeout, or the
// configuration's "body_idle_timeout" when it holds a positive duration. Reasoning streams keep
// sending, so only a service that has stopped meets it.
inline constexpr base::Duration kBodyIdleTimeout = std::chrono::minutes(10);
base::Duration BodyIdleTimeout(const Config& cfg);

// The limits every model client's connections share, besides the body's (above): connecting, the
// TLS handshake included; the keep-alive probe period; and the wait for a reply's status line
// and headers, which a service that accepts the connection and says nothing meets. The
// configuration's "first_header_timeout" (base::Duration), when positive, replaces the last.
inline constexpr base::Duration kConnectTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kKeepAlive = std::chrono::seconds(30);
inline constexpr base::Duration kTLSHandshakeTimeout = std::chrono::seconds(15);
inline constexpr base::Duration kFirstHeaderTimeout = std::chrono::minutes(2);

// The HTTP client of a model service: the configuration's "proxy_spec" and the limits above.
base::Result<std::shared_ptr<netclient::HTTPClient>> NewHTTPClient(const Config& cfg);

// A model service client.
class Provider {
 public:
  virtual ~Provider() = default;

  // The configured name (the client's default name when none was configured).
  virtual std::string Name() const = 0;

  // Streams one request. An error is returned only for failures before the response began
  // (encoding, a refusal after retries, authentication, cancellation during a retry wait).
  // Otherwise the stream delivers exactly one response: it ends with one ChunkDone (after an
  // optional ChunkUsage), or with one ChunkError, and is then closed. Stream may be called
  // again while an earlier stream of the same provider is still being read. Dropping the stream
  // before its end cancels the response and waits for the reader task.
  virtual base::Result<ChunkStream> Stream(const base::Context& ctx, const Request& req) = 0;
};

using Factory = std::function<base::Result<std::shared_ptr<Provider>>(const Config&)>;

// Adds a factory under kind. Called once per client at program start, before any other code
// reads the registry; a kind registered twice stops the program ("provider: duplicate kind ").
void Register(const std::string& kind, Factory factory);

// The registered kinds in ascending byte order.
std::vector<std::string> Kinds();

// Builds a provider of the given kind. Errors: an unknown kind, the factory's own error
// (unchanged), or a factory that returned no provider.
base::Result<std::shared_ptr<Provider>> New(const std::string& kind, const Config& cfg);

// A non-success HTTP reply. Carried as the payload of a base::Error: err.As<APIError>().
struct APIError {
  std::string Provider{};  // the provider's name
  int Status = 0;          // the HTTP status
  std::string Body{};      // the reply body, at most 4096 bytes, trimmed

  // "%s: status %d", or "%s: status %d: %s" with the body.
  std::string Error() const;
};

// An authentication failure (HTTP 401 or 403). Carried as the payload of a base::Error.
struct AuthError {
  std::string Provider{};
  std::string KeyEnv{};  // the name of the key variable
  int Status = 0;

  std::string Error() const;
};

// Largest body kept in an APIError.
inline constexpr size_t kMaxErrorBody = 4096;

// Errors carrying the payloads above (the body is cut to kMaxErrorBody bytes and trimmed).
base::Error MakeAPIError(std::string_view provider, int status, std::string_view body);
base::Error MakeAuthError(std::string_view provider, std::string_view key_env, int status);

// The error for an HTTP reply's status: none for 200, an AuthError for 401 and 403, else an
// APIError. Every status other than 200 is a failure, 2xx included.
std::optional<base::Error> ErrorForStatus(std::string_view provider, std::string_view key_env, int status,
                                          std::string_view body);

// Text of a synthesised result for a tool call that never got one.
inline constexpr std::string_view kInterruptedToolResult =
    "[no result: the previous turn was interrupted before this tool call completed]";

// Makes every assistant tool call answered by exactly one "tool" message directly after it, in
// call order, and drops "tool" messages that answer nothing. Returns a new list.
std::vector<Message> SanitizeToolPairing(const std::vector<Message>& messages);

// Limits of one model reply, so that a service streaming without end cannot grow the client
// without bound: the answer text, the reasoning (signatures included) and the tool-call
// arguments together, and the number of tool calls.
inline constexpr size_t kMaxReplyBytes = size_t{16} << 20;
inline constexpr size_t kMaxReplyToolCalls = 128;

// Wrapped by the error of a reply that passes one of the limits above.
extern const base::Error ErrReplyTooLarge;

// Counts one reply against the limits. Each count returns the stream's error once the reply
// passes its limit: "<provider>: read stream: reply larger than 16 MiB of answer text, reasoning
// and tool-call arguments" or "<provider>: read stream: reply with more than 128 tool calls".
class ReplyBudget {
 public:
  explicit ReplyBudget(std::string provider) : provider_(std::move(provider)) {}
  std::optional<base::Error> AddBytes(size_t n);
  std::optional<base::Error> AddCall();

 private:
  std::string provider_;
  size_t bytes_ = 0;
  size_t calls_ = 0;
};

// A raw JSON value (a tool's input or schema) escaped as base::json::Marshal escapes a request
// body: "<", ">" and "&" become \u003c, \u003e and \u0026, every other byte is kept. In valid
// JSON they can stand only inside strings, where the escape means the same, so the value spliced
// into an encoded body keeps its meaning.
std::string EscapeHTMLInRawJSON(std::string_view raw);

// Checks that a tool's parameters (or `fallback` when they are empty) are one JSON document, as
// both request builders splice them in raw. Returns the text to splice, or the error
// "<provider>: marshal request: tool <name>: parameters are not valid JSON".
base::Result<std::string> ToolParametersJSON(std::string_view provider, const ToolSchema& tool,
                                             std::string_view fallback);

}  // namespace penlark::provider
