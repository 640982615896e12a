// The built-in tools bound to a workspace: the directory relative paths resolve against and the
// directories writers may change.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "tool/tool.h"

namespace penlark::tool::builtin {

class LeftoverWatch;

struct Workspace {
  // Working directory of the tools; also the only write root when WriteRoots is empty.
  std::string Root{};
  // Directories the writers may change.
  std::vector<std::string> WriteRoots{};
  // The shell sandbox settings, handed unchanged to bash (its shell is resolved on each call).
  sandbox::Spec Sandbox{};
  // The ripgrep executable for grep; empty selects the native engine.
  std::string RGPath{};
  // The watch over what bash's approved commands leave for git, shared with whoever takes the
  // session's last look (LeftoverWatch::LastLook); null: bash makes its own.
  std::shared_ptr<LeftoverWatch> Watch{};

  // The session's built-in tools bound to this workspace, in the fixed order of kToolOrder
  // (workspace.cpp); with enabled names, only those of them, in the same order.
  std::vector<std::shared_ptr<Tool>> Tools(const std::vector<std::string>& enabled = {}) const;
};

// The writer tools bound to these roots and to no working directory.
std::vector<std::shared_ptr<Tool>> ConfineWriters(const std::vector<std::string>& roots);

// The bash tool bound to these sandbox settings, its shell resolved now, with no working
// directory.
std::shared_ptr<Tool> ConfineBash(const sandbox::Spec& spec);
// grep with that ripgrep executable (empty: the native engine) and no working directory.
std::shared_ptr<Tool> ConfineSearch(const std::string& rg_path);

// Puts an unbound copy of every built-in tool of this module into the catalogue
// (tool::RegisterBuiltin): no roots, no working directory, no sandbox, the shell resolved on
// use. The one registration call of the module, made once at program start.
void Register();

}  // namespace penlark::tool::builtin
