// Line diffs of a file change: the record that tools, the agent and the checkpoint store share,
// and its constructor Build (Myers' O(ND) line diff, unified text with 3 lines of context).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"

namespace penlark::diff {

// The kind of change: "modify" (an existing file changes) or "create" (a new file).
using Kind = std::string;

inline constexpr std::string_view kKindModify = "modify";
inline constexpr std::string_view kKindCreate = "create";

// One file change. JSON keys: path, kind, old_text, new_text, added, removed, diff, binary
// (all always written).
struct Change {
  std::string Path{};     // the file's path as the caller gave it (also in the diff's headers)
  diff::Kind Kind{};      // "modify" or "create"
  std::string OldText{};  // the whole text before the change (empty for a new file)
  std::string NewText{};  // the whole text after the change
  int64_t Added = 0;      // number of added lines
  int64_t Removed = 0;    // number of removed lines
  std::string Diff{};     // unified diff text, the size note, or empty
  bool Binary = false;    // either text holds a NUL byte; no diff is made then

  bool operator==(const Change&) const = default;
};

// Largest edit distance for which a full diff is computed; beyond it only counts are given.
inline constexpr int kMaxEditDistance = 2000;
// Lines of context around each change in the unified text.
inline constexpr int kContextLines = 3;

// Describes the change from oldText to newText. Never fails.
Change Build(std::string_view path, std::string_view old_text, std::string_view new_text,
             std::string_view kind);

// JSON conversion with the record's fixed keys.
base::json::Value ToJSON(const Change& c);
// Reads a record written by ToJSON; missing keys keep their zero values, wrong types are an error.
base::Result<Change> FromJSON(const base::json::Value& v);

}  // namespace penlark::diff
