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

#include <chrono>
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
#include "agent/branch.h"
#include "agent/interfaces.h"
#include "agent/session.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "billing/billing.h"
#include "checkpoint/checkpoint.h"
#include "command/command.h"
#include "config/config.h"
#include "event/event.h"
#include "hook/runner.h"
#include "jobs/jobs.h"
#include "memory/memory.h"
#include "memory/queue.h"
#include "netclient/netclient.h"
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

// What the user is told of the lines of the session file path that its load skipped: the line and
// why, or the list of lines, and where the file as it was is kept; empty when none was skipped.
std::string SkippedLinesNotice(const std::string& path, const agent::LoadedSession& loaded);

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

// The note of a memory line ("#", a blank, the note; trimmed) and whether the line is one.
std::pair<std::string, bool> MemoryQuickAddNote(std::string_view line);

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
                                             std::string_view subject, std::string_view args_json,
                                             std::string_view why) override;
  bool Reachable(std::string_view tool, std::string_view subject) const override;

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
  // Whether the project was trusted when the session's configuration was loaded
  // (config::Trusted::ProjectTrusted). Every later read of the configuration by the session or
  // its front end takes this decision, never a second reading of the trust file, so a trust
  // given or withdrawn meanwhile cannot split the session. Untrusted for want of one.
  bool ProjectTrusted = false;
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
  // The wallet-balance endpoint of the active provider, its key and the client for it.
  std::string BalanceURL{};
  std::string BalanceKey{};
  std::shared_ptr<netclient::HTTPClient> BalanceClient{};
  // How long a "!" command may run; zero means two minutes.
  std::chrono::milliseconds ShellLimit{0};
};

// What a rewind puts back.
enum class RewindScope { Code = 0, Conversation = 1, Both = 2 };

// The @-references of a prompt, read: the tagged blocks (empty when nothing was read) and one note
// per reference that could not be read.
struct ResolvedRefs {
  std::string Blocks{};
  std::vector<std::string> Notes{};
};

// The outcome of AddMCPServer: the tools registered, and an error. Tools is set with an error that
// begins "connected, but": the server stays connected and only the save failed.
struct MCPAdded {
  int Tools = 0;
  std::optional<base::Error> Err{};
};

// The outcome of RemoveMCPServer: whether a running server was disconnected, and an error.
struct MCPRemoved {
  bool WasConnected = false;
  std::optional<base::Error> Err{};
};

// An MCP prompt looked up by a slash line.
struct PromptLookup {
  std::string Text{};
  bool Found = false;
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
  // else but the workspace notes before the text; the runner's error unchanged. ErrBusy while
  // another turn runs.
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
  // the Controller as the agent's asker. Without an agent does nothing. present, when given,
  // tells whether someone is there to answer (a front end whose user may be away): while no one
  // is, a read outside the workspace is refused instead of waiting.
  void EnableInteractiveApproval(std::function<bool()> present = {});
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
  // Queues a note about the workspace for the model's next prompt (a file's old text that an
  // interrupted write left beside it): the model learns what the user was told as a notice.
  void QueueWorkspaceNote(const std::string& note);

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

  std::shared_ptr<plugin::Host> Host() const;
  const std::vector<command::Command>& Commands() const { return commands_; }
  const std::vector<skill::Skill>& Skills() const { return skills_; }
  // Every skill of the session, disabled ones included (the enabled list when the session was
  // given no full list).
  const std::vector<skill::Skill>& AllSkills() const { return all_skills_.empty() ? skills_ : all_skills_; }
  std::shared_ptr<jobs::Manager> Jobs() const { return jobs_; }
  std::shared_ptr<tool::Registry> Registry() const { return reg_; }
  std::shared_ptr<hook::Runner> HookRunner() const { return hooks_; }
  // The trust decision the session was built under (Options::ProjectTrusted).
  bool ProjectTrusted() const { return project_trusted_; }
  // The current memory set (replaced by every memory change), read under mu.
  std::shared_ptr<memory::Set> Memory() const;
  std::shared_ptr<const provider::Usage> LastUsage() const;
  // Prompt tokens of the latest usage and the context window; both 0 without an agent.
  std::pair<int64_t, int64_t> ContextSnapshot() const;
  double CompactRatio() const;
  agent::CacheTotals SessionCache() const;
  // Checkpoint turn number to the message count when that turn began.
  std::map<int64_t, int64_t> CheckpointBounds() const;

  // Raw input (submit.cpp) ---------------------------------------------------------------------

