// The kernel's own rules put on a sandboxed command, which hold whatever a path is called: the
// socket filter of the strict profile (no Unix socket can be opened) and the scope of the approved
// profile (no abstract socket outside the sandbox can be reached).
#pragma once

#include "base/error.h"
#include "base/fd.h"

namespace penlark::sandbox {

// A fresh descriptor holding the strict profile's seccomp program, for bubblewrap's "--seccomp"
// (each command reads its own from the start). The program refuses socket() for AF_UNIX (EACCES)
// whatever path or abstract name it is meant for, and io_uring_setup() (whose requests open
// sockets past the filter); socketpair() stays. On x86_64 a 32-bit caller is judged by its own
// numbers (its socketcall() that opens a socket is refused, since its family cannot be seen) and
// an x32 or any other foreign call is refused. An error on a machine the program is not made for.
base::Result<base::UniqueFd> StrictSocketFilter();

// Whether the kernel can keep a command from abstract Unix sockets made outside its sandbox
// (Landlock's abstract-socket scope).
bool AbstractSocketScopeAvailable();

// Puts the calling thread in a Landlock domain of its own that reaches no abstract Unix socket made
// outside it, after setting no_new_privs (both hold for that thread and what it starts from then
// on, never for the rest of the process): a thread that starts bubblewrap and then ends. 0, or the
// error number.
int ScopeAbstractSockets();

}  // namespace penlark::sandbox
