// Stopping child processes.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// ---- login-shell probes ------------------------------------------------------------------

// Runs `shell args... script` once, in its own session with an empty standard input, standard
// output and error captured together (the first MiB), for at most `limit` under ctx. Whatever
// arrived is returned; an exit failure, a time-out or a start failure only shortens it.
std::string RunShellProbe(const base::Context& ctx, const std::string& shell, const std::vector<std::string>& args,
                          std::string_view script, std::chrono::milliseconds limit);

// The value of the last line of output that begins with marker: the rest of that line, white
// space trimmed. Carriage return-line feed pairs count as line feeds. Empty when no line has it.
std::string ParseMarkerLine(std::string_view output, std::string_view marker);

// Runs the probe with each argument list in turn until one prints a non-empty marker value, and
// returns that value; empty when none does or ctx ends.
std::string ProbeShellValue(const base::Context& ctx, const std::string& shell,
                            std::span<const std::vector<std::string>> arg_lists, std::string_view script,
                            std::string_view marker, std::chrono::milliseconds limit);

}  // namespace penlark::proc
