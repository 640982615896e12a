// The session controller: the one object per conversation that every front end drives. It runs
// the user's hooks around a turn, switches plan mode on for multi-step requests, prefixes the
// prompt with pending job and memory notes and the plan-mode instruction, opens a file checkpoint
// for the turn, runs the agent, asks the user to approve a finished plan and then runs the
// implementation, saves the session, and reports the end of the turn with a readable error.
// It also turns the permission gate's questions and the `ask` tool's questions into events and
// waits for the answers the front end sends back by id.
//
// Locks: prompt_mu_ (one approval or question shown at a time) is taken before mu_; mu_ guards
// the fields below it and is never held across a hook, the runner, a file write, the checkpoint
// store or the sink.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/interfaces.h"
#include "agent/session.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "checkpoint/checkpoint.h"
#include "command/command.h"
#include "event/event.h"
#include "hook/runner.h"
#include "jobs/jobs.h"
#include "memory/memory.h"
#include "memory/queue.h"
#include "permission/permission.h"
#include "plugin/plugin.h"
#include "provider/provider.h"
#include "skill/skill.h"
#include "tool/tool.h"

namespace penlark::control {

// A second turn was asked for while one runs.
extern const base::Error ErrBusy;  // "a turn is already running"

// The instruction put in front of the user's text in plan mode (ends in two line feeds).
extern const std::string_view kPlanModeInstruction;
// What the model receives after the user approved its plan.
extern const std::string_view kPlanApprovedPrompt;

// The user-facing form of a turn's error: the active catalogue's text for the provider's HTTP
// status (with the reply's reason for 400 and 422, the key variable for authentication
// failures); every other error unchanged. No error gives no error.
std::optional<base::Error> ExplainError(const std::optional<base::Error>& err);

// The seed of the task list for an approved plan: {"todos":[{content,status[,level]}...]} for
// its first 20 list items; empty when the plan has none.
std::string PlanTodosJSON(std::string_view plan);

// "on" for "on" and "ask" (any case, surrounding blanks ignored), else "off".
std::string NormalizeAutoPlan(std::string_view setting);

// How much a request looks like multi-step work, 0 to 7.
int AutoPlanScore(std::string_view text);

// Whether a request deserves a planner pass; the planner coordinator's predicate.
bool TaskWarrantsPlanner(std::string_view text);

// The checkpoint directory beside a session file: the path less one ".jsonl", plus ".ckpt";
// empty for an empty path.
std::string CheckpointDir(std::string_view session_path);

// The content, untrimmed, of the last assistant message that is not blank; empty when none.
std::string LastAssistantText(const std::vector<provider::Message>& messages);

// A classifier's answer.
struct PlanVerdict {
  bool NeedsPlan = false;
  std::string Reason{};
};

// Settles borderline requests for automatic plan mode.
class AutoPlanClassifier {
 public:
  virtual ~AutoPlanClassifier() = default;
  virtual base::Result<PlanVerdict> NeedsPlan(const base::Context& ctx, std::string_view request, int score) = 0;
};

// The classifier that asks a model (one short streamed request, temperature 0, 80 tokens).
class ProviderAutoPlanClassifier : public AutoPlanClassifier {
 public:
  explicit ProviderAutoPlanClassifier(std::shared_ptr<provider::Provider> prov) : prov_(std::move(prov)) {}
  base::Result<PlanVerdict> NeedsPlan(const base::Context& ctx, std::string_view request, int score) override;

 private:
  std::shared_ptr<provider::Provider> prov_;
};

// The permission gate behind the agent's gate interface.
class GateAdapter : public agent::Gate {
 public:
  explicit GateAdapter(permission::Gate gate) : gate_(std::move(gate)) {}
  agent::GateResult Check(const base::Context& ctx, std::string_view tool, std::string_view args,
                          bool read_only) override;

