// Branch metadata: the ".meta" sidecar beside a session file that records the session's place in
// a family of branches (its parent, where it was cut), and the listing of a directory's branches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace penlark::agent {

// The sidecar record. Times are UTC; the zero Time{} means "not set".
struct BranchMeta {
  std::string ID{};  // "id": the branch id; an empty value is the session path's BranchID
  std::string Name{};
  std::string ParentID{};
  int64_t ForkTurn = 0;  // the whole-conversation branch writes -1
  int64_t ForkMessageIndex = 0;
  base::timefmt::Time CreatedAt{};
  base::timefmt::Time UpdatedAt{};
  std::string Scope{};
  std::string WorkspaceRoot{};
  std::string TopicID{};
  std::string TopicTitle{};

  // "project" when Scope is exactly "project", else "global".
  std::string DefaultScope() const { return Scope == "project" ? "project" : "global"; }

  bool operator==(const BranchMeta&) const = default;
};

// The final path element without its last extension ("" for an empty path).
std::string BranchID(const std::string& session_path);
// The session path followed by ".meta" ("" for an empty path).
std::string BranchMetaPath(const std::string& session_path);

// The sidecar's JSON text: indented by two spaces, keys in field order, one final line feed.
std::string EncodeBranchMeta(const BranchMeta& meta);

struct LoadedBranchMeta {
  BranchMeta Meta{};
  bool Found = false;
};

// Reads the sidecar of a session. No sidecar (or an empty path) is not found and no error;
// content that is not a valid record fails with "decode branch meta <sidecar>: <cause>".
base::Result<LoadedBranchMeta> LoadBranchMeta(const std::string& session_path);

// Writes the sidecar with UpdatedAt set to now; an empty ID and a zero CreatedAt are filled in.
base::Status SaveBranchMeta(const std::string& session_path, BranchMeta meta);

// The sidecar's record, creating the sidecar first (created from the session file's time) when
// there is none.
base::Result<BranchMeta> EnsureBranchMeta(const std::string& session_path);

// Ensures the sidecar and moves its UpdatedAt to now.
base::Status TouchBranchMeta(const std::string& session_path);

// One row of ListBranches.
struct BranchInfo : BranchMeta {
  std::string Path{};
  base::timefmt::Time ModTime{};  // the session file's modification time
  std::string Preview{};
  int64_t Turns = 0;
};

// The branches in dir (session files with at least one user message and a readable or absent
// sidecar), oldest first, equal creation times by id.
base::Result<std::vector<BranchInfo>> ListBranches(const std::string& dir);

}  // namespace penlark::agent
