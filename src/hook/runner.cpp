/*
 * Turns session and agent events into hook runs. Each event method returns early when there is
 * nothing to run, builds a Payload with its event name and fields, and hands it to fire. fire
 * stamps the project directory, passes the stored hooks and spawner to Run, and reports each
 * outcome other than "pass" through notify. PreToolUse and PromptSubmit turn the result into a
 * HookDecision through verdict, PostLLMCall and PreCompact read the hooks' standard output, and
 * the other events discard the result.
 */
#include "hook/runner.h"

#include <algorithm>

#include "base/strings.h"

namespace penlark::hook {

using base::strings::TrimSpace;

Runner::Runner(std::vector<ResolvedHook> hooks, std::string dir, Spawner spawner,
               std::function<void(const std::string&)> notify)
    : hooks_(std::move(hooks)), cwd_(std::move(dir)), spawner_(std::move(spawner)), notify_(std::move(notify)) {
  // Computed once here, so HasPostLLMCall and PostLLMCall answer without scanning the hooks; hooks
  // for other events alone never trigger a PostLLMCall run.
  has_post_llm_ = std::any_of(hooks_.begin(), hooks_.end(), [](const ResolvedHook& h) { return h.Event == kPostLLMCall; });
}

std::shared_ptr<Runner> NewRunner(std::vector<ResolvedHook> hooks, std::string dir, Spawner spawner,
                                  std::function<void(const std::string&)> notify) {
  return std::make_shared<Runner>(std::move(hooks), std::move(dir), std::move(spawner), std::move(notify));
}

RunResult Runner::fire(const base::Context& ctx, Payload p) const {
  // Set here rather than by each event method, so every payload carries the same directory
  // whatever the caller filled in.
  p.Cwd = cwd_;
  RunResult r = Run(ctx, hooks_, p, spawner_);
  if (notify_) {
    for (const auto& o : r.Outcomes) {
      // Passing outcomes stay silent; every other decision is shown, whether or not it blocked the
      // run.
      if (o.Decision != "pass") notify_(FormatOutcome(o));
    }
  }
  return r;
}

agent::HookDecision Runner::verdict(const RunResult& r) const {
  // An unblocked run gives a default HookDecision.
  if (!r.Blocked) return {};
  // The last outcome becomes the reason, so this relies on a blocked result holding at least one
  // outcome.
  return {true, FormatOutcome(r.Outcomes.back())};
}

bool Runner::HasPostLLMCall() { return has_post_llm_; }

std::string Runner::PostLLMCall(const base::Context& ctx, std::string_view reasoning, int round) {
  // With no PostLLMCall hook the reasoning comes back unchanged and no payload is built.
  if (!has_post_llm_) return std::string(reasoning);
  Payload p;
  p.Event = std::string(kPostLLMCall);
  p.Reasoning = std::string(reasoning);
  p.Turn = round;
  RunResult r = fire(ctx, std::move(p));
  for (const auto& o : r.Outcomes) {
    // The first passing hook with non-blank output wins, and later output is ignored: outcomes
    // [block printing "x", pass printing "  new\n"] give "new".
    if (o.Decision == "pass" && !TrimSpace(o.Stdout).empty()) return std::string(TrimSpace(o.Stdout));
  }
  return std::string(reasoning);
}

void Runner::PostToolUse(const base::Context& ctx, std::string_view tool, std::string_view args,
                         std::string_view output) {
  // Checked before any payload is built, so a session without hooks does no work per event.
  if (!Enabled()) return;
  Payload p;
  p.Event = std::string(kPostToolUse);
  p.ToolName = std::string(tool);
  p.ToolArgs = std::string(args);
  p.ToolResult = std::string(output);
  fire(ctx, std::move(p));
}

std::string Runner::PreCompact(const base::Context& ctx, std::string_view trigger) {
  if (!Enabled()) return {};
  Payload p;
  p.Event = std::string(kPreCompact);
  p.Trigger = std::string(trigger);
  RunResult r = fire(ctx, std::move(p));
  std::string out;
  for (const auto& o : r.Outcomes) {
    // Outputs are joined whatever each hook decided, and blank ones are skipped so no empty lines
    // appear: "a", "  ", "b\n" give "a\nb".
    std::string_view text = TrimSpace(o.Stdout);
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out.append(text);
  }
  return out;
}

agent::HookDecision Runner::PreToolUse(const base::Context& ctx, std::string_view tool, std::string_view args) {
  if (!Enabled()) return {};
  Payload p;
  p.Event = std::string(kPreToolUse);
  p.ToolName = std::string(tool);
  p.ToolArgs = std::string(args);
  return verdict(fire(ctx, std::move(p)));
}

void Runner::SubagentStop(const base::Context& ctx, std::string_view answer) {
  if (!Enabled()) return;
  Payload p;
  p.Event = std::string(kSubagentStop);
  p.LastAssistant = std::string(answer);
  fire(ctx, std::move(p));
}

agent::HookDecision Runner::PromptSubmit(const base::Context& ctx, std::string_view prompt, int64_t turn) {
  if (!Enabled()) return {};
  Payload p;
  p.Event = std::string(kUserPromptSubmit);
  p.Prompt = std::string(prompt);
  p.Turn = turn;
  return verdict(fire(ctx, std::move(p)));
}

void Runner::Stop(const base::Context& ctx, std::string_view last_assistant, int64_t turn) {
  if (!Enabled()) return;
  Payload p;
  p.Event = std::string(kStop);
  p.LastAssistant = std::string(last_assistant);
  p.Turn = turn;
  fire(ctx, std::move(p));
}

void Runner::SessionStart(const base::Context& ctx) {
  if (!Enabled()) return;
  Payload p;
  p.Event = std::string(kSessionStart);
  fire(ctx, std::move(p));
}

void Runner::SessionEnd(const base::Context& ctx) {
  if (!Enabled()) return;
  Payload p;
  p.Event = std::string(kSessionEnd);
  fire(ctx, std::move(p));
}

void Runner::Notification(const base::Context& ctx, std::string_view message) {
  if (!Enabled()) return;
  Payload p;
  p.Event = std::string(kNotification);
  p.Message = std::string(message);
  fire(ctx, std::move(p));
}

}  // namespace penlark::hook
