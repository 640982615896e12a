// The web server's event sink: each event is encoded once and offered to every connected reader
// (an open event stream) without ever waiting for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "event/event.h"

namespace penlark::serve {

// A reader's queue of encoded payloads, bounded at its capacity. A stream payload that finds the
// queue full is lost for this reader only. A control payload (approval, question, end of turn)
// pushes out the oldest stream payload instead; when the queue holds nothing but control payloads
// the reader is closed, so its stream ends and the browser reconnects and reads the state afresh.
class Subscriber {
 public:
  using Payload = std::shared_ptr<const std::string>;

  explicit Subscriber(size_t capacity) : capacity_(capacity) {}

  // Never waits.
  void Offer(const Payload& p, bool droppable);
  // Ends the queue: payloads still in it are dropped and a waiting reader wakes.
  void Close();
  bool Closed() const;

  enum class Wait { Payload, Timeout, Closed };
  // Waits at most d for a payload (moved into out) or for the queue to close.
  Wait Next(std::chrono::milliseconds d, Payload& out);

  // Payloads lost on this queue so far.
  size_t Dropped() const;

 private:
  struct Item {
    Payload Data;
    bool Droppable;
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool closed_ = false;
  size_t dropped_ = 0;
};

// Made by NewBroadcaster (shared ownership: a subscription's cancel holds it weakly).
class Broadcaster : public event::Sink, public std::enable_shared_from_this<Broadcaster> {
 public:
  static constexpr size_t kQueueCapacity = 64;

  struct Subscription {
    std::shared_ptr<Subscriber> Queue;
    // Removes the queue from the set and closes it; a second call does nothing.
    std::function<void()> Cancel;
  };

  void Emit(const event::Event& e) override;
  Subscription Subscribe();
  size_t Subscribers() const;

  // The money text of the latest usage that carried pricing: its cost and the currency as the
  // wire sends them; absent until one arrived.
  struct LastCost {
    double Cost = 0;
    std::string Currency{};
  };
  std::optional<LastCost> LatestCost() const;

 private:
  mutable std::mutex mu_;
  std::set<std::shared_ptr<Subscriber>> subs_;
  std::optional<LastCost> last_cost_;
};

std::shared_ptr<Broadcaster> NewBroadcaster();

}  // namespace penlark::serve
