// Cancellable contexts: a cheap shared handle carrying cancellation, an optional deadline and
// typed values. Cancelling a context cancels every context derived from it.
//
// Deadlines are served by one process-wide timer task, never a thread per context. It starts
// with the first deadline and is owned by the process itself: it is never joined, and ends with
// the process (contexts may still be cancelled during static destruction). It holds contexts
// only weakly, so it keeps none alive; when a deadline passes it cancels that context, running
// the context's OnDone callbacks (and its children's) on the timer task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace penlark::base {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {
struct ContextState;
}

// A typed key for context values. Keys compare by address: declare each as a static/inline
// object, e.g. `inline const base::ContextKey<int> kDepthKey;`.
template <class T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

// An RAII registration of an OnDone callback: destroying it unregisters the callback (waiting
// for it to finish if it is running on another thread).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& o) noexcept;
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void Release();  // unregister now

 private:
  friend class Context;
  DoneRegistration(std::shared_ptr<detail::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// Cancels a context (and its children). Safe to call many times and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return !state_.expired(); }

 private:
  friend class Context;
  explicit CancelFunc(std::weak_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::weak_ptr<detail::ContextState> state_;
};

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  static Context Background();
  // Background() when no context is at hand (same object; reads better at call sites).
  Context() : Context(Background()) {}

  // A child that is cancelled when cancel() is called or the parent is done.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that is also cancelled at the deadline (ErrDeadlineExceeded).
  std::pair<Context, CancelFunc> WithDeadline(SteadyTime deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Duration d) const;
  // A child that keeps the values but never gets cancelled.
  Context WithoutCancel() const;

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    auto holder = std::make_shared<T>(std::move(value));
    return withValue(&key, std::static_pointer_cast<void>(holder));
  }
  // The value for key in this context or its ancestors, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(lookup(&key));
  }

  // Whether the context is cancelled or past its deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else nullopt.
  std::optional<Error> Err() const;
  // The deadline, if this context or an ancestor has one.
  std::optional<SteadyTime> Deadline() const;

  // Runs cb once when the context becomes done (at once, on this thread, when it already is).
  // Callbacks must be quick and must not block (kill a process, abort a transfer, notify).
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> cb) const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or until d has passed; true when done.
  bool WaitFor(Duration d) const;
  bool WaitUntil(SteadyTime t) const;

  // Identity of the underlying state (two handles of the same context compare equal).
  bool operator==(const Context& o) const { return state_ == o.state_; }

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  Context withValue(const void* key, std::shared_ptr<void> value) const;
  const void* lookup(const void* key) const;
  std::shared_ptr<detail::ContextState> state_;
};

// Sleeps for d; returns the context's error when it ends first.
Status Sleep(const Context& ctx, Duration d);

}  // namespace penlark::base
