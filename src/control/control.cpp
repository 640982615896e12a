/*
 * Runs agent turns one at a time on background tasks, builds each prompt from notes queued between
 * turns, and turns tool approvals and agent questions into events whose answers come back through
 * Approve and AnswerQuestion. A turn runs from SendWithRaw through runGuarded, which spawns a task
 * that calls runTurnWithRaw: that composes the prompt, opens a checkpoint, fires the hooks, runs
 * the agent and, in plan mode, asks to leave plan mode before a second run. The synchronous Run
 * path takes the same busy flags. State shared by turns, prompts and callers sits under mu_,
 * prompt_mu_ lets one approval or question be pending at a time, and tasks_mu_ guards the spawned
 * tasks. Construct through New, because init needs weak_from_this, and the agent-facing adapters
 * hold the Controller weakly.
 */
#include "control/control.h"

#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <limits>

#include "agent/branch.h"
#include "agent/save.h"
#include "base/log.h"
#include "base/strings.h"

namespace penlark::control {

// compose puts this before the user's text whenever plan mode is on; the trailing blank line keeps
// the user's text in its own paragraph.
const std::string_view kPlanModeInstruction =
    "[Plan mode \u2014 read-only. Explore the codebase first (read_file, ls, grep, glob, web_fetch, task are "
    "available; writers are refused by the harness), then present a LAYERED plan as your reply and stop \u2014 do "
    "not write files, edit, or run side-effecting bash. Structure the plan as a two-level markdown list so it "
    "becomes a layered task list: each PHASE is a top-level numbered list item (a coherent milestone, e.g. \"1. "
    "Add the config loader\"), and each phase's concrete, verifiable sub-steps are bullets indented beneath it "
    "(e.g. \"   - parse the TOML into Config\"). Use plain numbered list items for phases \u2014 do NOT write "
    "phases as markdown headings (##, ###) \u2014 so both levels parse. Keep phases few (about 2-6). The user "
    "will be asked to approve before any changes are made.]\n\n";

// Sent as a second run in the same turn once the plan is approved, while auto_approve_ lets its
// tool calls through without prompts.
const std::string_view kPlanApprovedPrompt =
    "Plan approved \u2014 plan mode is off; you're cleared to make the changes without asking again. Implement "
    "the plan now. Keep the task list current with todo_write, preserving its two-level shape (phases at level 0, "
    "their sub-steps at level 1): mark the sub-step you start as in_progress, one in_progress at a time. Sign off "
    "each finished sub-step with complete_step, attaching the evidence it's done \u2014 the verification you "
    "ran, the diff/files you changed, or a manual check. Don't claim a step is done without evidence.";

namespace {

// The tool name under which plan approval is requested; requestApproval never grants it for the
// session and always reports Persist as false for it.
constexpr std::string_view kExitPlanMode = "exit_plan_mode";
// The classifier gets a context that expires after this long; any error it returns falls back to
// the score heuristic.
constexpr auto kClassifierLimit = std::chrono::seconds(3);

// Hands back to the system the memory a finished turn, or a session left behind, has freed. A
// turn allocates in proportion to the conversation and to the files it touches (request bodies
// that carry the whole conversation, whole files for diffs and pre-images, tool output) on the
// tasks it runs on; the allocator keeps what each task's arena freed for reuse and returns only
// the top of a heap, so over a long session of many tasks (a turn task per turn, a reader per
// model call, the web server's workers) the resident size climbs while the live data does not.
// Once per turn, after seconds of model time, the trim takes a few milliseconds.
void releaseFreedMemory() { ::malloc_trim(0); }

// The agent reaches the Controller through these, holding it weakly: the Controller owns the
// agent, so a strong reference would keep both alive forever.
class AskerRef : public agent::Asker {
 public:
  explicit AskerRef(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  base::Result<std::vector<event::AskAnswer>> Ask(const base::Context& ctx,
                                                  const std::vector<event::AskQuestion>& questions) override {
    // Once the Controller is gone the lock fails, and the question fails with an error instead of
    // waiting for an answer nobody can give.
    auto c = c_.lock();
    if (!c) return base::Fail("the session has ended");
    return c->Ask(ctx, questions);
  }

 private:
  std::weak_ptr<Controller> c_;
};

// Holds the Controller weakly for the same reason as AskerRef; a note queued after the Controller
// is gone is dropped.
class QueueRef : public memory::Queue {
 public:
  explicit QueueRef(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  void QueueMemory(const std::string& note) override {
    if (auto c = c_.lock()) c->QueueMemory(note);
  }

 private:
  std::weak_ptr<Controller> c_;
};

// Answers for bypass mode: each question gets its first option, so options [A, B] give Selected =
// {"A"}; a question with no options gets an empty selection but still an answer.
std::vector<event::AskAnswer> recommendedAskAnswers(const std::vector<event::AskQuestion>& questions) {
  std::vector<event::AskAnswer> out;
  out.reserve(questions.size());
  for (const auto& q : questions) {
    event::AskAnswer a{.QuestionID = q.ID, .Selected = {}};
    if (!q.Options.empty()) a.Selected.push_back(q.Options.front().Label);
    out.push_back(std::move(a));
  }
  return out;
}

// The NUL separator keeps tool "ab" with subject "c" apart from tool "a" with subject "bc"; the
// key indexes granted_.
std::string grantKey(std::string_view tool, std::string_view subject) {
  std::string k(tool);
  k.push_back('\0');
  k.append(subject);
  return k;
}

// The notes about the workspace that go before a prompt, as one block; "" for none.
std::string workspaceNoticeBlock(const std::vector<std::string>& notes) {
  if (notes.empty()) return "";
  std::string out = "<workspace-notice>\n";
  for (const auto& n : notes) out += "- " + n + "\n";
  return out + "</workspace-notice>\n\n";
}

}  // namespace

// ---- gate ---------------------------------------------------------------------------------------

agent::GateResult GateAdapter::Check(const base::Context& ctx, std::string_view tool, std::string_view args,
                                     bool read_only) {
  // Copies the permission gate's result into the agent's result type, moving the strings.
  auto r = gate_.Check(ctx, tool, args, read_only);
  return {.Allowed = r.Allowed,
          .Reason = std::move(r.Reason),
          .Err = std::move(r.Err),
          .ReadOnlyAllowance = r.ReadOnlyAllowance,
          .UserText = std::move(r.UserText)};
}

// Bypass or auto-approve approves without a prompt and without remembering, so nothing is saved as
// a rule.
base::Result<permission::Approval> GateApprover::Approve(const base::Context& ctx, std::string_view tool,
                                                         std::string_view subject, std::string_view args,
                                                         std::string_view why) {
  auto c = c_.lock();
  if (!c) return base::Fail("the session has ended");
  {
    std::lock_guard lk(c->mu_);
    if (c->auto_approve_ || c->bypass_) return permission::Approval{.Approved = true, .Remember = false};
  }
  // The subject taken from the raw args is shown as the call only when it adds something; when it
  // equals the subject it is cleared so the request does not show the same text twice.
  std::string call = permission::Subject(args);
  if (call == subject) call.clear();
  PL_ASSIGN_OR_RETURN(auto r, c->requestApproval(ctx, std::string(tool), std::string(subject), call, std::string(why)));
  return permission::Approval{.Approved = r.Allowed, .Remember = r.Persist};
}

// Says whether a call could get through: true when it would pass without a prompt, otherwise
// whatever present_ reports, and true when no present_ callback was set; false once the Controller
// is gone.
bool GateApprover::Reachable(std::string_view tool, std::string_view subject) const {
  auto c = c_.lock();
  if (!c) return false;
  std::function<bool()> present;
  {
    std::lock_guard lk(c->mu_);
    if (c->auto_approve_ || c->bypass_ || c->granted_.contains(grantKey(tool, subject))) return true;
    // The callback is copied so it runs after mu_ is released.
    present = c->present_;
  }
  return !present || present();
}

// ---- construction and closing ---------------------------------------------------------------------

std::shared_ptr<Controller> New(Options opts) {
  // init runs only once the shared_ptr owns the Controller, because weak_from_this is empty inside
  // the constructor.
  std::shared_ptr<Controller> c(new Controller(std::move(opts)));
  c->init();
  return c;
}

// Without a Runner the executor runs turns; without a Sink events go to event::Nop; a zero or
// negative ShellLimit becomes two minutes; a missing PluginCtx becomes the background context.
Controller::Controller(Options opts)
    : runner_(opts.Runner ? opts.Runner : std::static_pointer_cast<agent::Runner>(opts.Executor)),
      executor_(std::move(opts.Executor)),
      sink_(opts.Sink ? std::move(opts.Sink) : event::Nop),
      policy_(std::move(opts.Policy)),
      label_(std::move(opts.Label)),
      system_prompt_(std::move(opts.SystemPrompt)),
      session_dir_(std::move(opts.SessionDir)),
      project_trusted_(opts.ProjectTrusted),
      host_(std::move(opts.Host)),
      commands_(std::move(opts.Commands)),
      skills_(std::move(opts.Skills)),
      all_skills_(std::move(opts.AllSkills)),
      hooks_(std::move(opts.Hooks)),
      mem_(std::move(opts.Memory)),
      cleanup_(std::move(opts.Cleanup)),
      classifier_(std::move(opts.Classifier)),
      on_remember_(std::move(opts.OnRemember)),
      jobs_(std::move(opts.Jobs)),
      reg_(std::move(opts.Registry)),
      plugin_ctx_(opts.PluginCtx ? *opts.PluginCtx : base::Context::Background()),
      cp_root_(std::move(opts.CheckpointRoot)),
      balance_url_(std::move(opts.BalanceURL)),
      balance_key_(std::move(opts.BalanceKey)),
      balance_client_(std::move(opts.BalanceClient)),
      shell_limit_(opts.ShellLimit.count() > 0 ? opts.ShellLimit : std::chrono::minutes(2)),
      auto_plan_(NormalizeAutoPlan(opts.AutoPlan)),
      session_path_(std::move(opts.SessionPath)) {}

// The checkpoint store is bound first so the pre-edit hook has a store; without an executor no
// hooks are installed.
void Controller::init() {
  rebindCheckpoints(session_path_);
  if (!executor_) return;
  std::weak_ptr<Controller> self = weak_from_this();
  // Before each change the file is snapshotted into the current store; the pointer is copied under
  // the lock and used outside it, so a rebind during the snapshot does not block on the write.
  executor_->SetPreEditHook([self](const diff::Change& change) {
    auto c = self.lock();
    if (!c) return;
    std::shared_ptr<checkpoint::Store> store;
    {
      std::lock_guard lk(c->mu_);
      store = c->cp_;
    }
    if (store) store->Snapshot(change);
  });
  executor_->SetMemoryQueue(std::make_shared<QueueRef>(self));
  // At the start of a turn the session file is written if it does not exist yet, so a new
  // conversation is on disk from its first turn.
  executor_->SetTurnStartHook([self] {
    if (auto c = self.lock()) c->saveFirstTurn();
  });
}

Controller::~Controller() {
  // Cancelling first lets a running turn return so its task can be joined.
  Cancel();
  // A task still running may start another (a Notification hook), so drain until none is left.
  while (true) {
    std::vector<Task> tasks;
    {
      std::lock_guard lk(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& t : tasks) {
      if (t.Thread.get_id() == std::this_thread::get_id()) {
        // Joining its own thread would fail, so that task is detached and left to finish.
        t.Thread.detach();  // the last reference went away on the Controller's own task
      } else {
        t.Thread.join();
      }
    }
  }
}

// SessionEnd fires only if SessionStart did; closed_ makes runGuarded refuse every later turn.
void Controller::Close() {
  bool started = false;
  {
    std::lock_guard lk(mu_);
    started = started_once_;
    closed_ = true;
  }
  if (started && hooksOn()) hooks_->SessionEnd(base::Context::Background());
  if (jobs_) jobs_->Close();
  if (cleanup_) cleanup_();
}

void Controller::spawn(std::function<void()> fn) {
  // The flag is set after fn returns, so reapTasks can join a task marked done without blocking
  // for long.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(tasks_mu_);
  // Finished tasks are joined on each spawn, so tasks_ holds only tasks still running or just
  // finished.
  reapTasks();
  tasks_.push_back(Task{.Thread = std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        .Done = done});
}

// Joins the tasks that have finished; called with tasks_mu_ held. A finished task has returned
// from its function, so the caller is never one of them.
void Controller::reapTasks() {
  std::erase_if(tasks_, [](Task& t) {
    if (!t.Done->load()) return false;
    t.Thread.join();
    return true;
  });
}

void Controller::emit(const event::Event& e) { sink_->Emit(e); }

// notice and warn both emit a Notice event and differ only in its level.
void Controller::notice(const std::string& text) {
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Level = event::Level::Info;
  e.Text = text;
  emit(e);
}

void Controller::warn(const std::string& text) {
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Level = event::Level::Warn;
  e.Text = text;
  emit(e);
}

// ---- turns ----------------------------------------------------------------------------------------

bool Controller::SendWithRaw(const std::string& text, const std::string& raw) {
  // text is what the model gets after composition; raw is the user's input as typed, used to score
  // auto plan and to label the checkpoint. Returns false when a turn is running or the Controller
  // is closed.
  return runGuarded([this, text, raw](const base::Context& ctx) { return runTurnWithRaw(ctx, text, raw); });
}

bool Controller::runGuarded(std::function<base::Status(const base::Context&)> fn) {
  std::unique_lock lk(mu_);
  // running_ covers spawned turns and sync_running_ covers Run and NewSession, so at most one of
  // them is active.
  if (running_ || sync_running_ || closed_) return false;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Stored so Cancel can stop this turn from another thread.
  cancel_ = cancel;
  running_ = true;
  lk.unlock();
  spawn([this, ctx, cancel, fn = std::move(fn)] {
    base::Status st = fn(ctx);
    {
      // The flags are cleared before TurnDone is emitted, so a listener that starts the next turn
      // on TurnDone is not refused as busy.
      std::lock_guard g(mu_);
      running_ = false;
      cancel_.reset();
    }
    releaseFreedMemory();
    event::Event e;
    e.Kind = event::Kind::TurnDone;
    if (!st) e.Err = ExplainError(st.error());
    emit(e);
    // Cancelling the finished turn's context releases what it holds.
    cancel();
  });
  return true;
}

void Controller::Cancel() {
  // The function is copied under the lock and called outside it, so whatever cancellation triggers
  // does not run under mu_.
  std::optional<base::CancelFunc> cancel;
  {
    std::lock_guard lk(mu_);
    cancel = cancel_;
  }
  if (cancel) (*cancel)();
}

bool Controller::Running() const {
  std::lock_guard lk(mu_);
  return running_ || sync_running_;
}

// Fires SessionStart once, before the first turn; NewSession sets started_once_ itself so this
// does not fire again.
void Controller::maybeSessionStart() {
  {
    std::lock_guard lk(mu_);
    if (started_once_) return;
    started_once_ = true;
  }
  if (hooksOn()) hooks_->SessionStart(base::Context::Background());
}

base::Status Controller::runTurnWithRaw(const base::Context& ctx, const std::string& text, const std::string& raw) {
  maybeSessionStart();
  // Auto plan runs before compose so a turn that switches plan mode on carries the plan
  // instruction in this very prompt.
  maybeAutoPlan(ctx, raw);
  Composed composed = compose(text);
  const std::string prompt = composed.Prompt;
  // The message count before the turn lets finish save only when the turn added messages, and is
  // the checkpoint's boundary.
  const int64_t count = messageCount();
  beginCheckpoint(raw);

  bool stop_armed = false;
  bool auto_approve_armed = false;
  int64_t hook_turn = 0;
  // Every exit goes through finish: it withdraws the auto-approval granted for the plan's
  // implementation, fires Stop when PromptSubmit had let the prompt through, and saves the session
  // if it grew.
  auto finish = [&](base::Status st) {
    if (auto_approve_armed) {
      std::lock_guard lk(mu_);
      auto_approve_ = false;
    }
    if (stop_armed) hooks_->Stop(ctx, LastAssistantText(History()), hook_turn);
    snapshotActivityIfChanged(count);
    return st;
  };

  if (hooksOn()) {
    {
      std::lock_guard lk(mu_);
      hook_turn = ++turn_;
    }
    if (hooks_->PromptSubmit(ctx, prompt, hook_turn).Block) {
      // A blocked prompt puts its notes back so they go out with the next prompt instead of being
      // lost.
      restoreNotes(std::move(composed));
      return finish(base::Ok());
    }
    stop_armed = true;
  }

  if (!runner_) return finish(base::Fail("no agent to run the turn"));
  auto session = executor_ ? executor_->Session() : nullptr;
  // The rewrite version before the run lets afterRewrite tell whether the run compacted the
  // conversation.
  const int64_t rewrites = session ? session->RewriteVersion() : 0;
  base::Status st = runner_->Run(ctx, prompt);
  afterRewrite(session, rewrites);
  if (!st) return finish(st);

  if (!PlanMode()) return finish(base::Ok());
  // The last assistant reply is the plan; an empty one asks nothing and leaves plan mode on.
  const std::string plan = LastAssistantText(History());
  if (plan.empty()) return finish(base::Ok());
  // Plan approval has an empty subject, so it is never covered by a session grant; a denial
  // returns Ok and leaves plan mode on for the next turn.
  auto approved = requestApproval(ctx, std::string(kExitPlanMode), "");
  if (!approved) return finish(base::Fail(approved.error()));
  if (!approved->Allowed) return finish(base::Ok());

  // Plan mode goes off before the second run so writers are allowed; auto_approve_ lets its tool
  // calls through without prompts until finish resets it.
  SetPlanMode(false);
  seedPlanTodos(plan);
  {
    std::lock_guard lk(mu_);
    auto_approve_ = true;
  }
  auto_approve_armed = true;
  return finish(runner_->Run(ctx, std::string(kPlanApprovedPrompt)));
}

// Runs a turn on the caller's thread: no auto plan, no checkpoint and no plan approval, and of the
// queued notes only the workspace notes go with the text; memory and job notes stay queued. Fails
// with ErrBusy while any turn runs.
base::Status Controller::Run(const base::Context& ctx, const std::string& text) {
  {
    std::lock_guard lk(mu_);
    if (running_ || sync_running_) return base::Fail(ErrBusy);
    sync_running_ = true;
  }
  maybeSessionStart();
  const int64_t count = messageCount();
  bool stop_armed = false;
  auto finish = [&](base::Status st) {
    if (stop_armed) {
      int64_t t = 0;
      {
        std::lock_guard lk(mu_);
        t = turn_;
      }
      hooks_->Stop(ctx, LastAssistantText(History()), t);
    }
    snapshotActivityIfChanged(count);
    {
      std::lock_guard lk(mu_);
      sync_running_ = false;
    }
    releaseFreedMemory();
    return st;
  };
  if (hooksOn()) {
    int64_t t = 0;
    {
      std::lock_guard lk(mu_);
      t = ++turn_;
    }
    if (hooks_->PromptSubmit(ctx, text, t).Block) return finish(base::Ok());
    stop_armed = true;
  }
  if (!runner_) return finish(base::Fail("no agent to run the turn"));
  // The task goes as given, but for the workspace notes: the model learns what the user was told.
  std::vector<std::string> notes;
  {
    std::lock_guard lk(mu_);
    notes.swap(pending_workspace_);
  }
  auto session = executor_ ? executor_->Session() : nullptr;
  const int64_t rewrites = session ? session->RewriteVersion() : 0;
  base::Status st = runner_->Run(ctx, workspaceNoticeBlock(notes) + text);
  afterRewrite(session, rewrites);
  return finish(std::move(st));
}

// ---- prompt composition -----------------------------------------------------------------------------

std::string Controller::Compose(const std::string& text) { return compose(text).Prompt; }

// The queued notes are taken under the lock so each is sent once. Blocks go in this order:
// background jobs, memory update, workspace notice, plan instruction, then the text; a job note
// kept from a blocked prompt comes before the jobs finished since.
Controller::Composed Controller::compose(const std::string& text) {
  Composed c;
  bool plan_mode = false;
  std::string kept_job;
  {
    std::lock_guard lk(mu_);
    c.MemoryNotes.swap(pending_memory_);
    c.WorkspaceNotes.swap(pending_workspace_);
    plan_mode = plan_mode_;
    kept_job.swap(pending_job_note_);
  }
  c.JobNote = std::move(kept_job);
  if (jobs_) {
    std::string fresh = jobs_->DrainCompletedNote();
    if (!fresh.empty()) c.JobNote = c.JobNote.empty() ? fresh : c.JobNote + "\n" + fresh;
  }
  std::string out;
  if (!c.JobNote.empty()) out += "<background-jobs>\n" + c.JobNote + "\n</background-jobs>\n\n";
  if (!c.MemoryNotes.empty()) {
    out += "<memory-update>\nThe following project-memory changes were just made and apply from now on:\n";
    for (const auto& n : c.MemoryNotes) out += "- " + n + "\n";
    out += "</memory-update>\n\n";
  }
  out += workspaceNoticeBlock(c.WorkspaceNotes);
  if (plan_mode) out += kPlanModeInstruction;
  out += text;
  c.Prompt = std::move(out);
  return c;
}

// Notes are put back in front of any queued while the prompt was blocked, so the older ones still
// go first; the same holds for the job note, joined ahead of the newer one with a newline.
void Controller::restoreNotes(Composed c) {
  std::lock_guard lk(mu_);
  pending_memory_.insert(pending_memory_.begin(), std::make_move_iterator(c.MemoryNotes.begin()),
                         std::make_move_iterator(c.MemoryNotes.end()));
  pending_workspace_.insert(pending_workspace_.begin(), std::make_move_iterator(c.WorkspaceNotes.begin()),
                            std::make_move_iterator(c.WorkspaceNotes.end()));
  if (!c.JobNote.empty()) {
    pending_job_note_ = pending_job_note_.empty() ? std::move(c.JobNote) : c.JobNote + "\n" + pending_job_note_;
  }
}

void Controller::QueueMemory(const std::string& note) {
  std::lock_guard lk(mu_);
  pending_memory_.push_back(note);
  // Runs with mu_ held, so the memory reload and the queued note change together.
  reloadMemoryLocked();
}

void Controller::QueueWorkspaceNote(const std::string& note) {
  std::lock_guard lk(mu_);
  pending_workspace_.push_back(note);
}

// ---- automatic plan mode --------------------------------------------------------------------------

void Controller::maybeAutoPlan(const base::Context& ctx, const std::string& raw) {
  if (!shouldAutoPlan(ctx, raw)) return;
  SetPlanMode(true);
  notice("auto plan: task looks multi-step; drafting a plan first");
}

// Auto plan needs the setting "on", plan mode off and bypass off. A score of 0 or less never
// plans; without a classifier 2 or more plans; 3 or more plans without asking; 1 or 2 asks the
// classifier. With a classifier that fails, score 2 plans and score 1 does not.
bool Controller::shouldAutoPlan(const base::Context& ctx, const std::string& raw) {
  {
    std::lock_guard lk(mu_);
    if (auto_plan_ != "on" || plan_mode_ || bypass_) return false;
  }
  const int score = AutoPlanScore(raw);
  if (score <= 0) return false;
  if (!classifier_) return score >= 2;
  if (score >= 3) return true;
  auto [cctx, cancel] = ctx.WithTimeout(kClassifierLimit);
  auto verdict = classifier_->NeedsPlan(cctx, raw, score);
  cancel();
  if (!verdict) {
    notice("auto plan classifier failed; falling back to heuristic: " + verdict.error().Message());
    return score >= 2;
  }
  if (verdict->NeedsPlan && !verdict->Reason.empty()) notice("auto plan classifier: " + verdict->Reason);
  return verdict->NeedsPlan;
}

void Controller::SetAutoPlan(std::string_view setting) {
  // Normalized outside the lock; only the store happens under it.
  std::string v = NormalizeAutoPlan(setting);
  std::lock_guard lk(mu_);
  auto_plan_ = std::move(v);
}

// ---- approvals, questions, bypass, plan mode ------------------------------------------------------

void Controller::EnableInteractiveApproval(std::function<bool()> present) {
  if (!executor_) return;
  {
    std::lock_guard lk(mu_);
    present_ = std::move(present);
  }
  permission::Gate gate{.Policy = policy_,
                        .Approver = std::make_shared<GateApprover>(weak_from_this()),
                        .OnRemember = on_remember_};
  executor_->SetGate(std::make_shared<GateAdapter>(std::move(gate)));
  executor_->SetAsker(std::make_shared<AskerRef>(weak_from_this()));
}

base::Result<Controller::ApprovalOutcome> Controller::requestApproval(const base::Context& ctx,
                                                                      const std::string& tool,
                                                                      const std::string& subject,
                                                                      const std::string& call,
                                                                      const std::string& reason) {
  const std::string key = grantKey(tool, subject);
  // Read only under mu_; checked again after prompt_mu_ is taken, because a grant or bypass made
  // while this request queued behind another prompt may now cover it.
  auto passes = [&] { return bypass_ || auto_approve_ || granted_.contains(key); };
  {
    std::lock_guard lk(mu_);
    if (passes()) return ApprovalOutcome{.Allowed = true, .Persist = false};
  }
  // Held until the reply arrives, so one approval or question is pending at a time.
  std::lock_guard prompt(prompt_mu_);
  std::string id;
  auto reply = std::make_shared<Reply>();
  {
    std::lock_guard lk(mu_);
    if (passes()) return ApprovalOutcome{.Allowed = true, .Persist = false};
    // A request whose turn ended while it queued is not shown: nobody could answer it.
    if (auto err = ctx.Err()) return base::Fail(*err);
    // next_id_ is shared with questions, so approval and question IDs never collide.
    id = std::to_string(++next_id_);
    // The reply is registered before the event goes out, so an answer that comes at once finds it.
    approvals_[id] = reply;
  }
  event::Event e;
  e.Kind = event::Kind::ApprovalRequest;
  e.Approval = {.ID = id, .Tool = tool, .Subject = subject, .Call = call, .Reason = reason};
  emit(e);
  if (hooksOn()) {
    std::string message = "approval needed: " + tool;
    if (!subject.empty()) message += " " + subject;
    // The Notification hook runs on its own task so it cannot delay the prompt; the task captures
    // hooks_ and the message by value.
    spawn([hooks = hooks_, ctx, message] { hooks->Notification(ctx, message); });
  }
  auto r = reply->Wait(ctx);
  // A wait that fails, as when the turn is cancelled, removes the entry, so a late answer to that
  // ID is ignored.
  if (!r) {
    std::lock_guard lk(mu_);
    approvals_.erase(id);
    return base::Fail(r.error());
  }
  const bool plan = tool == kExitPlanMode;
  // A session grant records the key, so later calls with the same tool and subject pass without
  // asking; plan approval is never recorded.
  if (r->Allow && r->Session && !plan) {
    {
      std::lock_guard lk(mu_);
      granted_.insert(key);
    }
    // Later calls like this one run without a question: the transcript keeps the grant, so the
    // writer can see why.
    const std::string what = subject.empty() ? tool : tool + " " + subject;
    const bool saved = r->Persist && on_remember_;
    notice((saved ? "always allowed (saved as a rule for later sessions): "
                  : "allowed for the rest of this session: ") +
           what + " — later calls like it run without asking");
  }
  return ApprovalOutcome{.Allowed = r->Allow, .Persist = r->Persist && !plan};
}

// An unknown or already answered ID is ignored; the entry is removed before Set, so a second
// answer to the same ID does nothing.
void Controller::Approve(const std::string& id, bool allow, bool session, bool persist) {
  std::shared_ptr<Reply> q;
  {
    std::lock_guard lk(mu_);
    auto it = approvals_.find(id);
    if (it == approvals_.end()) return;
    q = std::move(it->second);
    approvals_.erase(it);
  }
  q->Set({.Allow = allow, .Session = session, .Persist = persist});
}

// Follows requestApproval: bypass answers with the first option of each question, the check is
// repeated under prompt_mu_, and a turn already ended gets its error instead of a prompt.
base::Result<std::vector<event::AskAnswer>> Controller::Ask(const base::Context& ctx,
                                                            const std::vector<event::AskQuestion>& questions) {
  {
    std::lock_guard lk(mu_);
    if (bypass_) return recommendedAskAnswers(questions);
  }
  std::lock_guard prompt(prompt_mu_);
  std::string id;
  auto answers = std::make_shared<Answers>();
  {
    std::lock_guard lk(mu_);
    if (bypass_) return recommendedAskAnswers(questions);
    if (auto err = ctx.Err()) return base::Fail(*err);
    id = std::to_string(++next_id_);
    asks_[id] = answers;
  }
  event::Event e;
  e.Kind = event::Kind::AskRequest;
  e.Ask = {.ID = id, .Questions = questions};
  emit(e);
  auto r = answers->Wait(ctx);
  if (!r) {
    std::lock_guard lk(mu_);
    asks_.erase(id);
    return base::Fail(r.error());
  }
  return std::move(*r);
}

void Controller::AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) {
  std::shared_ptr<Answers> q;
  {
    std::lock_guard lk(mu_);
    auto it = asks_.find(id);
    if (it == asks_.end()) return;
    q = std::move(it->second);
    asks_.erase(it);
  }
  q->Set(std::move(answers));
}

// Switching bypass on allows every pending approval, for this call only and never remembered;
// pending questions stay open, and switching it off changes nothing already answered.
void Controller::SetBypass(bool on) {
  std::map<std::string, std::shared_ptr<Reply>> pending;
  {
    std::lock_guard lk(mu_);
    bypass_ = on;
    if (on) pending.swap(approvals_);
  }
  for (auto& [id, q] : pending) q->Set({.Allow = true, .Session = false, .Persist = false});
}

bool Controller::Bypass() const {
  std::lock_guard lk(mu_);
  return bypass_;
}

void Controller::SetPlanMode(bool on) {
  {
    std::lock_guard lk(mu_);
    plan_mode_ = on;
  }
  // Mirrored into the executor so it can act on plan mode during the run.
  if (executor_) executor_->SetPlanMode(on);
}

bool Controller::PlanMode() const {
  std::lock_guard lk(mu_);
  return plan_mode_;
}

void Controller::seedPlanTodos(std::string_view plan) {
  std::string seed = PlanTodosJSON(plan);
  if (seed.empty()) return;
  event::Event e;
  e.Kind = event::Kind::ToolDispatch;
  e.Tool.ID = "plan-seed";
  e.Tool.Name = "todo_write";
  e.Tool.Args = std::move(seed);
  e.Tool.ReadOnly = true;
  emit(e);
  e.Kind = event::Kind::ToolResult;
  e.Tool.Output = "task list seeded from the approved plan";
  emit(e);
}

// ---- checkpoints --------------------------------------------------------------------------------

void Controller::rebindCheckpoints(const std::string& path) {
  // The store reads its directory; that happens before the lock is taken.
  auto store = checkpoint::New(CheckpointDir(path), cp_root_);
  std::lock_guard lk(mu_);
  cp_ = store;
  cp_turn_ = store->NextTurn();
  cp_bound_ = store->Bounds();
}

// Records the message count at the turn's start as its boundary: with 7 messages before turn 3,
// cp_bound_[3] = 7, and going back to turn 3 cuts the conversation at index 7.
void Controller::beginCheckpoint(const std::string& prompt) {
  if (!executor_) return;
  const int64_t count = messageCount();
  std::shared_ptr<checkpoint::Store> store;
  int64_t turn = 0;
  {
    std::lock_guard lk(mu_);
    if (!cp_) return;
    store = cp_;
    turn = cp_turn_++;
    cp_bound_[turn] = count;
  }
  store->Begin(turn, prompt, count);
}

std::map<int64_t, int64_t> Controller::CheckpointBounds() const {
  std::lock_guard lk(mu_);
  return cp_bound_;
}

// Drops boundaries of turns from from_turn on and those pointing past above_index: with bounds
// {1:3, 2:9} and above_index 5, only turn 1 remains.
void Controller::forgetBounds(int64_t from_turn, int64_t above_index) {
  std::shared_ptr<checkpoint::Store> store;
  {
    std::lock_guard lk(mu_);
    std::erase_if(cp_bound_, [&](const auto& b) { return b.first >= from_turn || b.second > above_index; });
    store = cp_;
  }
  if (store) store->ForgetIndexes(from_turn, above_index);
}

void Controller::afterRewrite(const std::shared_ptr<agent::Session>& session, int64_t before) {
  if (!session || session->RewriteVersion() == before) return;
  // Compaction replaces the messages after the system message; a boundary that pointed past it
  // would cut the conversation at the wrong message.
  const int64_t first = session->Read([](const std::vector<provider::Message>& msgs) -> int64_t {
    return !msgs.empty() && msgs.front().Role == provider::kRoleSystem ? 1 : 0;
  });
  // With INT64_MAX as the turn, only the index test drops boundaries: with a system message first,
  // every boundary past index 1 goes and those at 0 or 1 stay.
  forgetBounds(std::numeric_limits<int64_t>::max(), first);
}

// Used by NewSession to keep turns out while it swaps the session.
bool Controller::takeGuard() {
  std::lock_guard lk(mu_);
  if (running_ || sync_running_) return false;
  sync_running_ = true;
  return true;
}

void Controller::releaseGuard() {
  std::lock_guard lk(mu_);
  sync_running_ = false;
}

// ---- sessions -----------------------------------------------------------------------------------

int64_t Controller::messageCount() const {
  if (!executor_) return 0;
  return static_cast<int64_t>(executor_->Session()->Size());
}

std::vector<provider::Message> Controller::History() const {
  if (!executor_) return {};
  return executor_->Session()->Snapshot();
}

std::string Controller::SessionPath() const {
  std::lock_guard lk(mu_);
  return session_path_;
}

// Nothing is written without a path or a conversation with content; a plain snapshot makes sure
// the branch metadata exists before saving, while an activity snapshot touches it after saving.
base::Status Controller::snapshot(bool touch) {
  const std::string path = SessionPath();
  if (!executor_ || path.empty()) return base::Ok();
  auto session = executor_->Session();
  if (!session->HasContent()) return base::Ok();
  if (!touch) PL_RETURN_IF_ERROR(agent::EnsureBranchMeta(path));
  PL_RETURN_IF_ERROR(session->Save(path));
  if (touch) return agent::TouchBranchMeta(path);
  return base::Ok();
}

base::Status Controller::Snapshot() { return snapshot(false); }
base::Status Controller::SnapshotActivity() { return snapshot(true); }

void Controller::saveFirstTurn() {
  const std::string path = SessionPath();
  if (path.empty()) return;
  std::error_code ec;
  // Writes only when nothing is at the path; an error checking the path also skips the write.
  if (std::filesystem::exists(path, ec) || ec) return;
  if (auto st = Snapshot(); !st) base::log::Warn("controller: first save", {{"err", st.error().Message()}});
}

void Controller::snapshotActivityIfChanged(int64_t count) {
  // Saves only when the turn added messages, so a blocked prompt or a run that failed before
  // adding any leaves the file as it was.
  if (messageCount() <= count) return;
  if (auto st = SnapshotActivity(); !st) base::log::Warn("controller: activity snapshot", {{"err", st.error().Message()}});
}

base::Status Controller::NewSession() {
  if (!executor_) return base::Ok();
  // The guard refuses while a turn runs; Release gives it back on every return.
  if (!takeGuard()) return base::Fail(ErrBusy);
  struct Release {
    Controller* C;
    ~Release() { C->releaseGuard(); }
  } release{this};
  // The old conversation is saved first; if that fails nothing has changed yet.
  PL_RETURN_IF_ERROR(Snapshot());
  if (hooksOn()) hooks_->SessionEnd(base::Context::Background());
  std::string path;
  {
    std::lock_guard lk(mu_);
    // Without a session directory the old path would take the new conversation over the old
    // file; the new conversation stays unsaved instead.
    session_path_ = session_dir_.empty() ? std::string() : agent::NewSessionPath(session_dir_, label_);
    path = session_path_;
  }
  executor_->SetSession(agent::NewSession(system_prompt_));
  rebindCheckpoints(path);
  {
    std::lock_guard lk(mu_);
    // started_once_ is set directly because SessionStart fires just below, so maybeSessionStart
    // must not fire it again.
    started_once_ = true;
  }
  if (hooksOn()) hooks_->SessionStart(base::Context::Background());
  releaseFreedMemory();
  return base::Ok();
}

void Controller::Resume(std::shared_ptr<agent::Session> session, const std::string& path) {
  // No hooks fire here; the checkpoints follow the resumed path.
  if (executor_) executor_->SetSession(std::move(session));
  {
    std::lock_guard lk(mu_);
    session_path_ = path;
  }
  rebindCheckpoints(path);
}

void Controller::SetSessionPath(const std::string& path) {
  {
    std::lock_guard lk(mu_);
    session_path_ = path;
  }
  rebindCheckpoints(path);
}

// ---- accessors ----------------------------------------------------------------------------------

std::shared_ptr<plugin::Host> Controller::Host() const {
  // The host has its own mutex, separate from mu_.
  std::lock_guard lk(host_mu_);
  return host_;
}

std::shared_ptr<memory::Set> Controller::Memory() const {
  std::lock_guard lk(mu_);
  return mem_;
}

std::shared_ptr<const provider::Usage> Controller::LastUsage() const {
  return executor_ ? executor_->LastUsage() : nullptr;
}

// Returns the prompt tokens of the last call and the context window; the tokens are 0 before any
// call has reported usage.
std::pair<int64_t, int64_t> Controller::ContextSnapshot() const {
  if (!executor_) return {0, 0};
  auto u = executor_->LastUsage();
  return {u ? u->PromptTokens : 0, executor_->ContextWindow()};
}

double Controller::CompactRatio() const { return executor_ ? executor_->CompactRatio() : 0; }

agent::CacheTotals Controller::SessionCache() const { return executor_ ? executor_->SessionCache() : agent::CacheTotals{}; }

}  // namespace penlark::control
