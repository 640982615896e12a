#include "proc/proc.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace penlark::proc {

void KillTree(base::Process* p) {
  if (p == nullptr || p->Pid() <= 0) return;
  // Signal refuses a reaped process, whose pid may already belong to another program.
  if (!p->Signal(0)) return;
  const bool leader = ::getpgid(p->Pid()) == p->Pid();
  (void)p->Signal(SIGKILL, leader);
}

void KillTracked(base::Process* p, std::function<void()> wait, std::chrono::milliseconds timeout) {
  if (p == nullptr || p->Pid() <= 0) return;
  KillTree(p);

  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  auto done = std::make_shared<Done>();
  // Detached on purpose: a wait that hangs (a child stuck in the kernel) must not hold up the
  // caller beyond the limit, and nothing else may wait for it either. The shared state keeps
  // what the task touches alive after this function has returned.
  std::thread([done, wait = std::move(wait)] {
    if (wait) wait();
    std::lock_guard lock(done->mu);
    done->finished = true;
    done->cv.notify_all();
  }).detach();
  std::unique_lock lock(done->mu);
  done->cv.wait_for(lock, timeout, [&] { return done->finished; });
}

}  // namespace penlark::proc
