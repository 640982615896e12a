// The web server's log records, written by a task of their own: a standard error that nobody reads
// (a terminal paused with Ctrl-S, a pipe whose reader stalls) never holds up a request or the
// shutdown. Records wait in a bounded queue; those that do not fit are counted, and the count is
// written as a record of its own once the writer gets through again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace penlark::serve {

class LogQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // write receives whole lines, one call at a time, on the queue's own task, and may block.
  // capacity is the most bytes that wait at once.
  LogQueue(std::function<void(std::string_view)> write, size_t capacity);
  // Returns at once; the task, if it is stuck in write, ends when that write returns.
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues a line without waiting for the writer; a line that does not fit is dropped and counted.
  void Push(std::string_view line);
  // Waits until every queued line was written, or until the deadline; whether all were.
  bool Flush(Clock::time_point until);
  // Lines dropped so far.
  uint64_t Dropped() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// From now on the process's log records go to standard error through a LogQueue that lives as
// long as the process.
void QueueLogToStderr();
// Waits until the records queued so far reached standard error, or until the deadline.
void FlushLog(LogQueue::Clock::time_point until);

}  // namespace penlark::serve
