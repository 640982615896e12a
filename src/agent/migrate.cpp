/*
 * Turns old event logs into session files once per destination. Each non-directory source entry
 * ending in ".events.jsonl" is decoded by ConvertLegacyLog, saved as a session beside the others
 * and given the log's modification time. Markers written after a full pass make later calls return
 * at once. A pass stopped by a failed save writes none, so the next start retries.
 * MigrateLegacySessions is the start-up entry.
 */
#include "agent/migrate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "agent/save.h"
#include "agent/session.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace penlark::agent {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLogSuffix = ".events.jsonl";

using base::strings::IsAsciiSpace;
using base::strings::TrimSpace;

// A string field of an event; absent and null are empty, any other type fails the event.
bool stringField(const base::json::Value& obj, const char* key, std::string& out) {
  // A key that is missing or null leaves out untouched, so the event keeps its empty default; only
  // a present non-string value is refused.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

struct LegacyEvent {
  std::string Type, Text, Content, ReasoningContent, CallID, Output;
  std::vector<provider::ToolCall> ToolCalls;
};

// Gives nullopt when the value is neither an object nor null, or when a known field has the wrong
// type; the caller then stops reading the log.
std::optional<LegacyEvent> decodeEvent(const base::json::Value& v) {
  LegacyEvent e;
  // A null value yields an event with an empty Type, which ConvertLegacyLog passes over.
  if (v.is_null()) return e;
  if (!v.is_object()) return std::nullopt;
  if (!stringField(v, "type", e.Type) || !stringField(v, "text", e.Text) ||
      !stringField(v, "content", e.Content) || !stringField(v, "reasoningContent", e.ReasoningContent) ||
      !stringField(v, "callId", e.CallID) || !stringField(v, "output", e.Output)) {
    return std::nullopt;
  }
  auto calls = v.find("toolCalls");
  if (calls == v.end() || calls->is_null()) return e;
  if (!calls->is_array()) return std::nullopt;
  for (const auto& c : *calls) {
    provider::ToolCall call;
    // A null entry still adds an empty call, keeping the count and order of the calls.
    if (c.is_null()) {
      e.ToolCalls.push_back(call);
      continue;
    }
    if (!c.is_object() || !stringField(c, "id", call.ID)) return std::nullopt;
    auto fn = c.find("function");
    if (fn != c.end() && !fn->is_null()) {
      if (!fn->is_object() || !stringField(*fn, "name", call.Name) ||
          !stringField(*fn, "arguments", call.Arguments)) {
        return std::nullopt;
      }
    }
    e.ToolCalls.push_back(std::move(call));
  }
  return e;
}

// A failed type check counts as not a directory, so such an entry still goes on to be read.
bool isRegularishEntry(const stdfs::directory_entry& entry) {
  std::error_code ec;
  return !entry.is_directory(ec);
}

// Creates each named marker once in dst_dir, making the directory first; names are trimmed, and
// blank or repeated ones are skipped.
void writeMarkers(const std::string& dst_dir, std::vector<std::string> names) {
  if (TrimSpace(dst_dir).empty()) return;
  (void)base::fs::MkdirAll(dst_dir, 0755);
  std::vector<std::string> written;
  for (auto& raw : names) {
    const std::string name(TrimSpace(raw));
    if (name.empty() || std::find(written.begin(), written.end(), name) != written.end()) continue;
    written.push_back(name);
    // A marker that cannot be written only means the import runs again next time; existing
    // targets are skipped then, so nothing is duplicated. A marker is only created, never written
    // through: a link standing in its place is not followed, and a FIFO is not waited on.
    const std::string path = (stdfs::path(dst_dir) / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

// A blank directory or name, or an error while checking, counts as no marker.
bool markerExists(const std::string& dst_dir, std::string_view name) {
  const std::string dir(TrimSpace(dst_dir));
  const std::string n(TrimSpace(name));
  if (dir.empty() || n.empty()) return false;
  std::error_code ec;
  return stdfs::exists(stdfs::path(dst_dir) / n, ec);
}

}  // namespace

// Values are delimited by JSONValueEnd, not by lines; the first value that cannot be delimited,
// parsed or decoded ends the log, keeping the messages before it.
std::vector<provider::Message> ConvertLegacyLog(std::string_view text) {
  std::vector<provider::Message> out;
  // Maps call ids from assistant messages to their tool names for later results; a repeated id
  // keeps the latest name.
  std::map<std::string, std::string> call_names;
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && IsAsciiSpace(text[pos])) ++pos;
    if (pos >= text.size()) break;
    const size_t end = JSONValueEnd(text, pos);
    if (end == std::string_view::npos) break;
    auto value = base::json::Parse(text.substr(pos, end - pos));
    if (!value) break;
    std::optional<LegacyEvent> e = decodeEvent(*value);
    if (!e) break;
    pos = end;
    if (e->Type == "user.message") {
      // Empty user text adds nothing; other event types are passed over too.
      if (e->Text.empty()) continue;
      out.push_back(provider::Message{.Role = std::string(provider::kRoleUser), .Content = e->Text});
    } else if (e->Type == "model.final") {
      provider::Message m{.Role = std::string(provider::kRoleAssistant),
                          .Content = e->Content,
                          .ReasoningContent = e->ReasoningContent};
      for (auto& c : e->ToolCalls) {
        call_names[c.ID] = c.Name;
        m.ToolCalls.push_back(std::move(c));
      }
      out.push_back(std::move(m));
    } else if (e->Type == "tool.result") {
      auto it = call_names.find(e->CallID);
      out.push_back(provider::Message{.Role = std::string(provider::kRoleTool),
                                      .Content = e->Output,
                                      .ToolCallID = e->CallID,
                                      .Name = it == call_names.end() ? "" : it->second});
    }
  }
  return out;
}

// With honor_general, an existing general marker ends the call after writing the given marker, so
// the next call stops at the first check.
LegacyImport migrateLegacySessions(const std::string& src_dir, const std::string& dst_dir,
                                   std::string_view marker, bool honor_general) {
  std::string marker_name(TrimSpace(marker));
  if (marker_name.empty()) marker_name = std::string(kLegacyImportedMarker);
  LegacyImport result;
  if (markerExists(dst_dir, marker_name)) return result;
  if (honor_general && markerExists(dst_dir, kLegacyImportedMarker)) {
    writeMarkers(dst_dir, {marker_name});
    return result;
  }

  std::error_code ec;
  stdfs::directory_iterator it(src_dir, ec);
  if (ec) return result;  // no old logs (or none readable): nothing to do, try again next start
  std::vector<stdfs::directory_entry> entries;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) return result;
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!isRegularishEntry(entry) || !name.ends_with(kLogSuffix)) continue;
    // Example: "20240301-novel.events.jsonl" becomes "20240301-novel.jsonl" in dst_dir.
    const std::string target =
        (stdfs::path(dst_dir) / (name.substr(0, name.size() - kLogSuffix.size()) + ".jsonl")).string();
    // symlink_status does not follow links, so even a dangling link at the target counts as taken.
    std::error_code exists_err;
    if (stdfs::exists(stdfs::symlink_status(target, exists_err))) continue;  // never overwrite a session
    // A log that ReadRegularFile refuses is skipped without counting as an error.
    auto text = base::fs::ReadRegularFile(entry.path().string(), kSessionFileCap);
    if (!text) continue;
    std::vector<provider::Message> messages = ConvertLegacyLog(*text);
    // A log with no messages writes no session, so it leaves no empty file behind.
    if (messages.empty()) continue;
    auto session = NewSession("");
    session->Replace(std::move(messages));
    // A failed save ends the pass at once: sessions already written stay and no marker is written,
    // so the next start retries and skips those targets.
    if (auto st = session->Save(target); !st) {
      result.Err = st.error();
      return result;
    }
    // The imported session sorts among the others by the time of the old conversation.
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) {
      // Both the access and modification times take the log's modification time; a failure here is
      // ignored.
      const struct timespec times[2] = {st.st_mtim, st.st_mtim};
      (void)::utimensat(AT_FDCWD, target.c_str(), times, 0);
    }
    ++result.Imported;
  }
  // Both the given and the general marker are written, so later calls under either name stop at
  // once.
  writeMarkers(dst_dir, {marker_name, std::string(kLegacyImportedMarker)});
  return result;
}

LegacyImport MigrateLegacySessions(const std::string& src_dir, const std::string& dst_dir) {
  return migrateLegacySessions(src_dir, dst_dir, kLegacyImportedHomeMarker, true);
}

}  // namespace penlark::agent
