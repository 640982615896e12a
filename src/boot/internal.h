// The policy pieces of assembly, visible to its tests.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "plugin/plugin.h"

namespace penlark::boot {

// The subagent_models keys tried for a skill: the trimmed name, then with "-" as "_", then with
// "_" as "-"; empty and repeated keys dropped.
std::vector<std::string> SubagentModelKeys(std::string_view skill_name);

// The model a skill's sub-agent asks for: subagent_models by the keys above, else the skill's
// own model, else subagent_model (each trimmed; possibly empty).
std::string SubagentModelRef(const config::AgentConfig& agent, std::string_view skill_name,
                             std::string_view skill_model);

// A skill sub-agent's step limit: half the session's, at least 5; 0 or less stays as it is.
int64_t SubagentStepLimit(int64_t session_limit);

// The configured provider names joined by "/".
std::string ProviderNames(const config::Config& cfg);

// The entry after an effort override: effort replaced and, for an "anthropic" entry with an
// effort and no thinking setting, thinking "adaptive".
void ApplyEffortOverride(config::ProviderEntry& entry, const std::string& effort);

// The configured servers that start with a session, by tier; demoted eager servers are at the
// end of Lazy, their notices in Demotions.
struct Tiers {
  std::vector<config::PluginEntry> Eager{};
  std::vector<config::PluginEntry> Lazy{};
  std::vector<config::PluginEntry> Background{};
  std::vector<std::string> Demotions{};
};
Tiers PartitionByTier(const std::vector<config::PluginEntry>& plugins);

}  // namespace penlark::boot
