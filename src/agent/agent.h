// One conversation's agent: it owns the model provider, the session's tool registry and the
// current session, and Run carries out one user turn as a loop of model rounds. Each round
// streams the whole conversation to the model, emits the answer as events, records the assistant
// message and either executes the requested tool calls and goes round again, or checks that the
// work is finished (the readiness gate) and ends the turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/cache_shape.h"
#include "agent/interfaces.h"
#include "agent/session.h"
#include "base/context.h"
#include "base/error.h"
#include "diff/diff.h"
#include "event/event.h"
#include "evidence/evidence.h"
#include "instruction/instruction.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace penlark::jobs {
class Manager;
}
namespace penlark::memory {
class Queue;
}

namespace penlark::agent {

// Settings given to New.
struct Options {
  // The largest number of model calls in one turn; 0 or less means no limit.
  int64_t MaxSteps = 0;
  // Sent with every request.
  double Temperature = 0;
  // Prices attached to usage events; may be null.
  std::shared_ptr<const provider::Pricing> Pricing{};
  // The permission check of tool calls; null means every call passes.
  std::shared_ptr<agent::Gate> Gate{};
  // Tokens; 0 or less disables automatic compaction.
  int64_t ContextWindow = 0;
  double SoftCompactRatio = 0;   // 0.5 when 0 or less
  double CompactRatio = 0;       // 0.8 when 0 or less
  double CompactForceRatio = 0;  // 0.9 when 0 or less
  // The smallest number of recent messages compaction keeps; 2 when 0 or less.
  int64_t RecentKeep = 0;
  // Directory for compaction archives; empty means no archive.
  std::string ArchiveDir{};
  std::shared_ptr<ToolHooks> Hooks{};
  std::shared_ptr<jobs::Manager> Jobs{};
  // Verification commands that the readiness gate requires after a write.
  std::vector<instruction::VerifyCheck> ProjectChecks{};
};

// Prompt-cache token totals over the agent's life.
struct CacheTotals {
  int64_t Hit = 0;
  int64_t Miss = 0;
};

// The step limit's error text; %d is the limit.
inline constexpr std::string_view kMaxStepsError =
    "paused after %d tool-call rounds (agent.max_steps) — the work so far is saved; send another message to "
    "continue, or set max_steps higher or to 0 for no limit";

class Agent : public Runner {
 public:
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // One turn with the user's text. Returns the error that ended it: a failed or cancelled model
  // call, an error chunk, the step limit or the third failed readiness check. Messages appended
  // so far stay in the session either way. Emits no turn_done: the caller does.
  base::Status Run(const base::Context& ctx, const std::string& text) override;

  std::shared_ptr<agent::Session> Session() const;
  // The name of the agent's model provider.
  std::string ProviderName() const { return prov_->Name(); }
  // Swaps the conversation; the controller does this only between turns.
  void SetSession(std::shared_ptr<agent::Session> s);

  void SetPlanMode(bool on) { plan_mode_.store(on); }
  // The following setters are plain field stores: call them between turns.
  void SetAsker(std::shared_ptr<agent::Asker> asker) { asker_ = std::move(asker); }
  void SetGate(std::shared_ptr<agent::Gate> gate);
  void SetPreEditHook(std::function<void(const diff::Change&)> fn) { on_pre_edit_ = std::move(fn); }
  // Called on the turn's task once the turn's user message is in the session, before the first
  // model call: what is written there is on disk before the turn changes anything.
  void SetTurnStartHook(std::function<void()> fn) { on_turn_start_ = std::move(fn); }
  void SetMemoryQueue(std::shared_ptr<memory::Queue> q) { mem_queue_ = std::move(q); }

  // Compacts at once: trigger "manual", the given focus, forced.
  base::Status CompactNow(const base::Context& ctx, const std::string& focus);
  // The rewind menu's summaries: everything from index i on, or everything before it.
  base::Status SummarizeFrom(const base::Context& ctx, int64_t i);
  base::Status SummarizeUpTo(const base::Context& ctx, int64_t i);

  double CompactRatio() const { return compact_ratio_; }
  int64_t ContextWindow() const { return context_window_; }
  // Usage of the latest model reply; null until the first usage chunk.
  std::shared_ptr<const provider::Usage> LastUsage() const;
  CacheTotals SessionCache() const { return {sess_cache_hit_.load(), sess_cache_miss_.load()}; }

