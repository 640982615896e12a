/*
 * Log lines pass through a byte-bounded deque shared by the pushing tasks and one detached drain
 * task. The state sits behind a shared_ptr that the task also holds, so it outlives the LogQueue
 * object. Push queues a line, or counts it as dropped, under the mutex. The drain task takes the
 * whole deque, writes it with the lock released, then writes a drop report. Flush waits on Idle.
 */
#include "serve/log_queue.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/time.h"

namespace penlark::serve {

struct LogQueue::State {
  std::function<void(std::string_view)> Write;
  size_t Capacity = 0;

  std::mutex Mu;
  std::condition_variable Cv;      // lines queued, or the end
  std::condition_variable Idle;    // the queue ran empty
  std::deque<std::string> Lines;
  size_t Bytes = 0;
  bool Writing = false;            // the task holds lines it took
  bool Done = false;
  uint64_t Dropped = 0;            // in all
  uint64_t Unreported = 0;         // dropped since the last report
};

namespace {

std::string dropReport(uint64_t n) {
  return base::timefmt::Format(base::timefmt::Now(), "2006/01/02 15:04:05", /*utc=*/false) +
         " WARN serve: log records dropped while the log could not be written count=" + std::to_string(n) + "\n";
}

void drain(const std::shared_ptr<LogQueue::State>& st) {
  std::unique_lock lk(st->Mu);
  for (;;) {
    // Unreported alone also wakes the task, so drops are reported even when no line is queued.
    st->Cv.wait(lk, [&] { return st->Done || !st->Lines.empty() || st->Unreported > 0; });
    if (st->Done) return;
    // Taking every line and zeroing Bytes frees the whole capacity for Push while the batch is
    // written. Bytes counts only lines still waiting.
    std::deque<std::string> batch = std::exchange(st->Lines, {});
    st->Bytes = 0;
    const uint64_t dropped = std::exchange(st->Unreported, 0);
    st->Writing = true;
    lk.unlock();
    for (const auto& line : batch) st->Write(line);
    if (dropped > 0) st->Write(dropReport(dropped));
    lk.lock();
    st->Writing = false;
    // Lines pushed during the write keep Idle silent; the loop takes them first.
    if (st->Lines.empty()) st->Idle.notify_all();
  }
}

void writeStderr(std::string_view line) {
  while (!line.empty()) {
    // Partial writes continue from where they stopped, and EINTR retries. Any other error abandons
    // the rest of the line.
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

LogQueue::LogQueue(std::function<void(std::string_view)> write, size_t capacity)
    : st_(std::make_shared<State>()) {
  st_->Write = std::move(write);
  st_->Capacity = capacity;
  // Detached: nothing waits for a write that may never return.
  std::thread([st = st_] { drain(st); }).detach();
}

// Nothing is joined here; the task keeps State alive through its own copy of st_.
LogQueue::~LogQueue() {
  std::lock_guard lk(st_->Mu);
  st_->Done = true;
  st_->Cv.notify_all();
}

void LogQueue::Push(std::string_view line) {
  std::lock_guard lk(st_->Mu);
  // A line longer than Capacity never fits, even in an empty queue.
  if (st_->Bytes + line.size() > st_->Capacity) {
    ++st_->Dropped;
    ++st_->Unreported;
    return;
  }
  st_->Lines.emplace_back(line);
  st_->Bytes += line.size();
  st_->Cv.notify_one();
}

bool LogQueue::Flush(Clock::time_point until) {
  std::unique_lock lk(st_->Mu);
  return st_->Idle.wait_until(lk, until, [&] { return st_->Lines.empty() && !st_->Writing && st_->Unreported == 0; });
}

uint64_t LogQueue::Dropped() const {
  std::lock_guard lk(st_->Mu);
  return st_->Dropped;
}

namespace {

LogQueue*& processQueue() {
  static LogQueue* q = nullptr;
  return q;
}

}  // namespace

void QueueLogToStderr() {
  LogQueue*& q = processQueue();
  if (q != nullptr) return;
  // Never destroyed: records may come until the process ends, from any task.
  q = new LogQueue(writeStderr, size_t{256} << 10);
  base::log::SetWriter([q](std::string_view line) { q->Push(line); });
}

void FlushLog(LogQueue::Clock::time_point until) {
  if (LogQueue* q = processQueue(); q != nullptr) q->Flush(until);
}

}  // namespace penlark::serve
