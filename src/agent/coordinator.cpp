/*
 * Runs a task through an optional planning step: a planner model streams a plan for the task,
 * which is echoed to the event sink as text, and the executor agent then runs the task wrapped
 * with that plan. The planner's conversation lives in its own session. That session gains each
 * task before the planner is asked and the plan after it answers. It is trimmed before every
 * request so it stays within kPlannerKeepMessages and kPlannerKeepBytes. Phase events name which
 * model is working, and the planner's usage is reported with the planner's own pricing.
 */
#include "agent/coordinator.h"

#include <utility>
#include <vector>

#include "base/format.h"
#include "base/nil.h"

namespace penlark::agent {

namespace {

// Drops the oldest non-system messages beyond the planner's bounds, keeping the last one (the
// current task) whatever its size, and never leaving a plan without its task at the front.
std::vector<provider::Message> boundPlannerMessages(std::vector<provider::Message> msgs) {
  // Assumes system messages lead the conversation; everything before first is kept untouched.
  size_t first = 0;  // the first non-system message
  while (first < msgs.size() && msgs[first].Role == provider::kRoleSystem) ++first;
  size_t keep_from = msgs.size();
  size_t bytes = 0;
  // Walks back from the newest message; the kept > 0 test means the newest is always kept, even
  // when it alone is over the byte bound. With a system prompt and 25 short alternating user and
  // assistant messages, the loop stops after keeping 20, with keep_from at 6.
  while (keep_from > first) {
    const auto& m = msgs[keep_from - 1];
    size_t kept = msgs.size() - keep_from;
    if (kept > 0 && (kept >= kPlannerKeepMessages || bytes + m.Content.size() > kPlannerKeepBytes)) break;
    bytes += m.Content.size();
    --keep_from;
  }
  while (keep_from < msgs.size() - 1 && msgs[keep_from].Role != provider::kRoleUser) ++keep_from;
  if (keep_from == first) return msgs;
  msgs.erase(msgs.begin() + static_cast<ptrdiff_t>(first), msgs.begin() + static_cast<ptrdiff_t>(keep_from));
  return msgs;
}

}  // namespace

std::shared_ptr<Coordinator> NewCoordinator(std::shared_ptr<provider::Provider> planner,
                                            std::shared_ptr<Session> planner_session,
                                            std::shared_ptr<const provider::Pricing> planner_pricing,
                                            std::shared_ptr<Agent> executor, double temperature,
                                            std::shared_ptr<event::Sink> sink,
                                            std::function<bool(const std::string&)> should_plan) {
  std::shared_ptr<Coordinator> c(new Coordinator());
  c->planner_ = std::move(planner);
  // A null session becomes a fresh one with an empty system prompt.
  c->planner_sess_ = planner_session ? std::move(planner_session) : NewSession("");
  c->planner_pricing_ = std::move(planner_pricing);
  c->executor_ = std::move(executor);
  c->temperature_ = temperature;
  c->sink_ = base::IsNil(sink) ? event::Nop : std::move(sink);
  c->should_plan_ = std::move(should_plan);
  return c;
}

void Coordinator::phase(std::string text) const {
  event::Event e;
  e.Kind = event::Kind::Phase;
  e.Text = std::move(text);
  sink_->Emit(e);
}

base::Status Coordinator::Run(const base::Context& ctx, const std::string& task) {
  sink_->Emit(event::Event{.Kind = event::Kind::TurnStarted});
  if (should_plan_ && !should_plan_(task)) {
    phase(executor_->ProviderName() + " · executing");
    return executor_->Run(ctx, task);
  }
  phase(planner_->Name() + " · planning");
  auto plan_text = plan(ctx, task);
  if (!plan_text) return base::Fail(base::Errorf("planner: %w", plan_text.error()));
  phase(executor_->ProviderName() + " · executing");
  return executor_->Run(
      ctx,
      base::Sprintf("Task: %s\n\nA planner proposed this approach:\n%s\n\nCarry it out, adapting as needed.",
                    task, *plan_text));
}

base::Result<std::string> Coordinator::plan(const base::Context& ctx, const std::string& task) {
  // The task is stored before the request, so a failed plan leaves it in the session with no
  // answer after it; the trim copes with such lone tasks.
  planner_sess_->Add(provider::Message{.Role = std::string(provider::kRoleUser), .Content = task});
  planner_sess_->Replace(boundPlannerMessages(planner_sess_->Snapshot()));

  provider::Request req;
  req.Messages = planner_sess_->Snapshot();
  req.Temperature = temperature_;
  req.MaxTokens = 0;
  auto opened = planner_->Stream(ctx, req);
  if (!opened) return base::Fail(std::move(opened).error());
  provider::ChunkStream stream = std::move(*opened);

  std::string text;
  std::shared_ptr<const provider::Usage> usage;
  bool saw_done = false;
  for (;;) {
    auto c = stream.Receive(ctx);
    if (!c) {
      if (c.error().Is(base::ErrClosed)) break;
      return base::Fail(std::move(c).error());
    }
    switch (c->Type) {
      case provider::ChunkText: {
        text += c->Text;
        event::Event e;
        e.Kind = event::Kind::Text;
        e.Text = std::move(c->Text);
        sink_->Emit(e);
        break;
      }
      case provider::ChunkUsage:
        if (c->Usage) usage = std::make_shared<const provider::Usage>(*c->Usage);
        break;
      case provider::ChunkDone:
        saw_done = true;
        break;
      case provider::ChunkError:
        return base::Fail(c->Err ? *c->Err : base::Error("stream failed without an error"));
      // Other chunk kinds, reasoning among them, are dropped, so the sink never sees the planner's
      // reasoning.
      default:
        break;
    }
  }
  // A reader that stopped because the turn was cancelled closes the queue without a done chunk:
  // that plan is cut short.
  if (!saw_done && ctx.Done()) return base::Fail(*ctx.Err());

  event::Event e;
  e.Kind = event::Kind::Usage;
  e.Usage = usage;
  e.Pricing = planner_pricing_;
  sink_->Emit(e);

  planner_sess_->Add(provider::Message{.Role = std::string(provider::kRoleAssistant), .Content = text});
  return text;
}

}  // namespace penlark::agent
