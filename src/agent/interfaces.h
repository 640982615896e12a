// The interfaces through which the agent reaches its collaborators: the turn runner that the
// session controller drives, the permission check of tool calls, the hook runner, the question
// asker and the Markdown renderer of the text sink. Their real implementations live in other
// modules; an absent one (a null pointer) means "not configured" wherever the agent takes it.
// Also here: the call-context value that every tool finds in its context, and the view of an
// agent's hooks that the sub-agents of its calls go through.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "diff/diff.h"
#include "event/event.h"

namespace penlark::agent {

// Runs one user turn. Implemented by Agent and by the planner coordinator.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Status Run(const base::Context& ctx, const std::string& text) = 0;
};

// What a permission check decided. A set Err counts as a refusal whatever Allowed says.
struct GateResult {
  bool Allowed = false;
  std::string Reason{};
  std::optional<base::Error> Err{};
  // Allowed only because the call reads: no rule matched and no one was asked. The call then
  // runs with tool::Grant::ReadOnly in its context.
  bool ReadOnlyAllowance = false;
  // What the user is shown of a refusal, when more than that the policy blocked it; empty
  // otherwise.
  std::string UserText{};
};

// The permission check of tool calls. Asking the user, when the policy says so, happens inside
// Check, which may therefore block until the user answers or ctx ends. Called concurrently for
// the calls of a parallel batch.
class Gate {
 public:
  virtual ~Gate() = default;
  virtual GateResult Check(const base::Context& ctx, std::string_view tool, std::string_view args,
                           bool read_only) = 0;
};

// What a PreToolUse hook decided.
struct HookDecision {
  bool Block = false;
  std::string Reason{};
};

// The user-configured hooks around model calls, tool calls and compaction. Every operation may
// be called concurrently for the calls of a parallel batch.
class ToolHooks {
 public:
  virtual ~ToolHooks() = default;
  // A PostLLMCall hook is configured; while true, reasoning is not streamed as it arrives.
  virtual bool HasPostLLMCall() = 0;
  // The reasoning text to keep for one reply (the given text when no hook replaces it).
  virtual std::string PostLLMCall(const base::Context& ctx, std::string_view reasoning, int round) = 0;
  // After every executed call, with the tool's raw output.
  virtual void PostToolUse(const base::Context& ctx, std::string_view tool, std::string_view args,
                           std::string_view output) = 0;
  // Extra focus for a compaction summary ("auto" or "manual" trigger); empty for none.
  virtual std::string PreCompact(const base::Context& ctx, std::string_view trigger) = 0;
  // May block a call before it runs.
  virtual HookDecision PreToolUse(const base::Context& ctx, std::string_view tool, std::string_view args) = 0;
  // After a foreground sub-agent call succeeded, with its final answer.
  virtual void SubagentStop(const base::Context& ctx, std::string_view answer) = 0;
};

// The tool-call hooks of an agent and nothing else: PreToolUse and PostToolUse reach the wrapped
// hooks; the others do nothing (no PostLLMCall, no compaction focus, no SubagentStop). A
// sub-agent started by one of the agent's calls runs its own calls through this view, so the
// user's hooks see and may block them as they do the parent's.
class ToolUseHooks final : public ToolHooks {
 public:
  explicit ToolUseHooks(std::shared_ptr<ToolHooks> inner) : inner_(std::move(inner)) {}
  bool HasPostLLMCall() override { return false; }
  std::string PostLLMCall(const base::Context&, std::string_view reasoning, int) override {
    return std::string(reasoning);
  }
  void PostToolUse(const base::Context& ctx, std::string_view tool, std::string_view args,
                   std::string_view output) override {
    inner_->PostToolUse(ctx, tool, args, output);
  }
  std::string PreCompact(const base::Context&, std::string_view) override { return {}; }
  HookDecision PreToolUse(const base::Context& ctx, std::string_view tool, std::string_view args) override {
    return inner_->PreToolUse(ctx, tool, args);
  }
  void SubagentStop(const base::Context&, std::string_view) override {}

 private:
  std::shared_ptr<ToolHooks> inner_;
};

// Puts questions to the user and waits for the answers (or the end of ctx).
class Asker {
 public:
  virtual ~Asker() = default;
  virtual base::Result<std::vector<event::AskAnswer>> Ask(
      const base::Context& ctx, const std::vector<event::AskQuestion>& questions) = 0;
};

// Turns Markdown into terminal text. Never fails.
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual std::string Render(std::string_view markdown) = 0;
};

// A renderer that keeps the Markdown as it is, for use until the terminal Markdown renderer is
// wired in: white-space-only input gives "", anything else loses its trailing line feeds and
// gets exactly one.
class PlainRenderer : public Renderer {
 public:
  std::string Render(std::string_view markdown) override;
};

// What a running tool finds about the call it serves.
struct CallInfo {
  // The id of the current tool call; a sub-agent started by the call uses it as the parent of
  // its own calls.
  std::string ParentID{};
  std::shared_ptr<event::Sink> Sink{};    // the agent's event sink
  std::shared_ptr<agent::Asker> Asker{};  // may be null
  // What a sub-agent started by this call is checked by, as the calling agent's own calls are:
  // its current gate, its pre-edit (checkpoint) callback and the tool-call view of its hooks.
  // Each may be absent.
  std::shared_ptr<agent::Gate> Gate{};
  std::function<void(const diff::Change&)> PreEdit{};
  std::shared_ptr<ToolHooks> Hooks{};
};

// A context carrying info for the tool call run under it. The agent stores it before each call;
// tests of tools store their own.
base::Context WithCallContext(const base::Context& ctx, CallInfo info);

// The call information of ctx, when the agent stored one.
std::optional<CallInfo> CallContext(const base::Context& ctx);

}  // namespace penlark::agent
