// todo_write and complete_step: the model's plan for the turn and the evidenced sign-off of its
// steps, both checked against the turn's evidence ledger.
#pragma once

namespace penlark::tool::builtin {

// Registers todo_write and complete_step.
void RegisterTodoTools();

}  // namespace penlark::tool::builtin
