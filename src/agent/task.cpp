/*
 * Implements the task tool and the helpers every sub-agent runner shares. Execute decodes the
 * model's JSON arguments and works out a step limit. It filters the parent registry so no
 * meta-tool gets through, and builds Options from the settings stored at construction plus a
 * nested sink. It then either calls RunSubAgent inline or hands the same call to the job manager
 * found in the context. RunSubAgent lets the call context's gate, hooks and pre-edit callback
 * override what the runner passed, runs one turn in a fresh session and scans that session
 * backwards for the answer. NestedSink wraps the parent's sink in NestedFilter, which forwards
 * only tool events, re-keyed under the parent's call id.
 */
#include "agent/task.h"

#include <algorithm>
#include <set>
#include <utility>

#include "agent/session.h"
#include "tool/args.h"
#include "base/format.h"
#include "base/strings.h"
#include "jobs/jobs.h"

namespace penlark::agent {

namespace {

// Passes a sub-agent's tool calls on to the parent's sink, under the parent call's id.
class NestedFilter : public event::Sink {
 public:
  NestedFilter(std::shared_ptr<event::Sink> inner, std::string parent_id)
      : inner_(std::move(inner)), parent_id_(std::move(parent_id)) {}

  // Every other kind (text, usage, notices, progress) is dropped, so the parent shows none of the
  // sub-agent's prose. For parent id "t1" and sub-agent call "s1" the copy carries ID "t1/s1" and
  // ParentID "t1", which keeps nested ids apart from the parent's own calls.
  void Emit(const event::Event& e) override {
    if (e.Kind != event::Kind::ToolDispatch && e.Kind != event::Kind::ToolResult) return;
    event::Event nested = e;
    nested.Tool.ParentID = parent_id_;
    nested.Tool.ID = parent_id_ + "/" + e.Tool.ID;
    inner_->Emit(nested);
  }

 private:
  std::shared_ptr<event::Sink> inner_;
  std::string parent_id_;
};

// Every early error return in Execute goes through here, so failed calls always carry an empty
// Output.
tool::ExecResult fail(base::Error err) { return tool::ExecResult{.Output = "", .Err = std::move(err)}; }

// Absent JSON fields keep these defaults: zero MaxSteps means the limit is derived from the
// parent's cap, and empty Tools means every parent tool.
struct TaskArgs {
  std::string Prompt;
  std::string Description;
  std::vector<std::string> Tools;
  int64_t MaxSteps = 0;
  bool Background = false;
};

// A field of the wrong JSON type fails the whole decode: a number for prompt, a string for tools,
// or 2.5 for max_steps. An absent field is not an error here, which is why the required prompt is
// checked later in Execute.
base::Result<TaskArgs> decode(std::string_view text) {
  PL_ASSIGN_OR_RETURN(auto obj, tool::args::Object(text));
  TaskArgs a;
  PL_RETURN_IF_ERROR(tool::args::String(obj, "prompt", a.Prompt));
  PL_RETURN_IF_ERROR(tool::args::String(obj, "description", a.Description));
  PL_RETURN_IF_ERROR(tool::args::StringList(obj, "tools", a.Tools));
  PL_RETURN_IF_ERROR(tool::args::Int(obj, "max_steps", a.MaxSteps));
  PL_RETURN_IF_ERROR(tool::args::Bool(obj, "run_in_background", a.Background));
  return a;
}

}  // namespace

// The list includes "task" itself, which keeps a sub-agent from spawning sub-agents of its own.
std::vector<std::string> SubagentMetaTools() {
  return {"task", "run_skill", "install_skill", "explore", "research", "review", "security_review"};
}

std::shared_ptr<tool::Registry> FilterRegistry(const tool::Registry& parent,
                                               const std::vector<std::string>& wanted,
                                               const std::vector<std::string>& excluded) {
  std::set<std::string, std::less<>> skip(excluded.begin(), excluded.end());
  auto reg = std::make_shared<tool::Registry>();
  // An empty whitelist falls back to every parent name in the parent's order; otherwise the
  // caller's order is kept. Exclusion wins over the whitelist, so naming "task" does not bring it
  // back.
  for (const auto& name : wanted.empty() ? parent.Names() : wanted) {
    if (skip.contains(name)) continue;
    // Names the parent has no tool for, such as "nope" in the tests, are dropped without an error.
    if (auto t = parent.Get(name)) reg->Add(std::move(t));
  }
  return reg;
}

base::Result<std::string> RunSubAgent(const base::Context& ctx, std::shared_ptr<provider::Provider> prov,
                                      std::shared_ptr<tool::Registry> reg, const std::string& system_prompt,
                                      const std::string& task, std::shared_ptr<event::Sink> sink,
                                      Options opts) {
  // The calling agent's checks come first, so no runner can hand a sub-agent a weaker gate than
  // the parent's (one without an approver would pass "ask" rules silently).
  std::function<void(const diff::Change&)> pre_edit;
  // With no call context, as in a direct call outside an agent loop, the runner's own gate and
  // hooks stay and no pre-edit callback is installed.
  if (auto info = CallContext(ctx)) {
    if (info->Gate) opts.Gate = info->Gate;
    if (info->Hooks) opts.Hooks = info->Hooks;
    pre_edit = info->PreEdit;
  }
  // The session starts with only the system prompt, so the sub-agent never sees the parent's
  // conversation.
  auto sess = NewSession(system_prompt);
  auto a = New(std::move(prov), std::move(reg), sess, std::move(sink), std::move(opts));
  // When set, the parent's callback runs before each of the sub-agent's edits, so its writes are
  // snapshotted with the parent's turn.
  if (pre_edit) a->SetPreEditHook(std::move(pre_edit));
  // Step-limit and provider failures both come back wrapped, e.g. "sub-agent: status 500".
  if (auto st = a->Run(ctx, task); !st) return base::Fail(base::Errorf("sub-agent: %w", st.error()));

  auto msgs = sess->Snapshot();
  // Scanning from the end picks the latest assistant text that is not blank. A closing reply of "
  // \n " is skipped in favour of "Ada, from chapter 1." written before a tool call. The chosen
  // content is returned untrimmed.
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->Role == provider::kRoleAssistant && !base::strings::TrimSpace(it->Content).empty()) {
      return it->Content;
    }
  }
  // Reached when no assistant message has non-blank text, e.g. a single reply of spaces.
  return base::Fail("sub-agent finished without producing a final answer");
}

