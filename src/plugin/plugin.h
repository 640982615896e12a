// Tool servers of a session (Model Context Protocol): the connection to one server over a child
// process's standard streams or over HTTP, the tools, prompts and resources it offers, the host
// that starts every server of a session in parallel, and the schema cache, start-up statistics
// and lazy start that keep slow servers out of the session's way.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "event/event.h"
#include "tool/tool.h"

namespace penlark::plugin {

// One server to start. Each connection keeps its own copy.
struct Spec {
  std::string Name{};
  std::string Type{};  // "" or "stdio", "http" (also "streamable-http", "streamable_http")
  std::string Command{};
  std::vector<std::string> Args{};
  std::map<std::string, std::string> Env{};
  std::string URL{};
  std::map<std::string, std::string> Headers{};
  std::string Dir{};
  // Receives the server's standard error as it arrives (from the server's stderr task).
  std::function<void(std::string_view)> Stderr{};
  std::set<std::string> ReadOnlyToolNames{};
};

// The start settings of a configured server, its values expanded (ExpandedPlugin).
Spec SpecFromEntry(const config::PluginEntry& entry);

// The transport a server's type selects, as shown: trimmed, lower-cased, "stdio" when empty.
std::string TransportName(const Spec& spec);

// ---- transports ---------------------------------------------------------------------------------

// Carries JSON-RPC requests and notifications to one server. At most one request per server is
// in flight; calls from several tasks wait for each other.
class Transport {
 public:
  virtual ~Transport() = default;
  // The raw "result" member of the reply (possibly empty).
  virtual base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                         const std::optional<base::json::Value>& params) = 0;
  // Ends the server process or releases the connection.
  virtual void Close() = 0;
  virtual base::Status Notify(const base::Context& ctx, std::string_view method,
                              const std::optional<base::json::Value>& params) = 0;
};

// A started stdio server; ctx is the process's lifetime (its end kills the server).
base::Result<std::unique_ptr<Transport>> NewStdioTransport(const base::Context& ctx, const Spec& spec);
base::Result<std::unique_ptr<Transport>> NewHTTPTransport(const Spec& spec);

// ---- client -----------------------------------------------------------------------------------

class Client;
class Host;
struct StartPolicy;
struct StartResult;

struct ToolInfo {
  std::string Name{};  // the server's own tool name
  std::string Description{};
};

struct PromptArg {
  std::string Name{};
  std::string Description{};
  bool Required = false;
};

struct Prompt {
  std::string Name{};    // "mcp__" + normalised server + "__" + normalised prompt
  std::string Server{};  // the configured server name
  std::string Raw{};     // the prompt's name on the server
  std::string Description{};
  std::vector<PromptArg> Args{};
  // Fetches the prompt through the owning client.
  base::Result<std::string> Get(const base::Context& ctx, const std::map<std::string, std::string>& args) const;

  std::shared_ptr<Client> Owner{};
};

struct Resource {
  std::string Server{};
  std::string URI{};
  std::string Name{};
  std::string Description{};
  std::string MimeType{};
};

// The live connection to one server, after a successful handshake.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Creates the transport under process_ctx and runs the handshake under call_ctx; a failed
  // handshake closes the transport.
  static base::Result<std::shared_ptr<Client>> Start(const base::Context& process_ctx, const base::Context& call_ctx,
                                                     const Spec& spec);
  ~Client();

  const std::string& Name() const { return spec_.Name; }
  const Spec& GetSpec() const { return spec_; }
  const std::string& TransportKind() const { return transport_; }
  bool HasPrompts() const { return has_prompts_; }
  bool HasResources() const { return has_resources_; }
  // The server's tools as it names them, sorted by name (set by ListTools).
  std::vector<ToolInfo> Tools() const;

  // The session tools, sorted by session name.
  base::Result<std::vector<std::shared_ptr<tool::Tool>>> ListTools(const base::Context& ctx);
  base::Result<std::vector<Prompt>> ListPrompts(const base::Context& ctx);
  base::Result<std::string> GetPrompt(const base::Context& ctx, std::string_view name,
                                      const std::map<std::string, std::string>& args);
  base::Result<std::vector<Resource>> ListResources(const base::Context& ctx);
  base::Result<std::string> ReadResource(const base::Context& ctx, std::string_view uri);

  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 const std::optional<base::json::Value>& params);
  base::Status Notify(const base::Context& ctx, std::string_view method,
                      const std::optional<base::json::Value>& params);
  void Close();

 private:
  friend class Host;
  friend base::Result<StartResult> Start(const base::Context&, const std::vector<Spec>&, const StartPolicy&);
  Client() = default;
  base::Status initialize(const base::Context& ctx);

  std::unique_ptr<Transport> t_;
  Spec spec_;
  bool has_prompts_ = false;
  bool has_resources_ = false;
  std::string transport_;
  mutable std::mutex tools_mu_;
  std::vector<ToolInfo> tools_;
  // Written and read under the host's lock.
  int tool_count_ = 0;
};

// ---- names --------------------------------------------------------------------------------------

// Runs of characters outside [A-Za-z0-9_-] become "_", outer "_" go, "" becomes "unnamed"; a
// changed name gets "_" and six hex digits of its FNV-1a hash.
std::string NormalizeName(std::string_view name);
// "mcp__" + normalised server + "__" + normalised tool.
std::string ToolName(std::string_view server, std::string_view tool_name);
// "mcp__" + normalised server + "__".
std::string ToolPrefix(std::string_view server);
// The error's text on one line (runs of white space become one space), cut at 500 bytes + "...".
std::string SummarizeFailureError(std::string_view text);

