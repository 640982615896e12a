/*
 * Runs each function on a thread of its own. A thread records its id in finished_ under mu_ as it
 * ends, and Reap, which Go calls first, joins those threads. Wait sleeps on cv_ until running_ is
 * zero, then reaps.
 */
#include "acp/task_group.h"

#include <utility>

namespace penlark::acp {

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<void()> fn) {
  Reap();
  std::lock_guard lk(mu_);
  ++running_;
  std::thread t([this, fn = std::move(fn)] {
    fn();
    // Taking mu_ here is why Go can still register the thread before it can be reaped.
    std::lock_guard done(mu_);
    finished_.push_back(std::this_thread::get_id());
    --running_;
    cv_.notify_all();
  });
  // The task cannot have ended yet: it needs mu_ to say so.
  const auto id = t.get_id();
  tasks_.emplace(id, std::move(t));
}

void TaskGroup::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    for (const auto& id : finished_) {
      auto it = tasks_.find(id);
      if (it == tasks_.end()) continue;
      done.push_back(std::move(it->second));
      tasks_.erase(it);
    }
    finished_.clear();
  }
  // Joined outside the lock, since a thread still finishing must take mu_ to record itself.
  for (auto& t : done) t.join();
}

void TaskGroup::Wait() {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }
  Reap();
}

size_t TaskGroup::Held() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

}  // namespace penlark::acp
