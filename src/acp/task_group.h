// Tasks started one by one and joined as they finish, so that a long connection holds only the
// tasks still running (and the few that ended since the last start), never one per message.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace penlark::acp {

class TaskGroup {
 public:
  TaskGroup() = default;
  // Waits for every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Joins the tasks that have ended, then runs fn on a task of its own.
  void Go(std::function<void()> fn);
  // Joins the tasks that have ended.
  void Reap();
  // Waits until every task started so far has ended, and joins them. Never call it from a task
  // of the group.
  void Wait();
  // The tasks held: running, or ended and not joined yet.
  size_t Held() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::thread::id, std::thread> tasks_;
  std::vector<std::thread::id> finished_;
  size_t running_ = 0;
};

}  // namespace penlark::acp
