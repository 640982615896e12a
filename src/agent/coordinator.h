// The planner coordinator: before the main agent (the executor) works on a task, a second model
// writes a plan for it, streamed to the user, and the executor is handed the task together with
// that plan. A predicate may let simple tasks go to the executor unplanned.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/interfaces.h"
#include "agent/session.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "provider/provider.h"

namespace penlark::agent {

// The planner's conversation keeps its system messages and, of the rest, at most this many of the
// latest messages (task and plan pairs)...
inline constexpr size_t kPlannerKeepMessages = 20;
// ...and at most this many bytes of their text; the oldest go first, the current task always
// stays. Without the bound every planned turn would add to it until the planner's context
// window overflowed and every plan failed.
inline constexpr size_t kPlannerKeepBytes = size_t{256} << 10;

class Coordinator : public Runner {
 public:
  // Emits turn_started, then either runs the executor on the task directly (the predicate
  // rejected it) or plans first and runs the executor on the task with the plan. A planning
  // failure ends the turn with "planner: <cause>" before the executor runs.
  base::Status Run(const base::Context& ctx, const std::string& task) override;

 private:
  friend std::shared_ptr<Coordinator> NewCoordinator(std::shared_ptr<provider::Provider> planner,
                                                     std::shared_ptr<Session> planner_session,
                                                     std::shared_ptr<const provider::Pricing> planner_pricing,
                                                     std::shared_ptr<Agent> executor, double temperature,
                                                     std::shared_ptr<event::Sink> sink,
                                                     std::function<bool(const std::string&)> should_plan);
  Coordinator() = default;

  base::Result<std::string> plan(const base::Context& ctx, const std::string& task);
  void phase(std::string text) const;

  std::shared_ptr<provider::Provider> planner_;
  std::shared_ptr<Session> planner_sess_;
  std::shared_ptr<const provider::Pricing> planner_pricing_;
  std::shared_ptr<Agent> executor_;
  double temperature_ = 0;
  std::shared_ptr<event::Sink> sink_;
  std::function<bool(const std::string&)> should_plan_;  // may be empty: plan every task
};

// A coordinator over the executor; a null sink becomes event::Nop. The planner session holds
// the planner's system prompt; it is never saved.
std::shared_ptr<Coordinator> NewCoordinator(std::shared_ptr<provider::Provider> planner,
                                            std::shared_ptr<Session> planner_session,
                                            std::shared_ptr<const provider::Pricing> planner_pricing,
                                            std::shared_ptr<Agent> executor, double temperature,
                                            std::shared_ptr<event::Sink> sink,
                                            std::function<bool(const std::string&)> should_plan);

}  // namespace penlark::agent