  // Carries out one raw input line: notes, "!" commands, the session and management commands,
  // MCP prompts, custom commands and skills, else a turn with its @-references resolved. Returns
  // at once; false when it dropped a guarded step (a turn runs, or the Controller was closed).
  bool Submit(const std::string& line);
  // Runs a "!" command as the guarded turn (the usage notice for a blank one). False when dropped.
  bool RunShell(const std::string& command);
  // The rendered prompt of the custom command the line names, and whether there is one.
  std::pair<std::string, bool> CustomCommand(const std::string& line) const;
  // The rendered prompt of the enabled skill the line names, and whether there is one.
  std::pair<std::string, bool> RunSkill(const std::string& line) const;
  // The MCP prompt the line names ("/mcp__server__prompt" and its argument words), fetched.
  base::Result<PromptLookup> MCPPrompt(const base::Context& ctx, const std::string& line);
  // Compacts the conversation now (trigger "manual", forced). ErrBusy while a turn runs; a turn
  // asked for meanwhile is dropped.
  base::Status Compact(const base::Context& ctx, const std::string& focus);

  // Branches, rewinds and summaries (branch.cpp) -------------------------------------------------
  // Every failure of these (Branches aside) is also emitted as a warning notice.

  base::Result<std::string> Branch(const std::string& name);
  base::Result<std::string> ForkNamed(int64_t turn, const std::string& name);
  base::Result<std::string> Fork(int64_t turn) { return ForkNamed(turn, ""); }
  base::Result<std::vector<agent::BranchInfo>> Branches();
  base::Result<agent::BranchInfo> SwitchBranch(const std::string& target);
  std::string BranchTreeText();
  base::Status Rewind(int64_t turn, RewindScope scope);
  base::Status SummarizeFrom(const base::Context& ctx, int64_t turn);
  base::Status SummarizeUpTo(const base::Context& ctx, int64_t turn);
  std::vector<checkpoint::Meta> Checkpoints() const;

  // @-references (refs.cpp) ----------------------------------------------------------------------

  ResolvedRefs ResolveRefs(const base::Context& ctx, const std::string& text);
  bool HasRefs(const std::string& text) const;

  // Run-time management (manage.cpp) --------------------------------------------------------------