 private:
  const permission::Gate gate_;
};

class Controller;

// The gate's approver: asks the Controller's user. Holds the Controller weakly; once it is gone
// every call is refused.
class GateApprover : public permission::Approver {
 public:
  explicit GateApprover(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  base::Result<permission::Approval> Approve(const base::Context& ctx, std::string_view tool,
                                             std::string_view subject, std::string_view args_json) override;

 private:
  std::weak_ptr<Controller> c_;
};

// What New is given. Absent members mean "not configured".
struct Options {
  std::shared_ptr<agent::Runner> Runner{};  // the agent itself or the planner wrapping it
  std::shared_ptr<agent::Agent> Executor{};
  std::shared_ptr<event::Sink> Sink{};
  permission::Policy Policy{};
  std::string Label{};  // name part of new session files
  std::string SystemPrompt{};
  std::string SessionDir{};   // empty: sessions are not saved
  std::string SessionPath{};  // the current session file; may be empty
  std::shared_ptr<plugin::Host> Host{};
  std::vector<command::Command> Commands{};
  std::vector<skill::Skill> Skills{};     // the enabled skills
  std::vector<skill::Skill> AllSkills{};  // every discovered skill, disabled ones included
  std::shared_ptr<hook::Runner> Hooks{};
  std::shared_ptr<memory::Set> Memory{};
  std::function<void()> Cleanup{};
  std::shared_ptr<jobs::Manager> Jobs{};
  std::shared_ptr<tool::Registry> Registry{};
  std::optional<base::Context> PluginCtx{};  // the background context when absent
  std::string CheckpointRoot{};
  std::string AutoPlan{};
  std::shared_ptr<AutoPlanClassifier> Classifier{};
  std::function<void(std::string)> OnRemember{};
};

// The answer to one approval.
struct ApprovalReply {
  bool Allow = false;
  bool Session = false;  // grant the same tool and subject for the rest of the session
  bool Persist = false;  // also save an always-allow rule
};

class Controller : public agent::Asker, public memory::Queue, public std::enable_shared_from_this<Controller> {
 public:
  // Destroying the Controller cancels its guarded turn and waits for its tasks (the turn and
  // the Notification hooks).
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Turns ------------------------------------------------------------------------------------

  // Starts an interactive turn on the Controller's own task and returns at once: true when it
  // started, false when a turn was already running (the request is dropped). text is what the
  // model receives; raw is what the user typed (for automatic plan mode and the checkpoint).
  bool SendWithRaw(const std::string& text, const std::string& raw);
  // One synchronous turn on the caller's task and context: hooks and the session save, nothing
  // else; the runner's error unchanged. ErrBusy while another turn runs.
  base::Status Run(const base::Context& ctx, const std::string& text);
  // Cancels the running guarded turn, if any.
  void Cancel();
  // Whether a turn (guarded or synchronous) runs.
  bool Running() const;
  // The prompt actually sent for a user text; consumes the pending notes.
  std::string Compose(const std::string& text);
  // SessionEnd hook (when the session started), jobs closed, clean-up chain. Neither cancels a
  // turn nor saves.
  void Close();

  // Approvals and questions --------------------------------------------------------------------

  // Installs the permission gate (the Controller's policy, its approver, the rule callback) and
  // the Controller as the agent's asker. Without an agent does nothing.
  void EnableInteractiveApproval();
  // Delivers the answer to the pending approval with that id; unknown ids are ignored.
  void Approve(const std::string& id, bool allow, bool session, bool persist);
  base::Result<std::vector<event::AskAnswer>> Ask(const base::Context& ctx,
                                                  const std::vector<event::AskQuestion>& questions) override;
  void AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers);
  void SetBypass(bool on);
  bool Bypass() const;
  void SetPlanMode(bool on);
  bool PlanMode() const;
  void SetAutoPlan(std::string_view setting);
  void QueueMemory(const std::string& note) override;

  // Sessions ---------------------------------------------------------------------------------

  base::Status NewSession();
  void Resume(std::shared_ptr<agent::Session> session, const std::string& path);
  void SetSessionPath(const std::string& path);
  std::string SessionPath() const;
  const std::string& SessionDir() const { return session_dir_; }
  const std::string& Label() const { return label_; }
  std::vector<provider::Message> History() const;
  // Writes the session when it has content and a path; the sidecar's updated time is kept.
  base::Status Snapshot();
  // As Snapshot, and marks the session active now.
  base::Status SnapshotActivity();

  // Plain accessors ------------------------------------------------------------------------------