// ---- schema cache and start-up statistics --------------------------------------------------------

struct CachedTool {
  std::string Name{};
  std::string Description{};
  std::string Schema{};  // raw JSON; "null" when the server gave none
  bool ReadOnly = false;
};

struct CachedSchema {
  int Version = 1;
  std::string SpecHash{};
  bool Prompts = false;
  bool Resources = false;
  std::vector<CachedTool> Tools{};
  std::optional<base::timefmt::Time> LastValidated{};
};

// SHA-256 (hex) of a server's type, command, url, dir, args, env and headers.
std::string SpecFingerprint(const Spec& spec);
std::optional<CachedSchema> LoadCachedSchema(std::string_view name, std::string_view fingerprint);
base::Status SaveCachedSchema(std::string_view name, CachedSchema record);
base::Status RecordStartup(std::string_view name, std::chrono::milliseconds elapsed);

struct Recommendation {
  bool Demote = false;
  std::chrono::milliseconds P99{0};
  std::string Notice{};
};
// Whether the last `streak` (0: 3) start-ups of the server all took at least budget.
Recommendation Recommend(std::string_view name, std::chrono::milliseconds budget, int streak);

// The file names of a server's cache and statistics are derived from this slug.
std::string Slug(std::string_view name);

// ---- host ---------------------------------------------------------------------------------------

struct StartPolicy {
  std::chrono::milliseconds PerPluginTimeout{0};  // handshake and listing together; 0: none
  int Concurrency = 0;                            // starts at once; 0 or > specs: all
  bool AbortOnError = false;
};

struct Failure {
  std::string Name{};
  std::string Transport{};
  std::string Error{};
};

struct ServerStatus {
  std::string Name{};
  std::string Transport{};
  int Tools = 0;
  int Prompts = 0;
  int Resources = 0;
  std::vector<ToolInfo> ToolList{};
};

class Host;
namespace internal {
struct HostAccess;
}
using Tools = std::vector<std::shared_ptr<tool::Tool>>;

struct StartResult {
  std::shared_ptr<plugin::Host> Server{};  // the host
  plugin::Tools Tools{};
};

// Starts every server in parallel (at most policy.Concurrency past their start slot at once);
// servers that fail are recorded, unless AbortOnError, where the first failure in spec order
// closes everything and is returned. ctx is the servers' lifetime.
base::Result<StartResult> Start(const base::Context& ctx, const std::vector<Spec>& specs, const StartPolicy& policy);

// The tool servers of one session.
class Host : public std::enable_shared_from_this<Host> {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Lists prompts and resources of every server over short-lived second connections and emits
  // an mcp_ready event for each; returns at once.
  void StartPhaseB(const base::Context& ctx, std::shared_ptr<event::Sink> sink);
  // Connects one server at run time ("server %q is already connected" when its name is taken);
  // its prompts and resources are then listed in the background, until Close.
  base::Result<plugin::Tools> Add(const base::Context& ctx, const Spec& spec);
  // Disconnects a server: its tool-name prefix, or nullopt when no server has that name.
  std::optional<std::string> Remove(std::string_view name);
  // Closes every server and joins every task the host started. Idempotent.
  void Close();

  std::vector<Prompt> Prompts() const;
  std::vector<Resource> Resources() const;
  std::vector<std::string> ServerNames() const;
  std::vector<ServerStatus> Servers() const;
  std::vector<Failure> Failures() const;
  void RecordFailure(const Spec& spec, const base::Error& err);
  void ClearFailure(std::string_view name);
  base::Result<std::string> ReadResource(const base::Context& ctx, std::string_view server, std::string_view uri);

  // The host's own context: ended by Close, so starts waiting on it return.
  const base::Context& Ctx() const { return ctx_; }

 private:
  friend base::Result<StartResult> Start(const base::Context&, const std::vector<Spec>&, const StartPolicy&);
  friend struct internal::HostAccess;
  bool has(std::string_view name) const;
  // Runs fn on a task that Close joins; false (fn not run) once the host is closed.
  bool spawn(std::function<void()> fn);
  base::Result<plugin::Tools> add(const base::Context& process_ctx, const base::Context& call_ctx, const Spec& spec);
  void fetchPrompts(const base::Context& ctx, std::shared_ptr<Client> c, std::shared_ptr<event::Sink> sink);
  void fetchResources(const base::Context& ctx, std::shared_ptr<Client> c, std::shared_ptr<event::Sink> sink);

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::vector<Prompt> prompts_;
  std::vector<Resource> resources_;
  std::vector<Failure> failures_;
  std::set<std::string> adding_;  // names whose Add is connecting

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;  // background writes and phase-B tasks, joined by Close
  bool closed_ = false;
};

// ---- lazy start ---------------------------------------------------------------------------------

// The lazy tools of one server: one per cached tool, or a placeholder "<prefix>connect" without
// a cache. The first call starts the server through host->Add and swaps its real tools into reg;
// with eager set the start begins at once. ctx is the server's lifetime.
plugin::Tools LazyToolset(const std::optional<CachedSchema>& cached, const Spec& spec, std::shared_ptr<Host> host,
                          std::shared_ptr<tool::Registry> reg, const base::Context& ctx, bool eager);

}  // namespace penlark::plugin
