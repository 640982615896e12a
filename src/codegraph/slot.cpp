#include <mutex>
#include <thread>

#include "codegraph/codegraph.h"

namespace penlark::codegraph {
namespace {

struct Slot {
  std::mutex mu;
  std::thread task;
  bool running = false;
};

// Never destroyed: a task still running when static objects are torn down must find its slot.
Slot& slot() {
  static auto* s = new Slot;
  return *s;
}

}  // namespace

bool StartInstallTask(std::function<void()> fn) {
  Slot& s = slot();
  std::thread finished;
  {
    std::lock_guard lock(s.mu);
    if (s.running) return false;
    finished = std::move(s.task);  // an ended task not joined yet
    s.running = true;
    s.task = std::thread([fn = std::move(fn), &s] {
      fn();
      std::lock_guard done(s.mu);
      s.running = false;
    });
  }
  if (finished.joinable()) finished.join();
  return true;
}

void JoinInstallTask() {
  Slot& s = slot();
  std::thread t;
  {
    std::lock_guard lock(s.mu);
    t = std::move(s.task);
  }
  if (t.joinable()) t.join();
}

}  // namespace penlark::codegraph
