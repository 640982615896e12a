/*
 * Reads and writes the JSON ".meta" sidecar kept next to a session file, and builds the branch
 * listing of a directory. decodeMeta reads each field through helpers that treat a missing or null
 * key as unset, so only a value of the wrong type fails. writeMeta fills in a missing ID and
 * missing times and replaces the file atomically; LoadBranchMeta, SaveBranchMeta, EnsureBranchMeta
 * and TouchBranchMeta are built on top of these. ListBranches combines the session directory scan,
 * each file's summary and its sidecar into rows ordered by creation time.
 */
#include "agent/branch.h"

#include <algorithm>
#include <filesystem>

#include "agent/save.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace penlark::agent {

namespace {

using base::timefmt::Time;

using base::strings::TrimSpace;

Time nowUTC() { return base::timefmt::Now(); }

// A missing or null key gives an empty string; any other non-string fails with "<key>: not a
// string".
base::Result<std::string> readString(const base::json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(base::Sprintf("%s: not a string", key));
  return it->get<std::string>();
}

// Only JSON integers are accepted; a quoted number such as "3" fails, and a missing or null key
// reads as 0.
base::Result<int64_t> readInt(const base::json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) return it->get<int64_t>();
  return base::Fail(base::Sprintf("%s: not an integer", key));
}

base::Result<Time> readTime(const base::json::Value& obj, const char* key) {
  PL_ASSIGN_OR_RETURN(std::string text, readString(obj, key));
  // The zero time of the record's original writers; it means "not set".
  if (text.empty() || text.starts_with("0001-01-01T00:00:00")) return Time{};
  auto t = base::timefmt::ParseRFC3339(text);
  // A time that cannot be parsed fails with "<key>: <cause>".
  if (!t) return base::Fail(base::Errorf("%s: %w", key, t.error()));
  return *t;
}

base::Result<BranchMeta> decodeMeta(std::string_view text) {
  PL_ASSIGN_OR_RETURN(base::json::Value v, base::json::Parse(text));
  BranchMeta m;
  // A JSON null document gives a default record; an array or scalar fails.
  if (v.is_null()) return m;
  if (!v.is_object()) return base::Fail("branch meta is not a JSON object");
  PL_ASSIGN_OR_RETURN(m.ID, readString(v, "id"));
  PL_ASSIGN_OR_RETURN(m.Name, readString(v, "name"));
  PL_ASSIGN_OR_RETURN(m.ParentID, readString(v, "parent_id"));
  PL_ASSIGN_OR_RETURN(m.ForkTurn, readInt(v, "fork_turn"));
  PL_ASSIGN_OR_RETURN(m.ForkMessageIndex, readInt(v, "fork_message_index"));
  PL_ASSIGN_OR_RETURN(m.CreatedAt, readTime(v, "created_at"));
  PL_ASSIGN_OR_RETURN(m.UpdatedAt, readTime(v, "updated_at"));
  PL_ASSIGN_OR_RETURN(m.Scope, readString(v, "scope"));
  PL_ASSIGN_OR_RETURN(m.WorkspaceRoot, readString(v, "workspace_root"));
  PL_ASSIGN_OR_RETURN(m.TopicID, readString(v, "topic_id"));
  PL_ASSIGN_OR_RETURN(m.TopicTitle, readString(v, "topic_title"));
  return m;
}

// Writes the sidecar. Missing identity and creation time are filled in; UpdatedAt becomes now
// when forced or when it is unset.
base::Result<BranchMeta> writeMeta(const std::string& session_path, BranchMeta meta, bool force_update) {
  // force_update is true only for SaveBranchMeta. EnsureBranchMeta and TouchBranchMeta pass false,
  // so the UpdatedAt they set themselves is kept.
  if (session_path.empty()) return base::Fail("empty session path");
  const Time now = nowUTC();
  if (meta.ID.empty()) meta.ID = BranchID(session_path);
  if (meta.CreatedAt == Time{}) meta.CreatedAt = now;
  if (force_update || meta.UpdatedAt == Time{}) meta.UpdatedAt = now;
  const std::string meta_path = BranchMetaPath(session_path);
  const std::string dir = std::filesystem::path(meta_path).parent_path().string();
  // The directory is created with mode 0700 and the sidecar is written with mode 0600. The atomic
  // write replaces the old sidecar as a whole.
  if (!dir.empty()) PL_RETURN_IF_ERROR(base::fs::MkdirAll(dir, 0700));
  PL_RETURN_IF_ERROR(base::fs::WriteFileAtomic(meta_path, EncodeBranchMeta(meta), 0600));
  // The returned record is the one that was written, with its filled-in fields, so
  // EnsureBranchMeta can return it directly.
  return meta;
}

}  // namespace

// Removes trailing slashes (keeping at least one character), keeps the text after the last slash,
// then cuts at the last dot. For example "/s/a.b.jsonl" becomes "a.b", and a name whose only dot
// is its first character becomes "".
std::string BranchID(const std::string& session_path) {
  if (session_path.empty()) return "";
  std::string base = session_path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (auto slash = base.find_last_of('/'); slash != std::string::npos && base.size() > 1)
    base = base.substr(slash + 1);
  if (auto dot = base.find_last_of('.'); dot != std::string::npos) base.resize(dot);
  return base;
}

std::string BranchMetaPath(const std::string& session_path) {
  if (session_path.empty()) return "";
  return session_path + ".meta";
}

