// A context that an interrupt or a termination request cancels, for commands that serve until
// the user stops them (the editor server, the web server, the one-shot runner).
#pragma once

#include <atomic>
#include <csignal>
#include <initializer_list>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"

namespace penlark::base {

// Blocks the signals on the calling thread, and so on every thread it starts from then on: each
// that arrives stays pending, neither ending the process nor running a handler, until a
// SignalContext for it takes it (its signal descriptor reads the pending ones too). A command
// that must end gracefully on a signal at any moment calls it first thing.
void HoldSignals(std::initializer_list<int> signals = {SIGINT, SIGTERM});

// While it lives, the given signals (SIGINT and SIGTERM by default) no longer end the process:
// each one cancels Ctx() instead. The handler only writes the signal's number to a pipe (the
// self-pipe); a watcher task it owns reads the pipe and cancels the context, so nothing unsafe
// runs in the handler. Destroying it stops the watcher and puts the earlier handlers back.
// Instances may nest: the newest one receives the signals until it is destroyed.
//
// The creating thread blocks the signals until the instance is destroyed, and so does every
// thread it starts meanwhile (they inherit its mask), the watcher included: the newest
// instance's watcher takes them from a signal descriptor (signalfd), so no handler has to run
// for them at all. A signal meant for the process then never lands on a thread that sits in a
// call it does not leave (an accept loop, a blocking read), where a deferred handler would never
// run. Threads that were running before and leave the signals unblocked still reach the handler. Create it
// before starting the tasks it should cover, and destroy it on the thread that created it.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent = Context::Background(),
                         std::initializer_list<int> signals = {SIGINT, SIGTERM});
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& Ctx() const { return ctx_; }
  // The signal that cancelled the context, or 0 when none has arrived.
  int Signal() const { return signal_.load(); }

 private:
  void watch();

  Context ctx_;
  CancelFunc cancel_;
  UniqueFd read_;
  UniqueFd write_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  UniqueFd signal_fd_;
  int previous_fd_ = -1;
  std::vector<int> signals_;
  std::vector<struct sigaction> old_;
  sigset_t old_mask_{};
  std::atomic<int> signal_{0};
  std::jthread watcher_;
};

}  // namespace penlark::base
