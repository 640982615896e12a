/*
 * Each emitted event is encoded once into a shared payload and offered, under the broadcaster's
 * lock, to every subscribed queue. Offer never blocks: it trims the queue instead. Each reader
 * pulls from its own queue with Next, under that queue's lock. Subscribe returns a cancel that
 * holds both the broadcaster and the queue weakly.
 */
#include "serve/broadcaster.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "provider/pricing.h"
#include "provider/provider.h"
#include "serve/wire.h"

namespace penlark::serve {

void Subscriber::Offer(const Payload& p, bool droppable) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // Full queue: a stream payload is lost. A control payload evicts the oldest stream payload.
    // With capacity 64 and 64 queued control payloads, a 65th closes the queue.
    if (items_.size() >= capacity_) {
      if (droppable) {
        ++dropped_;
        return;
      }
      auto victim = std::find_if(items_.begin(), items_.end(), [](const Item& i) { return i.Droppable; });
      if (victim == items_.end()) {
        // Nothing left to give up: the reader has stalled on requests it must not lose.
        closed_ = true;
        // Counts every cleared payload plus the one just offered.
        dropped_ += items_.size() + 1;
        items_.clear();
        cv_.notify_all();
        return;
      }
      items_.erase(victim);
      ++dropped_;
    }
    items_.push_back(Item{p, droppable});
  }
  cv_.notify_one();
}

void Subscriber::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    items_.clear();
  }
  cv_.notify_all();
}

bool Subscriber::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t Subscriber::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

Subscriber::Wait Subscriber::Next(std::chrono::milliseconds d, Payload& out) {
  std::unique_lock lk(mu_);
  // A closed queue reports Closed even if the wait also saw items, since Close clears them.
  cv_.wait_for(lk, d, [&] { return closed_ || !items_.empty(); });
  if (closed_) return Wait::Closed;
  if (items_.empty()) return Wait::Timeout;
  out = std::move(items_.front().Data);
  items_.pop_front();
  return Wait::Payload;
}

void Broadcaster::Emit(const event::Event& e) {
  // Encoded before taking the lock; the one string is shared by every queue.
  auto payload = std::make_shared<const std::string>(base::json::Marshal(toWire(e)));
  const bool droppable = Droppable(e.Kind);
  std::lock_guard lk(mu_);
  if (e.Kind == event::Kind::Usage && e.Usage && e.Pricing) {
    last_cost_ = LastCost{e.Pricing->Cost(*e.Usage), e.Pricing->Symbol()};
  }
  // The broadcaster's lock is held while each queue's lock is taken; Subscriber never takes the
  // broadcaster's lock, so no cycle forms.
  for (const auto& s : subs_) s->Offer(payload, droppable);
}

Broadcaster::Subscription Broadcaster::Subscribe() {
  auto q = std::make_shared<Subscriber>(kQueueCapacity);
  {
    std::lock_guard lk(mu_);
    subs_.insert(q);
  }
  std::weak_ptr<Subscriber> weak_q = q;
  std::weak_ptr<Broadcaster> weak_b = weak_from_this();
  auto cancel = [weak_b, weak_q] {
    auto q = weak_q.lock();
    if (!q) return;
    if (auto b = weak_b.lock()) {
      std::lock_guard lk(b->mu_);
      // Erase returns 0 on a second cancel, so the queue is closed only once here.
      if (b->subs_.erase(q) != 0) q->Close();
    } else {
      // With the broadcaster gone, the queue is still closed so its reader wakes.
      q->Close();
    }
  };
  return Subscription{q, cancel};
}

size_t Broadcaster::Subscribers() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

std::optional<Broadcaster::LastCost> Broadcaster::LatestCost() const {
  std::lock_guard lk(mu_);
  return last_cost_;
}

std::shared_ptr<Broadcaster> NewBroadcaster() { return std::make_shared<Broadcaster>(); }

}  // namespace penlark::serve
