// Stopping child processes.
#pragma once

#include <chrono>
#include <functional>

#include "base/process.h"

namespace penlark::proc {

// Sends SIGKILL to the process through base::Process::Kill: to its whole process group when it
// leads its own group (it was started in a new session), else to the process alone. Does nothing
// for an absent process or one that was already reaped; a failure to signal is ignored.
void KillTree(base::Process* p);

// Kills the process with KillTree, then runs `wait` (which reaps it) on a watcher task and
// returns when that finishes or when `timeout` has passed, whichever comes first. Does nothing
// when the process is absent.
//
// The watcher task is owned, never left to itself: when `wait` finishes in time, KillTracked
// joins the task before it returns; past the time-out the task is handed to one process-wide
// reaper task, which joins it as soon as `wait` returns. A `wait` that never returns (a child
// stuck in the kernel) keeps only its own watcher task, until the process ends. So whatever
// `wait` uses must stay valid until `wait` returns, which may be after KillTracked has returned:
// capture it by shared ownership, not by reference to the caller's frame.
void KillTracked(base::Process* p, std::function<void()> wait,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace penlark::proc
