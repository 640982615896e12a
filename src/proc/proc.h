// Stopping child processes.
#pragma once

#include <chrono>
#include <functional>

#include "base/process.h"

namespace penlark::proc {

// Sends SIGKILL to the process: to its whole process group when it leads its own group (it was
// started in a new session), else to the process alone. Does nothing for an absent process or
// one that was already reaped; a failure to signal is ignored.
void KillTree(base::Process* p);

// Kills the process with KillTree, then runs `wait` (which reaps it) on a new task and returns
// when that finishes or when `timeout` has passed, whichever comes first. Does nothing when the
// process is absent. Whatever `wait` uses must stay valid until it returns, which may be after
// KillTracked has returned.
void KillTracked(base::Process* p, std::function<void()> wait,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace penlark::proc