std::shared_ptr<event::Sink> NestedSink(const base::Context& ctx, std::shared_ptr<event::Sink> fallback) {
  auto info = CallContext(ctx);
  // A context without a call, or with a call that has no sink, means there is no parent call to
  // nest under, so events go to the fallback unchanged.
  if (!info || !info->Sink) return fallback;
  return std::make_shared<NestedFilter>(info->Sink, info->ParentID);
}

std::shared_ptr<TaskTool> NewTaskTool(std::shared_ptr<provider::Provider> prov,
                                      std::shared_ptr<const provider::Pricing> pricing,
                                      std::shared_ptr<tool::Registry> parent_reg, int64_t max_steps,
                                      int64_t context_window, double soft_compact_ratio, double compact_ratio,
                                      double compact_force_ratio, double temperature, std::string archive_dir,
                                      std::string system_prompt, std::shared_ptr<agent::Gate> gate) {
  // A plain new, because the constructor is private; make_shared could not reach it, while this
  // friend can.
  std::shared_ptr<TaskTool> t(new TaskTool());
  t->prov_ = std::move(prov);
  t->pricing_ = std::move(pricing);
  // Held weakly (see the field), so the registry that will hold this tool does not end up owning
  // itself through it.
  t->parent_reg_ = parent_reg;
  t->max_steps_ = max_steps;
  t->context_window_ = context_window;
  t->soft_compact_ratio_ = soft_compact_ratio;
  t->compact_ratio_ = compact_ratio;
  t->compact_force_ratio_ = compact_force_ratio;
  t->temperature_ = temperature;
  t->archive_dir_ = std::move(archive_dir);
  t->sys_prompt_ = std::move(system_prompt);
  t->gate_ = std::move(gate);
  return t;
}

std::string TaskTool::Description() const {
  return "Spawn a sub-agent for a focused sub-task. "
         "The sub-agent runs in its own session with the same provider and a filtered tool list (defaults to every parent tool except subagent/skill meta-tools, so delegation stays one layer deep). "
         "Only its final answer is returned. "
         "Use it to keep a long exploration (reading many files, searching widely) out of your own context budget, or to delegate self-contained work that needs no back-and-forth with you.";
}

// Only prompt is required. The max_steps default described to the model is the one Execute
// computes.
std::string TaskTool::Schema() const {
  return R"({"type":"object","properties":{"prompt":{"type":"string","description":"What the sub-agent should accomplish. Be specific about the deliverable — the sub-agent does not see this conversation."},"description":{"type":"string","description":"Short label for the sub-task (3-7 words). Surfaced in the dispatch line so the user sees what's running."},"tools":{"type":"array","items":{"type":"string"},"description":"Optional tool whitelist. Subagent/skill meta-tools are still excluded so delegation stays one layer deep."},"max_steps":{"type":"integer","minimum":1,"description":"Optional cap on tool-call rounds. Defaults to half the parent's cap (min 5)."},"run_in_background":{"type":"boolean","description":"Run the sub-agent asynchronously: returns a job id immediately and keeps working across turns. Collect its final answer with wait, and you'll be notified when it finishes. Use for long, independent sub-tasks you don't need to block on right now."}},"required":["prompt"]})";
}

