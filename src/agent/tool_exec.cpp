// Tool-call execution: the dispatch events with their diff previews, the grouping of consecutive
// read-only calls into parallel batches, the checks before each call, the context a tool runs
// in, evidence receipts, the shaping of error and oversized outputs, the result events and the
// loop guard that stops the model from repeating a failing call.
#include "agent/tool_exec.h"

#include <semaphore>
#include <string_view>
#include <thread>

#include "agent/agent.h"
#include "base/format.h"
#include "base/json.h"
#include "jobs/jobs.h"
#include "memory/queue.h"

namespace penlark::agent {

struct Agent::Outcome {
  std::string Output{};  // the text returned to the model
  bool Blocked = false;
  bool Failed = false;   // the tool ran and returned an error, or the tool is unknown
  std::string ErrMsg{};  // the short error shown in the result event; empty on success
  bool Truncated = false;
  std::string TruncMsg{};
};

namespace {

constexpr size_t kMaxParallelCalls = 8;

// Steps that always run on the turn's task, one at a time: they read or change the ledger that
// later calls of the same reply depend on.
bool SequentialOnly(std::string_view name) { return name == "complete_step" || name == "todo_write"; }

// Whether a task call asked to run in the background; unreadable arguments count as not.
bool RunsInBackground(std::string_view args) {
  auto v = base::json::Parse(args);
  if (!v || !v->is_object()) return false;
  auto it = v->find("run_in_background");
  return it != v->end() && it->is_boolean() && it->get<bool>();
}

// Runs fn; the text of any exception it throws, or nullopt. A tool is outside code as far as the
// turn is concerned: what it throws becomes its call's error, never the end of the process (a
// throw on a parallel batch's task would terminate it).
template <class F>
std::optional<std::string> thrownText(F&& fn) {
  try {
    std::forward<F>(fn)();
    return std::nullopt;
  } catch (const std::exception& e) {
    std::string text = e.what();
    return text.empty() ? std::string("exception without a message") : text;
  } catch (...) {
    return std::string("unknown exception");
  }
}

std::string FirstLine(std::string_view s) {
  size_t nl = s.find('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(0, nl));
}

}  // namespace

std::vector<std::string> Agent::executeTools(const base::Context& ctx,
                                             const std::vector<provider::ToolCall>& calls) {
  const size_t n = calls.size();
  std::vector<std::shared_ptr<tool::Tool>> found(n);
  std::vector<bool> read_only(n, false);

  // Every dispatch event goes out before the first call runs.
  for (size_t i = 0; i < n; ++i) {
    found[i] = tools_->Get(calls[i].Name);
    read_only[i] = found[i] && found[i]->ReadOnly();
    event::Event e;
    e.Kind = event::Kind::ToolDispatch;
    e.Tool.ID = calls[i].ID;
    e.Tool.Name = calls[i].Name;
    e.Tool.Args = calls[i].Arguments;
    e.Tool.ReadOnly = read_only[i];
    std::optional<diff::Change> change;
    // A preview that throws shows no diff; the call itself reports the failure.
    (void)thrownText([&] { change = tool::PreviewChange(found[i], calls[i].Arguments); });
    if (change) {
      e.Tool.FileDiff =
          event::FileDiff{.Diff = change->Diff, .Added = change->Added, .Removed = change->Removed};
    }
    emit(std::move(e));
  }

  std::vector<Outcome> outcomes(n);
  size_t start = 0;
  while (start < n) {
    auto parallelisable = [&](size_t i) { return read_only[i] && !SequentialOnly(calls[i].Name); };
    size_t end = start + 1;
    if (parallelisable(start)) {
      while (end < n && parallelisable(end)) ++end;
    }
    if (end - start > 1) {
      // One task per call, at most kMaxParallelCalls at once: the launch waits for a free slot.
      std::counting_semaphore<kMaxParallelCalls> slots(kMaxParallelCalls);
      std::vector<std::thread> tasks;
      tasks.reserve(end - start);
      for (size_t i = start; i < end; ++i) {
        slots.acquire();
        tasks.emplace_back([this, &ctx, &calls, &outcomes, &slots, i] {
          outcomes[i] = executeOne(ctx, calls[i]);
          slots.release();
        });
      }
      for (auto& t : tasks) t.join();
    } else {
      outcomes[start] = executeOne(ctx, calls[start]);
    }
    start = end;
  }

  std::vector<std::string> outputs(n);
  for (size_t i = 0; i < n; ++i) {
    event::Event e;
    e.Kind = event::Kind::ToolResult;
    e.Tool.ID = calls[i].ID;
    e.Tool.Name = calls[i].Name;
    e.Tool.Args = calls[i].Arguments;
    e.Tool.Output = outcomes[i].Output;
    e.Tool.Err = outcomes[i].ErrMsg;
    e.Tool.ReadOnly = read_only[i];
    e.Tool.Truncated = outcomes[i].Truncated;
    emit(std::move(e));
    if (outcomes[i].Truncated) notice(event::Level::Info, outcomes[i].TruncMsg);
    outputs[i] = outcomes[i].Output;
  }

  loopGuard(calls, outcomes, outputs);
  return outputs;
}

Agent::Outcome Agent::executeOne(const base::Context& ctx, const provider::ToolCall& call) {
  const std::string& name = call.Name;
  const std::string& args = call.Arguments;

  std::shared_ptr<tool::Tool> t = tools_->Get(name);
  if (!t) {
    return Outcome{.Output = base::Sprintf("error: unknown tool %q", name),
                   .Failed = true,
                   .ErrMsg = base::Sprintf("unknown tool %q", name)};
  }
  const bool ro = t->ReadOnly();

  if (plan_mode_.load() && !ro) {
    return Outcome{
        .Output = base::Sprintf(
            "blocked: %q is a writer tool and plan mode is read-only. Keep exploring with read-only "
            "tools, then write your plan as your reply — the user will be asked to approve it before "
            "any changes are made.",
            name),
        .Blocked = true,
        .ErrMsg = "blocked: plan mode is read-only"};
  }

  tool::Grant grant = tool::Grant::Approved;
  if (gate_) {
    GateResult g = gate_->Check(ctx, name, args, ro);
    if (g.ReadOnlyAllowance) grant = tool::Grant::ReadOnly;
    if (g.Err) {
      return Outcome{.Output = base::Sprintf("blocked: %s (%v)", g.Reason, *g.Err),
                     .Blocked = true,
                     .ErrMsg = base::Sprintf("blocked: %v", *g.Err)};
    }
    if (!g.Allowed) {
      return Outcome{
          .Output = "blocked: " + g.Reason,
          .Blocked = true,
          .ErrMsg = g.UserText.empty() ? std::string("blocked by permission policy") : "blocked: " + g.UserText};
    }
  }

  if (hooks_) {
    HookDecision d = hooks_->PreToolUse(ctx, name, args);
    if (d.Block) {
      return Outcome{
          .Output = "blocked: " + (d.Reason.empty() ? std::string("blocked by a PreToolUse hook") : d.Reason),
          .Blocked = true,
          .ErrMsg = "blocked by PreToolUse hook"};
    }
  }

  // The checkpoint hook sees the change before the writer makes it; a failed preview only
  // skips the snapshot.
  // A preview that throws stops the call: running the writer without its snapshot would leave a
  // change that rewinding cannot undo.
  if (on_pre_edit_ && !ro) {
    if (auto* pv = dynamic_cast<tool::Previewer*>(t.get())) {
      std::optional<diff::Change> change;
      if (auto thrown = thrownText([&] {
            if (auto c = pv->Preview(args)) change = std::move(*c);
          })) {
        return Outcome{.Output = "error: " + *thrown, .Failed = true, .ErrMsg = FirstLine(*thrown)};
      }
      if (change) on_pre_edit_(*change);
    }
  }

  base::Context cctx = WithCallContext(ctx, CallInfo{.ParentID = call.ID,
                                                     .Sink = sink_,
                                                     .Asker = asker_,
                                                     .Gate = gate_,
                                                     .PreEdit = on_pre_edit_,
                                                     .Hooks = tool_use_hooks_});
  // Set for every call, so that the grant of an outer call never passes to a sub-agent's calls.
  cctx = tool::WithGrant(cctx, grant);
  if (evidence_) cctx = evidence::WithLedger(cctx, evidence_);
  if (!project_checks_.empty()) cctx = instruction::WithChecks(cctx, project_checks_);
  if (jobs_) cctx = jobs::WithManager(cctx, jobs_);
  if (mem_queue_) cctx = memory::WithQueue(cctx, mem_queue_);
  auto sink = sink_;
  std::string id = call.ID;
  cctx = tool::WithProgress(cctx, [sink, id](const std::string& text) {
    event::Event e;
    e.Kind = event::Kind::ToolProgress;
    e.Tool.ID = id;
    e.Tool.Output = text;
    sink->Emit(e);
  });
  cctx = tool::WithNotice(cctx, [sink, told = told_](const std::string& text) {
    {
      std::lock_guard lock(told->Mu);
      if (!told->Texts.insert(text).second) return false;
    }
    event::Event e;
    e.Kind = event::Kind::Notice;
    e.Level = event::Level::Warn;
    e.Text = text;
    sink->Emit(e);
    return true;
  });

  tool::ExecResult res;
  if (auto thrown = thrownText([&] { res = t->Execute(cctx, args); })) {
    res = tool::ExecResult{.Output = "", .Err = base::Error(*thrown)};
  }
  const bool ok = !res.Err.has_value();

  // A failed complete_step leaves no receipt, so the readiness gate still asks for one.
  if (evidence_ && (ok || name != "complete_step")) {
    evidence_->Record(evidence::ReceiptFromToolCall(name, args, ok, ro));
  }
  if (hooks_) hooks_->PostToolUse(ctx, name, args, res.Output);

  Outcome out;
  if (!ok) {
    std::string detail;
    if (base::json::Valid(args)) {
      detail = std::move(res.Output);
    } else {
      detail = std::move(res.Output);
      while (!detail.empty() && detail.back() == '\n') detail.pop_back();
      detail += "\nThe arguments were not valid JSON. Re-emit them exactly per this schema:\n";
      detail += t->Schema();
    }
    Shortened s = ShortenOutput(base::Sprintf("error: %v\n%s", *res.Err, detail));
    out.Output = std::move(s.Text);
    out.Truncated = s.Truncated;
    out.TruncMsg = std::move(s.Notice);
    out.Failed = true;
    out.ErrMsg = FirstLine(res.Err->Message());
    return out;
  }

  if (hooks_ && name == "task" && !RunsInBackground(args)) hooks_->SubagentStop(ctx, res.Output);
  Shortened s = ShortenOutput(res.Output);
  out.Output = std::move(s.Text);
  out.Truncated = s.Truncated;
  out.TruncMsg = std::move(s.Notice);
  return out;
}

void Agent::loopGuard(const std::vector<provider::ToolCall>& calls, const std::vector<Outcome>& outcomes,
                      std::vector<std::string>& outputs) {
  // A signature exists only when every call failed with an error and none was blocked.
  std::string sig;
  bool all_failed = !calls.empty();
  for (size_t i = 0; i < calls.size() && all_failed; ++i) {
    if (outcomes[i].Blocked || !outcomes[i].Failed) {
      all_failed = false;
      break;
    }
    sig += calls[i].Name;
    sig += '\0';
    sig += outcomes[i].ErrMsg;
    sig += '\0';
  }
  if (!all_failed) {
    storm_sig_.clear();
    storm_count_ = 0;
    return;
  }
  if (sig != storm_sig_) {
    storm_sig_ = std::move(sig);
    storm_count_ = 1;
    return;
  }
  ++storm_count_;
  if (storm_count_ < 3) return;

  std::string in_text, in_notice;
  if (calls.size() == 1) {
    in_text = base::Quote(calls[0].Name);
    in_notice = calls[0].Name;
  } else {
    in_text = base::Sprintf("this batch of %d tool calls", calls.size());
    in_notice = base::Sprintf("a batch of %d calls", calls.size());
  }
  outputs[0] += base::Sprintf(
      "\n\n"
      "[loop guard] %s has now failed %d times in a row with the same error. "
      "Re-sending it — even with the wording changed — will not help: the calls keep failing the same way. "
      "Change approach: if an argument is being truncated, write less in one call and split the work into several smaller calls; otherwise fix the arguments, use a different tool, or explain the blocker in your final answer.",
      in_text, storm_count_);
  notice(event::Level::Warn,
         base::Sprintf("loop guard: %s failed %d× the same way — nudging the model to change approach",
                       in_notice, storm_count_));
}

}  // namespace penlark::agent
