#include <mutex>
#include <thread>

#include "codegraph/codegraph.h"

namespace penlark::codegraph {
namespace {

struct Slot {
  std::mutex Mu;
  std::thread Task;
  bool Running = false;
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
    std::lock_guard lock(s.Mu);
    if (s.Running) return false;
    finished = std::move(s.Task);  // an ended task not joined yet
    s.Running = true;
    s.Task = std::thread([fn = std::move(fn), &s] {
      fn();
      std::lock_guard done(s.Mu);
      s.Running = false;
    });
  }
  if (finished.joinable()) finished.join();
  return true;
}

void JoinInstallTask() {
  Slot& s = slot();
  std::thread t;
  {
    std::lock_guard lock(s.Mu);
    t = std::move(s.Task);
  }
  if (t.joinable()) t.join();
}

}  // namespace penlark::codegraph
