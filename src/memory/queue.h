// The memory queue: how a tool announces a change to project memory to the model. The session
// controller implements it and carries the queued notes into the next prompt; the agent puts the
// queue it was given into the context of every tool call.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"

namespace penlark::memory {

class Queue {
 public:
  virtual ~Queue() = default;
  // Queues a note for the next prompt. Never fails.
  virtual void QueueMemory(const std::string& note) = 0;
};

// A context carrying q for the tool calls run under it; a null q gives ctx unchanged.
base::Context WithQueue(const base::Context& ctx, std::shared_ptr<Queue> q);
// The queue ctx carries, or null.
std::shared_ptr<Queue> QueueFromContext(const base::Context& ctx);

}  // namespace penlark::memory
