// The memory queue: how a tool that changed project memory tells the model, whose system prompt
// keeps the memory as it was at session start. The session controller implements it and adds
// the queued notes to the next prompt; the agent puts it into every tool call's context.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"

namespace penlark::memory {

class Queue {
 public:
  virtual ~Queue() = default;
  virtual void QueueMemory(const std::string& note) = 0;
};

// ctx carrying q; ctx unchanged when q is null.
base::Context WithQueue(const base::Context& ctx, std::shared_ptr<Queue> q);
// The queue ctx carries, or null.
std::shared_ptr<Queue> QueueFromContext(const base::Context& ctx);

}  // namespace penlark::memory
