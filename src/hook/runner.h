// The hook runner of one session: the resolved hooks, the project directory sent with every
// payload, the spawner and the notify callback that shows every outcome that did not pass. It
// never changes after construction and may be called from several tasks at once; within one
// event the hooks run one after another on the caller's task. The agent reaches it through
// agent::ToolHooks, the session controller through the other operations.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/interfaces.h"
#include "hook/hook.h"

namespace penlark::hook {

class Runner : public agent::ToolHooks {
 public:
  Runner(std::vector<ResolvedHook> hooks, std::string dir, Spawner spawner,
         std::function<void(const std::string&)> notify);

  // At least one hook is configured.
  bool Enabled() const { return !hooks_.empty(); }
  const std::vector<ResolvedHook>& Hooks() const { return hooks_; }

  // agent::ToolHooks, in its slot order.
  bool HasPostLLMCall() override;
  // The trimmed output of the first passing PostLLMCall hook that printed something, else the
  // reasoning as given.
  std::string PostLLMCall(const base::Context& ctx, std::string_view reasoning, int round) override;
  void PostToolUse(const base::Context& ctx, std::string_view tool, std::string_view args,
                   std::string_view output) override;
  // The non-empty outputs of the PreCompact hooks, whatever they decided, one per line.
  std::string PreCompact(const base::Context& ctx, std::string_view trigger) override;
  // A block's reason is the blocking outcome, formatted.
  agent::HookDecision PreToolUse(const base::Context& ctx, std::string_view tool, std::string_view args) override;
  void SubagentStop(const base::Context& ctx, std::string_view answer) override;

  // The session controller's events.
  agent::HookDecision PromptSubmit(const base::Context& ctx, std::string_view prompt, int64_t turn);
  void Stop(const base::Context& ctx, std::string_view last_assistant, int64_t turn);
  void SessionStart(const base::Context& ctx);
  void SessionEnd(const base::Context& ctx);
  void Notification(const base::Context& ctx, std::string_view message);

 private:
  RunResult fire(const base::Context& ctx, Payload p) const;
  agent::HookDecision verdict(const RunResult& r) const;

  const std::vector<ResolvedHook> hooks_;
  const std::string cwd_;
  const Spawner spawner_;
  const std::function<void(const std::string&)> notify_;
  bool has_post_llm_ = false;
};

std::shared_ptr<Runner> NewRunner(std::vector<ResolvedHook> hooks, std::string dir, Spawner spawner,
                                  std::function<void(const std::string&)> notify);

}  // namespace penlark::hook
