// The typed branch commands' grammars and the branch tree text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/branch.h"
#include "base/error.h"
#include "checkpoint/checkpoint.h"
#include "control/control.h"

namespace penlark::control {

// "/branch [turn] [name]": a first word that is a positive integer is the turn (counted from 1)
// and the trimmed rest the name; any other text is the name.
struct BranchTarget {
  int64_t Turn = 0;
  std::string Name{};
  bool HasTurn = false;
};
base::Result<BranchTarget> ParseBranchTarget(std::string_view arg);

// "/rewind [turn] [code|conversation|both]" against the checkpoint list: no argument is the newest
// checkpoint with scope both.
struct RewindTarget {
  int64_t Turn = 0;
  RewindScope Scope = RewindScope::Both;
};
base::Result<RewindTarget> ParseRewind(std::string_view arg, const std::vector<checkpoint::Meta>& checkpoints);

// The branch tree: "branches:" and one line per branch, children indented under their parent.
std::string FormatBranchTree(const std::vector<agent::BranchInfo>& branches, std::string_view current_id);

// The branch a /switch target names: an exact id (any case) or path at once, else the one branch
// whose name, id prefix or short id prefix matches.
base::Result<agent::BranchInfo> ResolveBranch(const std::vector<agent::BranchInfo>& branches, std::string_view target);

// "MMDD-HHMMSS.mmm" for an id made by agent::NewSessionPath, else the id cut to 18 characters.
std::string ShortBranchID(std::string_view id);

}  // namespace penlark::control