  // The account balance; none without a balance endpoint. At most 12 s.
  base::Result<std::optional<billing::Balance>> Balance(const base::Context& ctx);
  std::vector<skill::Skill> DisabledSkills() const;
  bool SkillEnabled(const std::string& name) const;
  // Switches a skill in the user's config.toml (sessions assembled afterwards see it).
  base::Status SetSkillEnabled(const std::string& name, bool enabled);
  // Connects the server, registers its tools, then records the entry in the file Config::Save
  // would choose. Returns the number of tools.
  MCPAdded AddMCPServer(const config::PluginEntry& entry);
  base::Result<int> ConnectConfiguredMCPServer(const std::string& name);
  std::vector<std::string> ConfiguredMCPNames() const;
  std::vector<std::string> DisconnectedMCPNames() const;
  bool DisconnectMCPServer(const std::string& name);
  // Disconnects the server and removes its entry from the TOML file that defines it. Returns
  // whether it was connected.
  MCPRemoved RemoveMCPServer(const std::string& name);
  // Appends a note to the scope's memory document and queues it for the next prompt; the path.
  base::Result<std::string> QuickAdd(const std::string& scope, const std::string& note);
  base::Status ForgetMemory(const std::string& name);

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
    std::vector<std::string> WorkspaceNotes{};
    std::string JobNote{};  // the job note it consumed
  };
  Composed compose(const std::string& text);
  // Puts the notes a composed prompt consumed back in front of the queues.
  void restoreNotes(Composed c);
  bool runGuarded(std::function<base::Status(const base::Context&)> fn);
  bool hooksOn() const { return hooks_ && hooks_->Enabled(); }
  // call and reason: what the question shows besides the subject (event::Approval).
  base::Result<ApprovalOutcome> requestApproval(const base::Context& ctx, const std::string& tool,
                                                const std::string& subject, const std::string& call = {},
                                                const std::string& reason = {});
  void seedPlanTodos(std::string_view plan);
  void rebindCheckpoints(const std::string& path);
  void beginCheckpoint(const std::string& prompt);
  base::Status snapshot(bool touch);
  int64_t messageCount() const;
  void snapshotActivityIfChanged(int64_t count);
  // At a turn's start, once its user message is in the session: writes the session when its file
  // does not exist yet. A kill during a session's first turn then leaves a file to resume, to
  // which the turn's checkpoint (written before the turn runs) belongs, so its changes can be
  // undone; later turns find the file of the turns before them.
  void saveFirstTurn();
  void notice(const std::string& text);
  void warn(const std::string& text);
  void emit(const event::Event& e);
  // Raw input.
  bool runShell(const std::string& command);
  base::Status runRefTurn(const base::Context& ctx, const std::string& text);
  void rememberProjectNote(const std::string& note);
  bool managementNotice(const std::string& line);
  std::string modelListText() const;
  std::string memoryListText() const;
  std::string skillListText() const;
  std::string hookListText() const;
  std::string mcpListText() const;
  // The exclusive guard for operations that rewrite or swap the conversation: taken like a
  // synchronous turn, so a turn asked for meanwhile is dropped. False while a turn runs.
  bool takeGuard();
  void releaseGuard();
  // Branches.
  // Emits the failure as a warning notice and hands it back.
  base::Error rewindFail(base::Error err);
  base::Status summarize(const base::Context& ctx, int64_t turn, bool from);
  void switchTo(std::shared_ptr<agent::Session> session, const std::string& path);
  base::Result<std::string> saveBranchAndSwitch(std::vector<provider::Message> msgs, const std::string& name,
                                                int64_t fork_turn);
  // Forgets the boundaries that a rewrite of the conversation made stale: those of turns from
  // from_turn on and those above index (in memory and in the checkpoint files).
  void forgetBounds(int64_t from_turn, int64_t above_index);
  // After a compaction (the session's rewrite counter moved past before), every boundary past
  // the system message is stale.
  void afterRewrite(const std::shared_ptr<agent::Session>& session, int64_t before);
  // Run-time management.
  base::Result<config::Config> loadConfig() const;
  std::shared_ptr<plugin::Host> ensureHost();
  base::Result<int> connectMCPServer(const config::PluginEntry& entry);
  base::Result<int> connectMCPSpec(const plugin::Spec& spec);
  base::Result<int> connectCodegraphMCPServer(const config::Config& cfg);
  void reloadMemoryLocked();
  void spawn(std::function<void()> fn);
  void reapTasks();

  const std::shared_ptr<agent::Runner> runner_;
  const std::shared_ptr<agent::Agent> executor_;
  const std::shared_ptr<event::Sink> sink_;
  const permission::Policy policy_;
  const std::string label_;
  const std::string system_prompt_;
  const std::string session_dir_;
  const bool project_trusted_;
  mutable std::mutex host_mu_;  // guards host_ alone
  std::shared_ptr<plugin::Host> host_;
  const std::vector<command::Command> commands_;
  const std::vector<skill::Skill> skills_;
  const std::vector<skill::Skill> all_skills_;
  const std::shared_ptr<hook::Runner> hooks_;
  std::shared_ptr<memory::Set> mem_;  // guarded by mu_
  const std::function<void()> cleanup_;
  const std::shared_ptr<AutoPlanClassifier> classifier_;
  const std::function<void(std::string)> on_remember_;
  const std::shared_ptr<jobs::Manager> jobs_;
  const std::shared_ptr<tool::Registry> reg_;
  const base::Context plugin_ctx_;
  const std::string cp_root_;
  const std::string balance_url_;
  const std::string balance_key_;
  const std::shared_ptr<netclient::HTTPClient> balance_client_;
  const std::chrono::milliseconds shell_limit_;

  std::mutex prompt_mu_;
  mutable std::mutex mu_;
  std::string auto_plan_;
  bool started_once_ = false;
  std::shared_ptr<checkpoint::Store> cp_;
  int64_t cp_turn_ = 0;
  std::map<int64_t, int64_t> cp_bound_;
  std::optional<base::CancelFunc> cancel_;
  bool running_ = false;       // a guarded turn runs
  bool sync_running_ = false;  // a synchronous Run, or an operation that rewrites the conversation, runs
  bool closed_ = false;        // Close ran: no further guarded step starts
  bool plan_mode_ = false;
  std::string session_path_;
  std::map<std::string, std::shared_ptr<Reply>> approvals_;
  std::map<std::string, std::shared_ptr<Answers>> asks_;
  std::set<std::string> granted_;
  int64_t next_id_ = 0;
  int64_t turn_ = 0;
  bool auto_approve_ = false;
  bool bypass_ = false;
  std::function<bool()> present_;  // see EnableInteractiveApproval
  std::vector<std::string> pending_memory_;
  std::vector<std::string> pending_workspace_;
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
