// The tools that read, stop and await background jobs: bash_output, kill_shell and wait. They
// find the session's job manager in the call's context and carry no binding.
#pragma once

#include <memory>

#include "tool/tool.h"

namespace penlark::tool::builtin {

std::shared_ptr<tool::Tool> NewBashOutput();
std::shared_ptr<tool::Tool> NewKillShell();
std::shared_ptr<tool::Tool> NewWait();

}  // namespace penlark::tool::builtin
