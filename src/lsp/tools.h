// The four code-navigation tools, all read-only, over one language-server manager.
#pragma once

#include <memory>
#include <vector>

#include "lsp/manager.h"
#include "tool/tool.h"

namespace penlark::lsp {

// lsp_definition, lsp_references, lsp_hover and lsp_diagnostics, in that order.
std::vector<std::shared_ptr<tool::Tool>> Tools(std::shared_ptr<Manager> m);

}  // namespace penlark::lsp
