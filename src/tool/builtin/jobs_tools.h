// The tools that read, stop and await background jobs: bash_output, kill_shell and wait. They
// find the session's job manager in the call's context.
#pragma once

namespace penlark::tool::builtin {

// Registers bash_output, kill_shell and wait.
void RegisterJobTools();

}  // namespace penlark::tool::builtin