tool::ExecResult TaskTool::Execute(const base::Context& ctx, std::string_view args) {
  auto decoded = decode(args);
  if (!decoded) return fail(base::Errorf("invalid args: %w", decoded.error()));
  TaskArgs a = std::move(*decoded);
  // An empty prompt is refused before anything starts; a prompt of a single space still passes.
  if (a.Prompt.empty()) return fail(base::Error("prompt is required"));

  int64_t steps = a.MaxSteps;
  // Half the parent's cap, with a floor of 5: parent 12 gives 6, and parent 7 gives 3, raised to
  // 5. A parent cap of 0 is passed through as is, which the tests show runs without a limit. An
  // explicit positive max_steps is used as given, even above the parent's cap.
  if (steps <= 0) steps = max_steps_ > 0 ? std::max<int64_t>(max_steps_ / 2, 5) : max_steps_;

  // If the session's registry is gone, the sub-agent runs with an empty registry instead of
  // failing.
  auto parent_reg = parent_reg_.lock();
  auto reg = parent_reg ? FilterRegistry(*parent_reg, a.Tools, SubagentMetaTools())
                        : std::make_shared<tool::Registry>();
  // Gate here is the tool's own gate; RunSubAgent replaces it with the calling agent's gate
  // whenever the context carries one.
  Options opts{.MaxSteps = steps,
               .Temperature = temperature_,
               .Pricing = pricing_,
               .Gate = gate_,
               .ContextWindow = context_window_,
               .SoftCompactRatio = soft_compact_ratio_,
               .CompactRatio = compact_ratio_,
               .CompactForceRatio = compact_force_ratio_,
               .RecentKeep = 0,
               .ArchiveDir = archive_dir_};
  // Built now, while ctx still carries the call, so a background job keeps reporting under this
  // call's id after the parent's turn ends.
  auto sink = NestedSink(ctx, event::Nop);

  // In the foreground the parent's tool call blocks until the sub-agent finishes, and the answer
  // becomes the tool output.
  if (!a.Background) {
    auto answer =
        RunSubAgent(ctx, prov_, std::move(reg), sys_prompt_, a.Prompt, std::move(sink), std::move(opts));
    if (!answer) return fail(std::move(answer).error());
    return tool::ExecResult{.Output = std::move(*answer)};
  }

  auto mgr = jobs::FromContext(ctx);
  // Without a job manager in ctx, a background request is refused rather than run in the
  // foreground.
  if (!mgr) return fail(base::Error("background execution is not available in this context"));
  // The label appears both in the returned message and in the job record.
  std::string label = a.Description.empty() ? "task" : a.Description;
  // The job outlives this call and its context: what checks the sub-agent's calls is taken now.
  std::optional<CallInfo> checks;
  if (auto info = CallContext(ctx)) {
    // Only the checks are kept. ParentID and Sink are left out because the sink was already
    // wrapped above.
    checks = CallInfo{.Gate = info->Gate, .PreEdit = info->PreEdit, .Hooks = info->Hooks};
  }
  // Everything is captured by value, so the job depends neither on ctx nor on this call's locals
  // once Execute returns.
  auto job = mgr->Start(
      "task", label,
      [prov = prov_, reg = std::move(reg), sys = sys_prompt_, prompt = a.Prompt, sink = std::move(sink),
       opts = std::move(opts), checks = std::move(checks)](const base::Context& job_ctx, jobs::Writer&) {
        // Re-attaching the saved checks makes RunSubAgent apply the parent's gate, hooks and
        // pre-edit callback just as in the foreground.
        base::Context run_ctx = checks ? WithCallContext(job_ctx, *checks) : job_ctx;
        auto answer = RunSubAgent(run_ctx, prov, reg, sys, prompt, sink, opts);
        // A failed run becomes the job's error, e.g. "sub-agent: status 503" with status Failed,
        // while the tool call itself has already succeeded.
        if (!answer) return jobs::Outcome{.Result = "", .Err = std::move(answer).error()};
        return jobs::Outcome{.Result = std::move(*answer), .Err = std::nullopt};
      });
  // Returned at once, before the job has run; the quoted id, e.g. "task-1", is what wait takes.
  return tool::ExecResult{
      .Output = base::Sprintf(
          "Started background task %q (%s). It runs across turns; collect its final answer with "
          "wait (or wait will return it once done), and you'll be notified when it finishes.",
          job->ID, label)};
}

}  // namespace penlark::agent
