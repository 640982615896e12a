/*
 * Carries out the agent's turn loop. Run appends the user's message, then each round streams a
 * reply through streamReply, which turns chunks into events and collects text, reasoning, tool
 * calls and usage. Run then records the assistant message and either executes the tool calls and
 * loops, or asks readinessCheck whether the evidence ledger shows the work finished. Each reply's
 * usage feeds the cache diagnostics, which compare this round's prompt-prefix shape with the last
 * one, and the running session hit and miss totals.
 */
#include "agent/agent.h"

#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "provider/retry.h"

namespace penlark::agent {

namespace {

using base::strings::TrimSpace;

// The text the prompt cache sees first: every system message, joined with line feeds.
std::string SystemPromptText(const std::vector<provider::Message>& msgs) {
  // For example, system messages "A" and "B" give "A\nB"; with no system message the result is
  // empty.
  std::string out;
  bool first = true;
  for (const auto& m : msgs) {
    if (m.Role != provider::kRoleSystem) continue;
    if (!first) out += '\n';
    out += m.Content;
    first = false;
  }
  return out;
}

// The warning a finish reason deserves, or "" for a normal end.
std::string_view FinishNotice(std::string_view reason) {
  if (reason == "length") return "response truncated: hit max output tokens";
  if (reason == "content_filter") return "response blocked by content filter";
  if (reason == "repetition_truncation") return "response truncated: model repetition detected";
  // Any other reason, including an empty one, is a normal end and produces no warning in Run.
  return {};
}

// The first two failed checks add a corrective user message and go round again; the third ends the
// turn with an error.
constexpr int kMaxReadinessFailures = 3;

}  // namespace

std::shared_ptr<Agent> New(std::shared_ptr<provider::Provider> prov, std::shared_ptr<tool::Registry> tools,
                           std::shared_ptr<agent::Session> session, std::shared_ptr<event::Sink> sink,
                           Options opts) {
  // Built with new because the constructor is private and make_shared could not reach it; New is a
  // friend.
  std::shared_ptr<Agent> a(new Agent());
  a->prov_ = std::move(prov);
  // A null registry becomes an empty one, so tools_ is never null for Run and isReadOnlyTool.
  a->tools_ = tools ? std::move(tools) : std::make_shared<tool::Registry>();
  a->session_ = std::move(session);
  a->max_steps_ = opts.MaxSteps;
  a->temperature_ = opts.Temperature;
  a->pricing_ = std::move(opts.Pricing);
  a->sink_ = sink ? std::move(sink) : event::Nop;
  a->gate_ = std::move(opts.Gate);
  a->hooks_ = std::move(opts.Hooks);
  if (a->hooks_) a->tool_use_hooks_ = std::make_shared<ToolUseHooks>(a->hooks_);
  a->jobs_ = std::move(opts.Jobs);
  a->evidence_ = evidence::NewLedger();
  a->project_checks_ = std::move(opts.ProjectChecks);
  a->context_window_ = opts.ContextWindow;
  // Zero or negative ratios fall back to their defaults; for example, a SoftCompactRatio of -1
  // becomes 0.5.
  a->soft_compact_ratio_ = opts.SoftCompactRatio > 0 ? opts.SoftCompactRatio : 0.5;
  a->compact_ratio_ = opts.CompactRatio > 0 ? opts.CompactRatio : 0.8;
  a->compact_force_ratio_ = opts.CompactForceRatio > 0 ? opts.CompactForceRatio : 0.9;
  a->recent_keep_ = opts.RecentKeep > 0 ? opts.RecentKeep : 2;
  a->archive_dir_ = std::move(opts.ArchiveDir);
  return a;
}

std::shared_ptr<agent::Session> Agent::Session() const {
  std::lock_guard lk(sess_mu_);
  // Returns a copy of the pointer, so a caller keeps the old session alive even if SetSession
  // swaps it mid-round.
  return session_;
}

void Agent::SetSession(std::shared_ptr<agent::Session> s) {
  std::lock_guard lk(sess_mu_);
  session_ = std::move(s);
}

void Agent::SetGate(std::shared_ptr<agent::Gate> gate) { gate_ = std::move(gate); }

std::shared_ptr<const provider::Usage> Agent::LastUsage() const {
  std::lock_guard lk(usage_mu_);
  return last_usage_;
}

void Agent::storeUsage(const provider::Usage& u) {
  // The snapshot is built before locking and never changed afterwards, so LastUsage readers share
  // it without further locking.
  auto p = std::make_shared<const provider::Usage>(u);
  {
    std::lock_guard lk(usage_mu_);
    last_usage_ = p;
  }
  sess_cache_hit_.fetch_add(u.CacheHitTokens);
  sess_cache_miss_.fetch_add(u.CacheMissTokens);
}

void Agent::notice(event::Level level, std::string text) const {
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Level = level;
  e.Text = std::move(text);
  emit(std::move(e));
}

bool Agent::isReadOnlyTool(const std::string& name) const {
  auto t = tools_->Get(name);
  return t && t->ReadOnly();
}

base::Status Agent::Run(const base::Context& ctx, const std::string& text) {
  // Readiness is judged on this turn's receipts only.
  if (evidence_) evidence_->Reset();
  emit(event::Event{.Kind = event::Kind::TurnStarted});
  Session()->Add(provider::Message{.Role = std::string(provider::kRoleUser), .Content = text});
  if (on_turn_start_) on_turn_start_();

  int failures = 0;
  int64_t rounds = 0;
  for (;;) {
    // Checked before each model call: with max_steps_ 3, rounds 0, 1 and 2 each call the model,
    // and the fourth pass fails.
    if (max_steps_ > 0 && rounds >= max_steps_) return base::Fail(base::Sprintf(kMaxStepsError, max_steps_));

    auto sess = Session();
    std::vector<provider::ToolSchema> schemas = tools_->Schemas();
    PrefixShape cur = CaptureShape(sess->Read(SystemPromptText), schemas, sess->RewriteVersion());
    // On the first round the shape is compared with itself, so no prefix change is reported.
    PrefixShape prev = have_last_prefix_shape_ ? last_prefix_shape_ : cur;
    ++rounds;

    // rounds was just incremented, so the round number passed along starts at 1.
    auto reply = streamReply(ctx, static_cast<int>(rounds), std::move(schemas));
    if (!reply) return base::Fail(std::move(reply).error());

    auto diag = std::make_shared<const event::CacheDiagnostics>(CompareShape(prev, cur, reply->Usage.get()));
    last_prefix_shape_ = cur;
    have_last_prefix_shape_ = true;

    // Usage events go out only when the reply reported tokens; finish notices need only a usage
    // record.
    if (reply->Usage && reply->Usage->TotalTokens > 0) {
      event::Event e;
      e.Kind = event::Kind::Usage;
      e.Usage = reply->Usage;
      e.Pricing = pricing_;
      e.CacheDiagnostics = diag;
      e.SessionHit = sess_cache_hit_.load();
      e.SessionMiss = sess_cache_miss_.load();
      emit(std::move(e));
    }
    if (reply->Usage) {
      if (auto n = FinishNotice(reply->Usage->FinishReason); !n.empty())
        notice(event::Level::Warn, std::string(n));
    }

    // Recorded before the tools run, so each tool message follows the assistant message that asked
    // for it.
    sess->Add(provider::Message{.Role = std::string(provider::kRoleAssistant),
                                .Content = reply->Content,
                                .ReasoningContent = reply->Reasoning,
                                .ReasoningSignature = reply->Signature,
                                .ToolCalls = reply->Calls});

    if (!reply->Calls.empty()) {
      std::vector<std::string> outputs = executeTools(ctx, reply->Calls);
      for (size_t i = 0; i < reply->Calls.size(); ++i) {
        // outputs[i] answers Calls[i]; the call ID and name tie each tool message to its call.
        sess->Add(provider::Message{.Role = std::string(provider::kRoleTool),
                                    .Content = std::move(outputs[i]),
                                    .ToolCallID = reply->Calls[i].ID,
                                    .Name = reply->Calls[i].Name});
      }
      // Compaction is considered only on rounds that continue the turn; a successful final answer
      // returns without it.
      compactionCheck(ctx, reply->Usage.get());
      continue;
    }

    std::string reasons = readinessCheck();
    if (reasons.empty()) return base::Ok();
    ++failures;
    if (failures >= kMaxReadinessFailures) {
      return base::Fail(base::Sprintf("final-answer readiness failed %d times: %s", failures, reasons));
    }
    notice(event::Level::Warn, "final-answer readiness blocked: " + reasons);
    sess->Add(provider::Message{
        .Role = std::string(provider::kRoleUser),
        .Content =
            "Host final-answer readiness check failed. Before giving a final answer, address the missing "
            "host-observable receipts: " +
            reasons + ". Run the required tool calls, then answer when readiness is satisfied."});
    compactionCheck(ctx, reply->Usage.get());
  }
}

base::Result<Agent::Reply> Agent::streamReply(const base::Context& ctx, int round,
                                              std::vector<provider::ToolSchema> schemas) {
  // The sink is copied so the retry callback holds its own reference.
  auto sink = sink_;
  base::Context rctx = provider::WithRetryNotify(ctx, [sink](const provider::RetryInfo& ri) {
    event::Event e;
    e.Kind = event::Kind::ProviderRetry;
    e.RetryAttempt = ri.Attempt;
    e.RetryMax = ri.Max;
    e.Err = ri.Err;
    e.Text = provider::RetryText(ri);
    sink->Emit(e);
  });

  provider::Request req;
  req.Messages = Session()->Snapshot();
  req.Tools = std::move(schemas);
  req.Temperature = temperature_;
  req.MaxTokens = 0;
  auto opened = prov_->Stream(rctx, req);
  if (!opened) return base::Fail(std::move(opened).error());
  provider::ChunkStream stream = std::move(*opened);

  // When a post-LLM hook exists, reasoning is not emitted chunk by chunk; only the hook's
  // rewritten text is emitted, once, after the stream.
  const bool post_hook = hooks_ && hooks_->HasPostLLMCall();
  Reply r;
  std::string reasoning;
  bool got_signature = false;
  bool saw_done = false;
  for (;;) {
    auto c = stream.Receive(rctx);
    if (!c) {
      // ErrClosed marks the normal end of the chunk queue.
      if (c.error().Is(base::ErrClosed)) break;
      // Cancelled: dropping the stream ends its reader task and waits for it.
      return base::Fail(std::move(c).error());
    }
    switch (c->Type) {
      case provider::ChunkText: {
        r.Content += c->Text;
        event::Event e;
        e.Kind = event::Kind::Text;
        e.Text = std::move(c->Text);
        emit(std::move(e));
        break;
      }
      case provider::ChunkReasoning: {
        reasoning += c->Text;
        // Only a non-empty signature replaces the one kept, so the last non-empty signature wins.
        if (!c->Signature.empty()) {
          r.Signature = std::move(c->Signature);
          got_signature = true;
        }
        if (!c->Text.empty() && !post_hook) {
          event::Event e;
          e.Kind = event::Kind::Reasoning;
          e.Text = std::move(c->Text);
          emit(std::move(e));
        }
        break;
      }
      case provider::ChunkToolCallStart:
        // A start chunk only announces a call as partial; the complete call arrives later in a
        // ChunkToolCall.
        if (c->ToolCall) {
          event::Event e;
          e.Kind = event::Kind::ToolDispatch;
          e.Tool.ID = c->ToolCall->ID;
          e.Tool.Name = c->ToolCall->Name;
          e.Tool.ReadOnly = isReadOnlyTool(c->ToolCall->Name);
          e.Tool.Partial = true;
          emit(std::move(e));
        }
        break;
      case provider::ChunkToolCall:
        if (c->ToolCall) r.Calls.push_back(std::move(*c->ToolCall));
        break;
      case provider::ChunkUsage:
        if (c->Usage) {
          storeUsage(*c->Usage);
          // r.Usage points at the stored snapshot, so a later usage chunk replaces it with the
          // newer one.
          r.Usage = LastUsage();
        }
        break;
      case provider::ChunkDone:
        saw_done = true;
        break;
      case provider::ChunkError:
        return base::Fail(c->Err ? *c->Err : base::Error("stream failed without an error"));
    }
  }

  // A reader task that stops because the turn was cancelled closes the queue without a done
  // chunk: that reply is cut short, not finished, and must not be recorded as an answer.
  if (!saw_done && rctx.Done()) return base::Fail(*rctx.Err());

  std::string shown = reasoning;
  bool hook_ran = false;
  // The hook runs only on non-empty reasoning; otherwise shown stays as received.
  if (post_hook && !reasoning.empty()) {
    shown = hooks_->PostLLMCall(rctx, reasoning, round);
    hook_ran = true;
    if (!shown.empty()) {
      event::Event e;
      e.Kind = event::Kind::Reasoning;
      e.Text = shown;
      emit(std::move(e));
    }
  }
  // The signature covers the reasoning as received, so that text is kept when one came.
  r.Reasoning = (!hook_ran || got_signature) ? std::move(reasoning) : shown;

  // Emitted when there is either answer text or reasoning to show, even if the other is empty.
  if (!r.Content.empty() || !shown.empty()) {
    event::Event e;
    e.Kind = event::Kind::Message;
    e.Text = r.Content;
    e.Reasoning = shown;
    emit(std::move(e));
  }
  return r;
}

std::string Agent::readinessCheck() const {
  // With no ledger every answer is accepted.
  if (!evidence_) return {};
  std::vector<std::string> reasons;

  if (!plan_mode_.load()) {
    auto open = evidence_->IncompleteLatestTodos();
    if (!open.empty()) {
      std::string items;
      for (size_t i = 0; i < open.size(); ++i) {
        if (i > 0) items += ", ";
        std::string_view content = TrimSpace(open[i].Content);
        std::string label = content.empty() ? base::Sprintf("todo %d", open[i].Index) : std::string(content);
        items += base::Sprintf("%s: %s", label, open[i].Status);
      }
      reasons.push_back("latest successful todo_write still has incomplete items: " + items);
    }
  }

  auto [writeIdx, haveWrite] = evidence_->LatestSuccessfulWriterIndex();
  // The verification commands and complete_step are demanded only once this turn has a successful
  // write.
  if (haveWrite) {
    for (const auto& check : project_checks_) {
      std::string cmd(TrimSpace(check.Command));
      // Empty commands are skipped, as is any command that has already succeeded after the latest
      // write.
      if (cmd.empty() || evidence_->HasSuccessfulCommandAfter(cmd, writeIdx)) continue;
      std::string src(TrimSpace(check.SourcePath));
      if (src.empty()) src = "project memory";
      // A positive line number is appended to the source, as in "src:12".
      if (check.Line > 0) src += base::Sprintf(":%d", check.Line);
      reasons.push_back(base::Sprintf("run %q from %s after the latest write", cmd, src));
    }
    if (evidence_->HasSuccessfulTodoWrite() && !evidence_->HasSuccessfulCompleteStepAfter(writeIdx)) {
      reasons.push_back("call complete_step after the latest write");
    }
  }

  std::string out;
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) out += "; ";
    out += reasons[i];
  }
  return out;
}

}  // namespace penlark::agent
