/*
 * Builds built-in tool instances. Binding gathers everything a tool constructor may take, and bind
 * maps a tool name to its constructor given a Binding. Workspace::Tools binds the session's tools
 * in kToolOrder from the workspace's root, write roots, sandbox, ripgrep path and watch, filtered
 * by an enabled list. ConfineWriters, ConfineBash and ConfineSearch each bind one group with only
 * the piece that group needs. Register adds each tool, bound to an empty Binding, to the built-in
 * registry. A null from bind is skipped on every path.
 */
#include "tool/builtin/workspace.h"

#include <array>
#include <string_view>
#include <unordered_set>

#include "tool/builtin/bash.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/files.h"
#include "tool/builtin/gosource.h"
#include "tool/builtin/jobs_tools.h"
#include "tool/builtin/rag.h"
#include "tool/builtin/search.h"
#include "tool/builtin/todo.h"
#include "tool/builtin/webfetch.h"

namespace penlark::tool::builtin {

namespace {

// Everything a tool can be bound to.
struct Binding {
  std::string WorkDir;
  WriteRoots Roots;
  sandbox::Spec Sandbox;
  sandbox::Shell Shell;  // an empty Path: bash resolves its shell on each call
  std::string RGPath;
  std::shared_ptr<LeftoverWatch> Watch{};
};

// The order of a session's built-in tools. Tools not built yet have a name here and no case in
// bind; adding a tool means adding its case there and its catalogue entry in Register.
constexpr std::array<std::string_view, 18> kToolOrder = {
    "read_file",     "write_file", "edit_file",     "multi_edit", "delete_range", "delete_symbol",
    "bash",          "ls",         "glob",          "grep",       "web_fetch",    "bash_output",
    "complete_step", "kill_shell", "notebook_edit", "rag_search", "todo_write",   "wait",
};

// The tool of that name bound to b, or null for a tool this build does not have.
std::shared_ptr<Tool> bind(std::string_view name, const Binding& b) {
  // Each tool takes only the Binding fields it uses; read_file gets no write roots.
  if (name == "read_file") return NewReadFile(b.WorkDir);
  if (name == "write_file") return NewWriteFile(b.Roots, b.WorkDir);
  if (name == "edit_file") return NewEditFile(b.Roots, b.WorkDir);
  if (name == "multi_edit") return NewMultiEdit(b.Roots, b.WorkDir);
  if (name == "delete_range") return NewDeleteRange(b.Roots, b.WorkDir);
  if (name == "delete_symbol") return NewDeleteSymbol(b.Roots, b.WorkDir);
  if (name == "bash")
    return NewBash({.Sandbox = b.Sandbox, .Shell = b.Shell, .WorkDir = b.WorkDir, .Watch = b.Watch});
  // The listing and search tools get the sandbox's secret paths, so they never get the rest of the
  // spec.
  if (name == "ls") return NewListDir(b.WorkDir, b.Sandbox.SecretPaths);
  if (name == "glob") return NewGlob(b.WorkDir, b.Sandbox.SecretPaths);
  if (name == "grep") return NewGrep(b.WorkDir, b.RGPath, b.Sandbox.SecretPaths);
  if (name == "web_fetch") return NewWebFetch();
  if (name == "bash_output") return NewBashOutput();
  if (name == "complete_step") return NewCompleteStep();
  if (name == "kill_shell") return NewKillShell();
  if (name == "notebook_edit") return NewNotebookEdit(b.Roots, b.WorkDir);
  if (name == "rag_search") return NewRAGSearch();
  if (name == "todo_write") return NewTodoWrite();
  if (name == "wait") return NewWait();
  return nullptr;
}

}  // namespace

std::vector<std::shared_ptr<Tool>> Workspace::Tools(const std::vector<std::string>& enabled) const {
  std::vector<std::string> roots = WriteRoots;
  // With no write roots, the root itself becomes the only one; if the root is empty too, no roots
  // are bound.
  if (roots.empty() && !Root.empty()) roots.push_back(Root);
  // Shell stays empty here, unlike ConfineBash, which resolves it once when binding.
  const Binding b{.WorkDir = Root,
                  .Roots = BindRoots(roots),
                  .Sandbox = Sandbox,
                  .Shell = {},
                  .RGPath = RGPath,
                  .Watch = Watch};
  // An empty enabled list means every tool; duplicates collapse and unknown names are ignored.
  const std::unordered_set<std::string> want(enabled.begin(), enabled.end());
  std::vector<std::shared_ptr<Tool>> out;
  // The result follows kToolOrder, not the order of the enabled list.
  for (auto name : kToolOrder) {
    if (!want.empty() && !want.contains(std::string(name))) continue;
    if (auto t = bind(name, b)) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::shared_ptr<Tool>> ConfineWriters(const std::vector<std::string>& roots) {
  // Only write roots are bound; WorkDir is empty and no sandbox or watch is passed.
  const Binding b{
      .WorkDir = "", .Roots = BindRoots(roots), .Sandbox = {}, .Shell = {}, .RGPath = "", .Watch = nullptr};
  std::vector<std::shared_ptr<Tool>> out;
  for (auto name :
       {"write_file", "edit_file", "multi_edit", "notebook_edit", "delete_range", "delete_symbol"}) {
    if (auto t = bind(name, b)) out.push_back(std::move(t));
  }
  return out;
}

std::shared_ptr<Tool> ConfineBash(const sandbox::Spec& spec) {
  // The shell is resolved once here and fixed for this tool, instead of on each call.
  return bind("bash", {.WorkDir = "",
                       .Roots = {},
                       .Sandbox = spec,
                       .Shell = sandbox::ResolveShell(),
                       .RGPath = "",
                       .Watch = nullptr});
}

std::shared_ptr<Tool> ConfineSearch(const std::string& rg_path) {
  return bind(
      "grep",
      Binding{.WorkDir = "", .Roots = {}, .Sandbox = {}, .Shell = {}, .RGPath = rg_path, .Watch = nullptr});
}

void Register() {
  // Every field is empty or default, so the registered tools carry no root, write roots, sandbox,
  // ripgrep path or watch.
  const Binding unbound{};
  for (auto name : kToolOrder) {
    if (auto t = bind(name, unbound)) RegisterBuiltin(std::move(t));
  }
}

}  // namespace penlark::tool::builtin
