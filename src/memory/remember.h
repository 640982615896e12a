// The two tools over the fact store: `remember` saves (or, under a name already used, replaces)
// a fact, `forget` deletes one. Both tell the running model through the memory queue of the
// call's context, because its system prompt keeps the index as it was at session start.
#pragma once

#include <memory>

#include "memory/store.h"
#include "tool/tool.h"

namespace penlark::memory {

std::shared_ptr<tool::Tool> NewRememberTool(Store store);
std::shared_ptr<tool::Tool> NewForgetTool(Store store);

}  // namespace penlark::memory
