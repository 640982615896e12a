/*
 * Stores a shared memory queue in a context under a key private to this file, and fetches it back
 * for tool calls.
 */
#include "memory/queue.h"

#include <utility>

namespace penlark::memory {

namespace {

const base::ContextKey<std::shared_ptr<Queue>> kQueueKey;

}  // namespace

base::Context WithQueue(const base::Context& ctx, std::shared_ptr<Queue> q) {
  if (!q) return ctx;
  return ctx.WithValue(kQueueKey, std::move(q));
}

std::shared_ptr<Queue> QueueFromContext(const base::Context& ctx) {
  // Value gives a pointer to the stored shared pointer, or null when ctx has none.
  if (const auto* q = ctx.Value(kQueueKey)) return *q;
  return nullptr;
}

}  // namespace penlark::memory