// "id", "created_at" and "updated_at" are always written. The other fields are written only when
// non-empty or non-zero, so a ForkTurn of 0 is left out and reads back as 0. The name is written
// trimmed.
std::string EncodeBranchMeta(const BranchMeta& meta) {
  base::json::Value v = base::json::Value::object();
  v["id"] = meta.ID;
  if (std::string name(TrimSpace(meta.Name)); !name.empty()) v["name"] = name;
  if (!meta.ParentID.empty()) v["parent_id"] = meta.ParentID;
  if (meta.ForkTurn != 0) v["fork_turn"] = meta.ForkTurn;
  if (meta.ForkMessageIndex != 0) v["fork_message_index"] = meta.ForkMessageIndex;
  v["created_at"] = base::timefmt::FormatRFC3339Nano(meta.CreatedAt, true);
  v["updated_at"] = base::timefmt::FormatRFC3339Nano(meta.UpdatedAt, true);
  if (!meta.Scope.empty()) v["scope"] = meta.Scope;
  if (!meta.WorkspaceRoot.empty()) v["workspace_root"] = meta.WorkspaceRoot;
  if (!meta.TopicID.empty()) v["topic_id"] = meta.TopicID;
  if (!meta.TopicTitle.empty()) v["topic_title"] = meta.TopicTitle;
  return base::json::MarshalIndent(v, "", "  ") + "\n";
}

base::Result<LoadedBranchMeta> LoadBranchMeta(const std::string& session_path) {
  LoadedBranchMeta out;
  if (session_path.empty()) return out;
  const std::string meta_path = BranchMetaPath(session_path);
  // The read is capped by kConfigFileCap.
  auto data = base::fs::ReadRegularFile(meta_path, base::fs::kConfigFileCap);
  if (!data) {
    // Only a missing sidecar counts as not found; any other read error is passed on without the
    // decode prefix.
    if (data.error().Is(base::ErrNotExist)) return out;
    return base::Fail(data.error());
  }
  auto meta = decodeMeta(*data);
  if (!meta) return base::Fail(base::Errorf("decode branch meta %s: %w", meta_path, meta.error()));
  out.Meta = std::move(*meta);
  // An empty ID is filled from the path in memory only; the sidecar itself is not rewritten.
  if (out.Meta.ID.empty()) out.Meta.ID = BranchID(session_path);
  out.Found = true;
  return out;
}

base::Status SaveBranchMeta(const std::string& session_path, BranchMeta meta) {
  // The filled-in record that writeMeta returns is discarded; callers get only the status.
  PL_RETURN_IF_ERROR(writeMeta(session_path, std::move(meta), true));
  return base::Ok();
}

base::Result<BranchMeta> EnsureBranchMeta(const std::string& session_path) {
  if (session_path.empty()) return base::Fail("empty session path");
  PL_ASSIGN_OR_RETURN(LoadedBranchMeta loaded, LoadBranchMeta(session_path));
  if (loaded.Found) return loaded.Meta;
  // A new sidecar takes both its times from the session file's modification time, or from now when
  // that time cannot be read. Because writeMeta is not forced, UpdatedAt stays equal to CreatedAt.
  auto mod = FileModTime(session_path);
  const Time created = mod ? *mod : nowUTC();
  BranchMeta meta;
  meta.ID = BranchID(session_path);
  meta.CreatedAt = created;
  meta.UpdatedAt = created;
  return writeMeta(session_path, std::move(meta), false);
}

base::Status TouchBranchMeta(const std::string& session_path) {
  // Load or decode errors stop the touch here, so a damaged sidecar is never overwritten. When
  // there is no sidecar, it is written twice: once by EnsureBranchMeta, then again here with the
  // new UpdatedAt.
  PL_ASSIGN_OR_RETURN(BranchMeta meta, EnsureBranchMeta(session_path));
  meta.UpdatedAt = nowUTC();
  PL_RETURN_IF_ERROR(writeMeta(session_path, std::move(meta), false));
  return base::Ok();
}

base::Result<std::vector<BranchInfo>> ListBranches(const std::string& dir) {
  // Errors from reading the directory are returned as they are.
  PL_ASSIGN_OR_RETURN(std::vector<SessionFileEntry> entries, ReadSessionDir(dir));
  std::vector<BranchInfo> rows;
  for (const auto& e : entries) {
    SessionSummary sum = ScanSessionFile(e.Path);
    // Session files with no turns are not branches.
    if (sum.Turns == 0) continue;
    auto loaded = LoadBranchMeta(e.Path);
    if (!loaded) continue;  // a bad sidecar would misplace the branch in the tree: leave it out
    BranchInfo row;
    if (loaded->Found) {
      // Copies only the BranchMeta part of the row; the fields that follow fill the rest.
      static_cast<BranchMeta&>(row) = loaded->Meta;
    } else {
      // Without a sidecar, the ID comes from the path and both times from the file's modification
      // time.
      row.ID = BranchID(e.Path);
      row.CreatedAt = e.ModTime;
      row.UpdatedAt = e.ModTime;
    }
    row.Path = e.Path;
    row.ModTime = e.ModTime;
    row.Preview = std::move(sum.Preview);
    row.Turns = sum.Turns;
    rows.push_back(std::move(row));
  }
  // Sorts oldest first, and breaks ties between equal creation times by ID, so the order is stable
  // across runs.
  std::sort(rows.begin(), rows.end(), [](const BranchInfo& a, const BranchInfo& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.ID < b.ID;
  });
  return rows;
}

}  // namespace penlark::agent
