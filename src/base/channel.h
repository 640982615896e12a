// Channels: bounded queues between tasks. Capacity 0 is a hand-off (Send returns once a receiver
// has taken the value), capacity 1 a reply slot, n a bounded buffer. Send and Receive wake on
// the context's end and on Close.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace penlark::base {

namespace detail {

// Waits briefly for ready() to hold before the caller falls back to sleeping on a condition
// variable. A hand-off between two busy tasks then costs a cache-line transfer instead of two
// futex wake-ups and scheduler latency (tens of microseconds each). The spin is bounded in time
// (about 30 µs) and yields the processor after its first rounds, so a task that waits for long
// sleeps as before and a waiting task on a busy core gives way to the one it waits for.
template <class Ready>
bool SpinUntil(Ready ready) {
  for (int i = 0; i < 64; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
  do {
    for (int i = 0; i < 16; ++i) {
      if (ready()) return true;
      std::this_thread::yield();
    }
  } while (std::chrono::steady_clock::now() < until);
  return ready();
}

}  // namespace detail

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sends v. Fails with ErrClosed when the channel is closed, or with the context's error.
  Status Send(const Context& ctx, T v) {
    // Registered before the lock is taken: the callback takes the lock itself.
    DoneRegistration reg = ctx.OnDone([this] { wakeAll(); });
    std::unique_lock lk(mu_);
    if (closed_) return Fail(ErrClosed);
    if (ctx.Done()) return Fail(*ctx.Err());
    if (capacity_ > 0) {
      not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
      if (closed_) return Fail(ErrClosed);
      if (items_.size() >= capacity_) return Fail(*ctx.Err());
      items_.push_back(std::move(v));
      pending_.fetch_add(1, std::memory_order_release);
      not_empty_.notify_one();
      return Ok();
    }
    auto slot = std::make_shared<Slot>(std::move(v));
    offers_.push_back(slot);
    pending_.fetch_add(1, std::memory_order_release);
    not_empty_.notify_one();
    if (receivers_waiting_ > 0 || spinning_.load(std::memory_order_relaxed) > 0) {
      lk.unlock();
      detail::SpinUntil([&] { return slot->Taken.load(std::memory_order_acquire) || ctx.Done(); });
      lk.lock();
    }
    taken_cv_.wait(lk, [&] { return slot->Taken.load(std::memory_order_relaxed) || closed_ || ctx.Done(); });
    if (slot->Taken.load(std::memory_order_relaxed)) return Ok();
    offers_.erase(std::find(offers_.begin(), offers_.end(), slot));
    pending_.fetch_sub(1, std::memory_order_relaxed);
    if (closed_) return Fail(ErrClosed);
    return Fail(*ctx.Err());
  }

  // Sends without blocking; false when it would block (buffer full, or no receiver waiting for a
  // hand-off) or when the channel is closed.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (capacity_ > 0) {
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    } else {
      if (receivers_waiting_ <= offers_.size()) return false;
      offers_.push_back(std::make_shared<Slot>(std::move(v)));
    }
    pending_.fetch_add(1, std::memory_order_release);
    not_empty_.notify_one();
    return true;
  }

  // Receives a value. Values buffered before Close are still delivered; a closed, empty channel
  // fails with ErrClosed; otherwise the context's error ends the wait.
  Result<T> Receive(const Context& ctx) {
    DoneRegistration reg = ctx.OnDone([this] { wakeAll(); });
    if (pending_.load(std::memory_order_acquire) == 0) {
      // Announce the spin so a hand-off sender spins for our take instead of sleeping at once.
      spinning_.fetch_add(1, std::memory_order_relaxed);
      detail::SpinUntil([&] {
        return pending_.load(std::memory_order_acquire) > 0 || closed_flag_.load(std::memory_order_relaxed) ||
               ctx.Done();
      });
      spinning_.fetch_sub(1, std::memory_order_relaxed);
    }
    std::unique_lock lk(mu_);
    if (empty() && !closed_ && !ctx.Done()) {
      ++receivers_waiting_;
      not_empty_.wait(lk, [&] { return !empty() || closed_ || ctx.Done(); });
      --receivers_waiting_;
    }
    if (!empty()) return takeFront();
    if (closed_) return Fail(ErrClosed);
    return Fail(*ctx.Err());
  }

  // Receives without blocking.
  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    if (empty()) return std::nullopt;
    return takeFront();
  }

  // Closes the channel: blocked senders fail with ErrClosed; receivers still drain the buffer.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    closed_flag_.store(true, std::memory_order_relaxed);
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  struct Slot {
    explicit Slot(T v) : Value(std::move(v)) {}
    T Value;
    std::atomic<bool> Taken{false};
  };

  bool empty() const { return capacity_ > 0 ? items_.empty() : offers_.empty(); }

  T takeFront() {
    if (capacity_ > 0) {
      T v = std::move(items_.front());
      items_.pop_front();
      pending_.fetch_sub(1, std::memory_order_relaxed);
      not_full_.notify_one();
      return v;
    }
    std::shared_ptr<Slot> slot = std::move(offers_.front());
    offers_.pop_front();
    pending_.fetch_sub(1, std::memory_order_relaxed);
    T v = std::move(slot->Value);
    slot->Taken.store(true, std::memory_order_release);
    taken_cv_.notify_all();
    return v;
  }

  void wakeAll() {
    std::lock_guard lk(mu_);
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_cv_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_, taken_cv_;
  std::deque<T> items_;                       // capacity > 0
  std::deque<std::shared_ptr<Slot>> offers_;  // capacity 0: values waiting for a receiver
  bool closed_ = false;
  size_t receivers_waiting_ = 0;
  // Read without the lock by spinning waiters; changed only under it.
  std::atomic<size_t> pending_{0};  // values ready to be received
  std::atomic<bool> closed_flag_{false};
  std::atomic<int> spinning_{0};  // receivers spinning before they sleep
};

// A one-slot reply that a waiter collects; set once with a value or closed with an error.
template <class T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Sets the value; false when already set or closed.
  bool Set(T v) {
    std::lock_guard lk(mu_);
    if (result_) return false;
    result_.emplace(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Fails the waiter with err; false when already set or closed.
  bool Close(Error err) {
    std::lock_guard lk(mu_);
    if (result_) return false;
    result_.emplace(std::unexpected(std::move(err)));
    cv_.notify_all();
    return true;
  }
  bool Ready() const {
    std::lock_guard lk(mu_);
    return result_.has_value();
  }
  // Waits for the value (or the close error, or the context's error). The value is moved out
  // to the first waiter; later waits see ErrClosed.
  Result<T> Wait(const Context& ctx) {
    DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return result_.has_value() || ctx.Done(); });
    if (!result_) return Fail(*ctx.Err());
    if (consumed_) return Fail(ErrClosed);
    consumed_ = true;
    return std::move(*result_);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<T>> result_;
  bool consumed_ = false;
};

}  // namespace penlark::base
