// The skill manager's file side: which file or folder deleting a skill removes, and the removal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "skill/skill.h"

namespace penlark::cli {

// What deleting a skill removes: the folder of a SKILL.md, else the skill's own file. nullopt: a
// built-in skill (never deletable). Only a target strictly below one of the store's roots (both
// resolved on disk, the target's last component itself not followed) is deletable; anything else
// — a SKILL.md placed directly in a root, a path outside every root — is refused with
// "refusing to remove unsafe skill directory %q".
base::Result<std::optional<std::string>> skillDeleteTarget(const skill::Skill& s,
                                                           const std::vector<skill::Root>& roots);

// Removes target with everything below it. A symbolic link is removed itself, never what it
// points to, and links inside a removed folder are not followed.
base::Status removeSkillTarget(const std::string& target);

}  // namespace penlark::cli