  std::shared_ptr<plugin::Host> Host() const { return host_; }
  const std::vector<command::Command>& Commands() const { return commands_; }
  const std::vector<skill::Skill>& Skills() const { return skills_; }
  // Every skill of the session, disabled ones included (the enabled list when the session was
  // given no full list).
  const std::vector<skill::Skill>& AllSkills() const { return all_skills_.empty() ? skills_ : all_skills_; }
  std::shared_ptr<jobs::Manager> Jobs() const { return jobs_; }
  std::shared_ptr<tool::Registry> Registry() const { return reg_; }
  std::shared_ptr<hook::Runner> HookRunner() const { return hooks_; }
  std::shared_ptr<memory::Set> Memory() const { return mem_; }
  std::shared_ptr<const provider::Usage> LastUsage() const;
  // Prompt tokens of the latest usage and the context window; both 0 without an agent.
  std::pair<int64_t, int64_t> ContextSnapshot() const;
  double CompactRatio() const;
  agent::CacheTotals SessionCache() const;
  // Checkpoint turn number to the message count when that turn began.
  std::map<int64_t, int64_t> CheckpointBounds() const;

 private:
  friend std::shared_ptr<Controller> New(Options opts);
  friend class GateApprover;
  explicit Controller(Options opts);
  void init();

  struct ApprovalOutcome {
    bool Allowed = false;
    bool Persist = false;
  };
  using Reply = base::OneShot<ApprovalReply>;
  using Answers = base::OneShot<std::vector<event::AskAnswer>>;

  base::Status runTurnWithRaw(const base::Context& ctx, const std::string& text, const std::string& raw);
  void maybeSessionStart();
  void maybeAutoPlan(const base::Context& ctx, const std::string& raw);
  bool shouldAutoPlan(const base::Context& ctx, const std::string& raw);
  struct Composed {
    std::string Prompt{};
    std::vector<std::string> MemoryNotes{};  // the notes it consumed
    std::string JobNote{};                   // the job note it consumed
  };
  Composed compose(const std::string& text);
  // Puts the notes a composed prompt consumed back in front of the queues.
  void restoreNotes(Composed c);
  bool runGuarded(std::function<base::Status(const base::Context&)> fn);
  bool hooksOn() const { return hooks_ && hooks_->Enabled(); }
  base::Result<ApprovalOutcome> requestApproval(const base::Context& ctx, const std::string& tool,
                                                const std::string& subject);
  void seedPlanTodos(std::string_view plan);
  void rebindCheckpoints(const std::string& path);
  void beginCheckpoint(const std::string& prompt);
  base::Status snapshot(bool touch);
  int64_t messageCount() const;
  void snapshotActivityIfChanged(int64_t count);
  void notice(const std::string& text);
  void emit(const event::Event& e);
  void spawn(std::function<void()> fn);
  void reapTasks();

  const std::shared_ptr<agent::Runner> runner_;
  const std::shared_ptr<agent::Agent> executor_;
  const std::shared_ptr<event::Sink> sink_;
  const permission::Policy policy_;
  const std::string label_;
  const std::string system_prompt_;
  const std::string session_dir_;
  const std::shared_ptr<plugin::Host> host_;
  const std::vector<command::Command> commands_;
  const std::vector<skill::Skill> skills_;
  const std::vector<skill::Skill> all_skills_;
  const std::shared_ptr<hook::Runner> hooks_;
  const std::shared_ptr<memory::Set> mem_;
  const std::function<void()> cleanup_;
  const std::shared_ptr<AutoPlanClassifier> classifier_;
  const std::function<void(std::string)> on_remember_;
  const std::shared_ptr<jobs::Manager> jobs_;
  const std::shared_ptr<tool::Registry> reg_;
  const base::Context plugin_ctx_;
  const std::string cp_root_;

  std::mutex prompt_mu_;
  mutable std::mutex mu_;
  std::string auto_plan_;
  bool started_once_ = false;
  std::shared_ptr<checkpoint::Store> cp_;
  int64_t cp_turn_ = 0;
  std::map<int64_t, int64_t> cp_bound_;
  std::optional<base::CancelFunc> cancel_;
  bool running_ = false;       // a guarded turn runs
  bool sync_running_ = false;  // a synchronous Run runs
  bool plan_mode_ = false;
  std::string session_path_;
  std::map<std::string, std::shared_ptr<Reply>> approvals_;
  std::map<std::string, std::shared_ptr<Answers>> asks_;
  std::set<std::string> granted_;
  int64_t next_id_ = 0;
  int64_t turn_ = 0;
  bool auto_approve_ = false;
  bool bypass_ = false;
  std::vector<std::string> pending_memory_;
  std::string pending_job_note_;  // a job note drained by a turn that a hook then blocked

  // The Controller's tasks; each marks itself done as its last step.
  struct Task {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
};

// A new Controller; never fails.
std::shared_ptr<Controller> New(Options opts);

}  // namespace penlark::control