 private:
  friend std::shared_ptr<Agent> New(std::shared_ptr<provider::Provider> prov,
                                    std::shared_ptr<tool::Registry> tools,
                                    std::shared_ptr<agent::Session> session,
                                    std::shared_ptr<event::Sink> sink, Options opts);
  Agent() = default;

  // One streamed model reply.
  struct Reply {
    std::string Content{};
    std::string Reasoning{};  // as stored in the assistant message
    std::string Signature{};
    std::vector<provider::ToolCall> Calls{};
    std::shared_ptr<const provider::Usage> Usage{};  // the latest usage of this reply, or null
  };

  base::Result<Reply> streamReply(const base::Context& ctx, int round,
                                  std::vector<provider::ToolSchema> schemas);
  // The readiness reasons joined with "; ", or "" when the answer may stand.
  std::string readinessCheck() const;
  void emit(event::Event e) const { sink_->Emit(e); }
  void notice(event::Level level, std::string text) const;
  void storeUsage(const provider::Usage& u);
  bool isReadOnlyTool(const std::string& name) const;

  // Tool-call execution (tool_exec.cpp): one output text per call, in call order.
  std::vector<std::string> executeTools(const base::Context& ctx,
                                        const std::vector<provider::ToolCall>& calls);
  struct Outcome;
  Outcome executeOne(const base::Context& ctx, const provider::ToolCall& call);
  void loopGuard(const std::vector<provider::ToolCall>& calls, const std::vector<Outcome>& outcomes,
                 std::vector<std::string>& outputs);

  // Compaction (compact.cpp): the check after every round that continues a turn, and one
  // compaction with its trigger ("auto" or "manual"), focus and force flag.
  void compactionCheck(const base::Context& ctx, const provider::Usage* usage);
  base::Status compact(const base::Context& ctx, const std::string& trigger, std::string focus, bool forced);

  std::shared_ptr<provider::Provider> prov_;
  std::shared_ptr<tool::Registry> tools_;
  std::shared_ptr<agent::Session> session_;
  mutable std::mutex sess_mu_;  // guards replacing session_
  int64_t max_steps_ = 0;
  double temperature_ = 0;
  std::shared_ptr<const provider::Pricing> pricing_;
  std::shared_ptr<event::Sink> sink_;
  std::shared_ptr<const provider::Usage> last_usage_;
  mutable std::mutex usage_mu_;  // makes lastUsage_ an atomic reference
  std::atomic<int64_t> sess_cache_hit_{0};
  std::atomic<int64_t> sess_cache_miss_{0};
  PrefixShape last_prefix_shape_{};
  bool have_last_prefix_shape_ = false;
  std::atomic<bool> plan_mode_{false};
  std::shared_ptr<agent::Gate> gate_;
  std::shared_ptr<ToolHooks> hooks_;
  std::shared_ptr<ToolHooks> tool_use_hooks_;  // the tool-call view of hooks_ for sub-agents
  std::shared_ptr<agent::Asker> asker_;
  std::function<void(const diff::Change&)> on_pre_edit_;
  std::function<void()> on_turn_start_;
  std::shared_ptr<jobs::Manager> jobs_;
  std::shared_ptr<evidence::Ledger> evidence_;
  std::vector<instruction::VerifyCheck> project_checks_;
  std::shared_ptr<memory::Queue> mem_queue_;
  // The notices the tools have told this session (each is told once).
  struct ToldNotices {
    std::mutex Mu;
    std::set<std::string> Texts;
  };
  std::shared_ptr<ToldNotices> told_ = std::make_shared<ToldNotices>();
  int64_t context_window_ = 0;
  double soft_compact_ratio_ = 0;
  double compact_ratio_ = 0;
  double compact_force_ratio_ = 0;
  bool soft_compact_noticed_ = false;
  int64_t recent_keep_ = 0;
  std::string archive_dir_;
  bool compact_stuck_ = false;
  int64_t consecutive_compacts_ = 0;
  std::string storm_sig_;
  int64_t storm_count_ = 0;
};

// A new agent. Option defaults are applied; a null sink becomes event::Nop; the verification
// checks are copied; a fresh evidence ledger is created.
std::shared_ptr<Agent> New(std::shared_ptr<provider::Provider> prov, std::shared_ptr<tool::Registry> tools,
                           std::shared_ptr<agent::Session> session, std::shared_ptr<event::Sink> sink,
                           Options opts);

}  // namespace penlark::agent
