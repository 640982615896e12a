// todo_write and complete_step: the model's plan for the turn and the evidenced sign-off of its
// steps, both checked against the turn's evidence ledger. They carry no binding.
#pragma once

#include <memory>

#include "tool/tool.h"

namespace penlark::tool::builtin {

std::shared_ptr<tool::Tool> NewTodoWrite();
std::shared_ptr<tool::Tool> NewCompleteStep();

}  // namespace penlark::tool::builtin
