// Everything the model can call is a tool: the Tool contract, the optional preview contract of
// tools that change files, the per-session Registry, the process-wide catalogue of built-in
// tools, MCP tool names and the progress callback a running tool finds in its context.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "diff/diff.h"
#include "provider/provider.h"

namespace penlark::tool {

// What one call returns. A set Err marks the call as failed; Output still reaches the model,
// after the error text.
struct ExecResult {
  std::string Output{};
  std::optional<base::Error> Err{};
};

class Tool {
 public:
  virtual ~Tool() = default;

  // The description sent to the model.
  virtual std::string Description() const = 0;
  // Runs one call with its arguments as raw JSON text.
  virtual ExecResult Execute(const base::Context& ctx, std::string_view args) = 0;
  // The name the model calls the tool by; the registry key.
  virtual std::string Name() const = 0;
  // True when the tool never modifies files or state.
  virtual bool ReadOnly() const = 0;
  // The JSON schema of the arguments (raw JSON text).
  virtual std::string Schema() const = 0;
};

// Implemented by writer tools: the change a call would make, computed without writing.
class Previewer {
 public:
  virtual ~Previewer() = default;
  virtual base::Result<diff::Change> Preview(std::string_view args) = 0;
};

// What a read tool reads: the argument that names it and how the tool turns that argument into
// the path it opens. The gate judges a read outside the workspace by this declaration, so every
// tool that reads a path the model names implements PathReader.
struct ReadPath {
  enum class Form {
    Path,         // resolved against the working directory as written
    GlobPattern,  // a pattern, read from the folder before its first wildcard
    CleanedPath,  // as Path, but an absolute path is first cleaned by its text
  };
  // The argument naming what is read.
  std::string_view Arg{};
  // What is read when the argument is absent or empty; empty when the tool then refuses the call.
  std::string_view Default{};
  Form How = Form::Path;
};

class PathReader {
 public:
  virtual ~PathReader() = default;
  virtual ReadPath ReadsFrom() const = 0;
};

// t's declaration when t is a read-only PathReader; otherwise nullopt.
std::optional<ReadPath> ReadPathOf(const Tool& t);

// The change a call of t with args would make, when t is present, not read-only, a Previewer
// whose Preview succeeds, and the change is not binary; otherwise nullopt.
std::optional<diff::Change> PreviewChange(const std::shared_ptr<Tool>& t, std::string_view args);

// A per-session set of tools. Every operation is safe for concurrent use. Add and Schemas call
// the tools' Name, Schema and Description under the lock: those must not call back into the
// registry.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds t (not null) under its Name. A name already present keeps its position and its tool
  // is replaced. The canonical form of the tool's schema is computed when Schemas first needs
  // it, once per tool: a start that registers every tool does not pay for it.
  void Add(std::shared_ptr<Tool> t);
  // The tool of that name, or null.
  std::shared_ptr<Tool> Get(std::string_view name) const;
  size_t Len() const;
  // The names in the order they were first added.
  std::vector<std::string> Names() const;
  // Removes every tool whose name begins with prefix (every tool for an empty prefix), keeping
  // the order of the rest; returns how many were removed.
  size_t RemovePrefix(std::string_view prefix);
  // The tools as offered to the model, ordered by name, with canonical parameters: the same set
  // of tools always yields byte-identical schemas, whatever the order of registration.
  std::vector<provider::ToolSchema> Schemas() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Tool>> tools_;
  std::vector<std::string> order_;
  // Canonical schemas by tool name, filled by Schemas.
  mutable std::unordered_map<std::string, std::string> canon_;
};

// ---- built-in catalogue ----------------------------------------------------------------------
// Filled at program start by the built-in tool modules, read without a lock afterwards.

// Adds t under its Name; a name registered twice stops the program ("tool: duplicate built-in ").
void RegisterBuiltin(std::shared_ptr<Tool> t);
// Every catalogue entry, ordered by name.
std::vector<std::shared_ptr<Tool>> Builtins();
// The catalogue entry of that name, or null.
std::shared_ptr<Tool> LookupBuiltin(std::string_view name);

// ---- MCP tool names --------------------------------------------------------------------------

inline constexpr std::string_view kMCPPrefix = "mcp__";

struct MCPName {
  std::string Server{};
  std::string Tool{};
};

// Splits "mcp__<server>__<tool>" at the first "__" after the prefix; both parts must be
// non-empty.
std::optional<MCPName> SplitMCPName(std::string_view name);

// ---- the gate's grant ------------------------------------------------------------------------

// Why the permission gate let a call run. Approved: an allow rule matched, the user said yes, or
// the mode lets calls pass without asking (also when no gate is consulted). ReadOnly: no rule
// matched and no one was asked, because the call only reads; the bash tool runs such a line in
// its strict sandbox, so that a wrong read-only verdict can do no harm.
enum class Grant { Approved = 0, ReadOnly = 1 };

// A context carrying the grant of the call run under it.
base::Context WithGrant(const base::Context& ctx, Grant grant);
// The grant of ctx; Approved when none is stored.
Grant GrantFrom(const base::Context& ctx);

// ---- progress --------------------------------------------------------------------------------

// Called by a running tool to report progress (bash streams its output through it).
using ProgressFunc = std::function<void(const std::string&)>;

// A context carrying fn for the tools run under it.
base::Context WithProgress(const base::Context& ctx, ProgressFunc fn);
// The progress callback of ctx, when one is stored and it is not null.
std::optional<ProgressFunc> ProgressFrom(const base::Context& ctx);

// ---- notices ---------------------------------------------------------------------------------

// Called by a running tool to warn the user of something its call found beside its work (a copy
// of a file's old text that an interrupted write left); the model reads it in the tool's result.
// Returns whether the text was told now: false when the session has already been told it, so
// that neither the user nor the model reads it again.
using NoticeFunc = std::function<bool(const std::string&)>;

// A context carrying fn for the tools run under it.
base::Context WithNotice(const base::Context& ctx, NoticeFunc fn);
// The notice callback of ctx, when one is stored and it is not null.
std::optional<NoticeFunc> NoticeFrom(const base::Context& ctx);

}  // namespace penlark::tool
