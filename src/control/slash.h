// Completion of the built-in slash commands' arguments.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skill/skill.h"

namespace penlark::control {

// One completion row. JSON keys: label, insert, hint, descend.
struct SlashItem {
  std::string Label{};
  std::string Insert{};  // replaces the word being completed
  std::string Hint{};
  bool Descend = false;  // choosing it opens a further level (Insert ends with a space)

  bool operator==(const SlashItem&) const = default;
};

// What the front end knows of the session when it asks.
struct SlashArgData {
  std::vector<skill::Skill> Skills{};
  std::vector<skill::Skill> DisabledSkills{};
  std::vector<std::string> MCPServers{};  // connected, in connection order
  std::vector<std::string> ConfiguredMCP{};
  std::vector<std::string> DisconnectedMCP{};
  std::vector<std::string> ModelRefs{};  // "provider/model"
  std::string CurrentModel{};
  // The session's trust decision (Controller::ProjectTrusted), under which /effort reads the
  // configuration.
  bool ProjectTrusted = false;
};

// The rows for the word being completed in line and the byte offset where that word starts.
// A line without a blank gives no rows and 0. Runs on every keystroke: it reads the
// configuration only for /effort.
std::pair<std::vector<SlashItem>, size_t> SlashArgItems(std::string_view line, const SlashArgData& data);

}  // namespace penlark::control
