// /skills (and /skill): the skill manager, the skill list, one skill, the skill folders, a new
// skill and switching a skill on or off; the text views these print into the transcript.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat/chat.h"
#include "skill/skill.h"

namespace penlark::cli {

// "skills (N)", one line per skill (name, scope, description, subagent and disabled tags), the
// hint; width 0 or less: 80. Outside text is made safe for the terminal.
std::string RenderSkillList(int width, const std::vector<skill::Skill>& skills, const std::set<std::string>& disabled);
// One skill: name, scope, disabled, description, path and the first 80 lines of its body.
std::string RenderSkillShow(int width, const skill::Skill& s, bool disabled);
// The skill folders in precedence order with scope and status.
std::string RenderSkillPaths(int width, const std::vector<skill::Root>& roots);

// /skills with its whole line. Returns the session rebuild that enable and disable schedule.
tui::Cmd RunSkillSubcommand(ChatTUI& chat, std::string_view line);

}  // namespace penlark::cli
