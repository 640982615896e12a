// Sub-agents: the task tool, through which the model hands a self-contained piece of work to a
// second agent with its own short session and a filtered copy of the session's tools, in the
// foreground or as a background job; and the pieces every sub-agent runner shares (the list of
// tools a sub-agent never gets, the registry filter, the run itself and the sink that shows the
// sub-agent's tool calls under the parent's call).
//
// A sub-agent is checked like its parent: its calls go through the calling agent's current
// gate, the tool-call view of its hooks and its pre-edit (checkpoint) callback, which the call
// context carries (CallInfo) and RunSubAgent prefers to whatever the runner was given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/interfaces.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace penlark::agent {

// The system prompt the session set-up gives the task tool.
inline constexpr std::string_view kSubagentSystemPrompt =
    "You are a sub-agent invoked by a parent coding agent to carry out one focused task.\n"
    "Use the provided tools to investigate or act. Return a single final answer that is concise\n"
    "and self-contained — the parent will see only that answer, not your tool calls or reasoning.\n"
    "If you need to ask for clarification, fail with a precise question instead of guessing.";

// The tools a sub-agent never receives, so delegation stays one level deep (a fresh copy).
std::vector<std::string> SubagentMetaTools();

// A new registry with the parent's tools named in `wanted` (every parent tool, in the parent's
// order, when it is empty), minus the excluded names; names the parent lacks are skipped. The
// tools are the parent's own values.
std::shared_ptr<tool::Registry> FilterRegistry(const tool::Registry& parent,
                                               const std::vector<std::string>& wanted,
                                               const std::vector<std::string>& excluded);

// Runs `task` as one user turn of a new agent with its own session and returns the latest
// assistant text that is not blank, unchanged; "sub-agent: <cause>" when the turn fails. When
// ctx carries a call context, its gate, hooks view and pre-edit callback replace opts.Gate,
// opts.Hooks and the (absent) pre-edit callback. The session is never saved.
base::Result<std::string> RunSubAgent(const base::Context& ctx, std::shared_ptr<provider::Provider> prov,
                                      std::shared_ptr<tool::Registry> reg, const std::string& system_prompt,
                                      const std::string& task, std::shared_ptr<event::Sink> sink,
                                      Options opts);

// The sink through which a sub-agent's events reach the parent: only tool_dispatch and
// tool_result pass, with ParentID set to the calling tool call's id and ID to that id, "/" and
// the sub-agent's own call id. Without a call-context sink in ctx, fallback itself.
std::shared_ptr<event::Sink> NestedSink(const base::Context& ctx, std::shared_ptr<event::Sink> fallback);

class TaskTool : public tool::Tool {
 public:
  std::string Description() const override;
  tool::ExecResult Execute(const base::Context& ctx, std::string_view args) override;
  std::string Name() const override { return "task"; }
  // Not read-only: plan mode keeps it from running and the permission policy decides it.
  bool ReadOnly() const override { return false; }
  std::string Schema() const override;

 private:
  friend std::shared_ptr<TaskTool> NewTaskTool(std::shared_ptr<provider::Provider> prov,
                                               std::shared_ptr<const provider::Pricing> pricing,
                                               std::shared_ptr<tool::Registry> parent_reg, int64_t max_steps,
                                               int64_t context_window, double soft_compact_ratio,
                                               double compact_ratio, double compact_force_ratio,
                                               double temperature, std::string archive_dir,
                                               std::string system_prompt, std::shared_ptr<agent::Gate> gate);
  TaskTool() = default;

  std::shared_ptr<provider::Provider> prov_;
  std::shared_ptr<const provider::Pricing> pricing_;
  // The session's registry, filtered at each call; held weakly, since the registry holds this tool.
  std::weak_ptr<tool::Registry> parent_reg_;
  int64_t max_steps_ = 0;
  int64_t context_window_ = 0;
  double soft_compact_ratio_ = 0;
  double compact_ratio_ = 0;
  double compact_force_ratio_ = 0;
  double temperature_ = 0;
  std::string archive_dir_;
  std::string sys_prompt_;
  std::shared_ptr<agent::Gate> gate_;
};

std::shared_ptr<TaskTool> NewTaskTool(std::shared_ptr<provider::Provider> prov,
                                      std::shared_ptr<const provider::Pricing> pricing,
                                      std::shared_ptr<tool::Registry> parent_reg, int64_t max_steps,
                                      int64_t context_window, double soft_compact_ratio, double compact_ratio,
                                      double compact_force_ratio, double temperature, std::string archive_dir,
                                      std::string system_prompt, std::shared_ptr<agent::Gate> gate);

}  // namespace penlark::agent
