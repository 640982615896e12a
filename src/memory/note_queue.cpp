/*
 * Attaches a shared memory queue to a context under a key private to this file, and reads it back
 * for tool calls.
 */
#include "memory/note_queue.h"

namespace penlark::memory {

namespace {
const base::ContextKey<std::shared_ptr<Queue>> kQueueKey;
}  // namespace

base::Context WithQueue(const base::Context& ctx, std::shared_ptr<Queue> q) {
  if (!q) return ctx;
  return ctx.WithValue(kQueueKey, std::move(q));
}

std::shared_ptr<Queue> QueueFromContext(const base::Context& ctx) {
  const auto* q = ctx.Value(kQueueKey);
  // Value gives a pointer to the stored shared pointer, or null when ctx has none.
  return q == nullptr ? nullptr : *q;
}

}  // namespace penlark::memory
