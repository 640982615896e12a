// Pieces of the plugin module shared between its files and its tests.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugin/plugin.h"

namespace penlark::plugin::internal {

inline constexpr size_t kStderrTail = 16384;
inline constexpr size_t kMaxBody = 16u << 20;  // a line, a JSON body or an event stream

// Keeps the last `limit` bytes written (all of them when limit is 0).
class TailBuffer {
 public:
  explicit TailBuffer(size_t limit) : limit_(limit) {}
  void Write(std::string_view data);
  // The kept text, white space trimmed.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  size_t limit_;
  std::string buf_;
};

// Environment lists of "K=V" entries.
std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view key);
std::vector<std::string> SetEnvValue(const std::vector<std::string>& env, std::string_view key,
                                     std::string_view value);
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::map<std::string, std::string>& extra);
// The first list's entries, then the second's, empty entries and repeats dropped.
std::string MergePathLists(std::string_view first, std::string_view second);
// The first executable file named cmd in an absolute entry of the environment's PATH.
std::optional<std::string> LookPathInEnv(std::string_view cmd, const std::vector<std::string>& env);
// The value after the last line of output that begins with the marker.
std::string ParseShellPATH(std::string_view output);
// The login shell's PATH ("" when no shell or no marker); runs on every call.
std::string DefaultStdioShellPATH(const base::Context& ctx);
// Replaces the probe (tests); returns the previous one.
using ShellPATHFunc = std::function<std::string(const base::Context&)>;
ShellPATHFunc SetStdioShellPATHFunc(ShellPATHFunc fn);

// The limits of the connections a session makes beside its start: a server started on first use
// (its handshake and listing) and the listing of prompts and resources once the session runs. Five
// seconds each; a test on a machine of unknown speed sets its own. Returns the limits before.
struct SideLimits {
  base::Duration LazyStart;
  base::Duration Listing;
};
SideLimits SetSideLimits(SideLimits limits);

struct Resolved {
  std::string Path;
  std::vector<std::string> Env;
};
base::Result<Resolved> ResolveStdioExecutable(const base::Context& ctx, const Spec& spec,
                                              const std::vector<std::string>& env);

// A request's JSON text: jsonrpc, id (left out when 0), method, params (left out when absent).
std::string EncodeRequest(int64_t id, std::string_view method,
                          const std::optional<base::json::Value>& params);

// A decoded reply: nullopt when the text is not an object with a numeric id (or no id at all).
struct RPCResponse {
  int64_t ID = 0;
  std::string Result;              // raw
  std::optional<base::Error> Err;  // "rpc error %d: %s"
};
std::optional<RPCResponse> DecodeResponse(std::string_view text, bool need_id = true);

// What the stdio reader makes of one line of a server's output: the reply it carries, or nullopt
// for a blank line, a request or notification of the server's own (a non-empty "method") and
// anything that is not a reply.
std::optional<RPCResponse> ReplyOfLine(std::string_view line);

// The result for request id from an event stream read through `read`: the "data:" lines of each
// event joined with line feeds, the first event whose data is the reply to id deciding (an error
// reply as an error naming the server). Other events are passed over; a stream that ends without
// the reply, or longer than kMaxBody, is an error.
base::Result<std::string> ReadSSEReply(const std::function<base::Result<size_t>(char*, size_t)>& read,
                                       int64_t id, std::string_view server);

// Header names as sent: each dash-separated word capitalised ("mcp-session-id" → "Mcp-Session-Id").
std::string CanonicalHeaderKey(std::string_view name);

// The fingerprint's byte stream (tests compare it with the worked example).
std::string FingerprintStream(const Spec& spec);
// The 99th-percentile sample.
std::chrono::milliseconds P99(std::vector<int64_t> samples);

// A new list sorted stably by Name (byte order).
plugin::Tools SortToolsByName(plugin::Tools tools);

// What the lazy start needs of the host beyond its API.
struct HostAccess {
  // Add with the server's lifetime and the handshake's context apart.
  static base::Result<plugin::Tools> AddWith(Host& h, const base::Context& process_ctx,
                                             const base::Context& call_ctx, const Spec& spec) {
    return h.add(process_ctx, call_ctx, spec);
  }
  static bool Spawn(Host& h, std::function<void()> fn) { return h.spawn(std::move(fn)); }
};

// The session tool standing for one server tool.
class RemoteTool : public tool::Tool {
 public:
  RemoteTool(std::shared_ptr<Client> c, std::string name, std::string raw, std::string desc,
             std::string schema, bool read_only)
      : client_(std::move(c)),
        name_(std::move(name)),
        raw_(std::move(raw)),
        desc_(std::move(desc)),
        schema_(std::move(schema)),
        read_only_(read_only) {}

  std::string Description() const override { return desc_; }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return read_only_; }
  std::string Schema() const override;
  tool::ExecResult Execute(const base::Context& ctx, std::string_view args) override;

  const std::string& RawName() const { return raw_; }
  // The canonicalised input schema as listed; empty when the server gave none.
  const std::string& StoredSchema() const { return schema_; }

 private:
  std::shared_ptr<Client> client_;
  std::string name_, raw_, desc_, schema_;
  bool read_only_;
};

}  // namespace penlark::plugin::internal
