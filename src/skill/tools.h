// The tools through which the model uses skills during a turn: run_skill (any skill by name), the
// four dedicated sub-agent tools (explore, research, review, security_review) and install_skill;
// and Render, the text a skill becomes when it is invoked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "skill/skill.h"
#include "tool/tool.h"

namespace penlark::skill {

// Runs a sub-agent skill: the skill's body as instructions, task as the request; the final
// answer. Assembly supplies it (through the agent's sub-agent loop, so the caller's gate, hooks
// and pre-edit callback reach the child's calls). An empty function means no runner: the tools
// then refuse sub-agent runs.
using SubagentRunner =
    std::function<base::Result<std::string>(const base::Context& ctx, const Skill& skill, const std::string& task)>;

// Called after install_skill wrote a skill: name, path and scope.
using InstalledHook = std::function<void(const std::string& name, const std::string& path, Scope scope)>;

// "# Skill: <name>", the description, scope and path, the body, and "Arguments: ..." when args
// is not empty.
std::string Render(const Skill& s, std::string_view args);

std::shared_ptr<tool::Tool> NewRunSkillTool(std::shared_ptr<const Store> store, SubagentRunner runner);

// explore, research, review and security_review, in this order; each only when its skill is
// found by store->Read now (so a disabled built-in has no tool).
std::vector<std::shared_ptr<tool::Tool>> BuiltinSubagentTools(const std::shared_ptr<const Store>& store,
                                                              const SubagentRunner& runner);

std::shared_ptr<tool::Tool> NewInstallSkillTool(std::shared_ptr<const Store> store, InstalledHook installed = {});

}  // namespace penlark::skill
