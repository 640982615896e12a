// Session files on disk: the line format, decoding with damage detection, naming new files, and
// the directory listing that the resume picker and the diagnostics report read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "provider/provider.h"

namespace penlark::agent {

// The largest session file (or older event log) that is read. A session holds about one context
// window of messages once compaction has run, a few MiB; the cap leaves ample room while keeping
// a file that is not a session (a link to a device, a huge log) from being read whole.
inline constexpr size_t kSessionFileCap = size_t{128} << 20;

// Encodes one message in the session-file line format, without the line feed.
std::string EncodeMessageLine(const provider::Message& m);

// A line of a session file that held no readable message: its number (from 1) and why.
struct SkippedLine {
  int64_t Line = 0;
  std::string Why{};
  friend bool operator==(const SkippedLine&, const SkippedLine&) = default;
};

// Decodes a whole session file's text. A line that is damaged (not JSON, cut short, not valid
// UTF-8, a NUL byte) or holds a value that is no message (wrong types, an unknown role) is skipped
// and recorded; the messages of every other line are kept, so one bad line costs that line only.
struct DecodedMessages {
  std::vector<provider::Message> Messages;
  std::vector<SkippedLine> Skipped;
};
DecodedMessages DecodeMessages(std::string_view text);

// The path of a new session file in dir: "<time>-<label>.jsonl", the time being UTC in the form
// 20060102-150405.000000000 and the label with slashes and backslashes turned into hyphens
// ("session" when empty). Time first, so names sort by creation and branch ids can be shortened.
std::string NewSessionPath(const std::string& dir, const std::string& label);

// The current path when set; else a new path in dir when dir is set; else "" (no persistence).
std::string ContinueSessionPath(const std::string& current, const std::string& dir, const std::string& label);

// One row of ListSessions.
struct SessionInfo {
  std::string Path{};
  base::timefmt::Time CreatedAt{};
  base::timefmt::Time LastActivityAt{};
  base::timefmt::Time ModTime{};  // always equal to LastActivityAt
  std::string Preview{};
  int64_t Turns = 0;
  std::string Scope{};  // "project" or "global"
  std::string WorkspaceRoot{};
  std::string TopicID{};
  std::string TopicTitle{};
};

// The sessions in dir that hold at least one user message, most recently active first (equal
// times by path). A missing directory is an empty list; unreadable files are skipped.
base::Result<std::vector<SessionInfo>> ListSessions(const std::string& dir);
// The first limit rows of ListSessions (all of them when limit is 0); a session file is read only
// while rows are still wanted, so a long directory costs its listing and limit files.
base::Result<std::vector<SessionInfo>> ListRecentSessions(const std::string& dir, size_t limit);

// Preview and user-turn count of a session file; a file that cannot be read gives ("", 0) and a
// damaged value ends the scan with what came before it.
struct SessionSummary {
  std::string Preview{};
  int64_t Turns = 0;
};
SessionSummary ScanSessionFile(const std::string& path);

// The preview form of a first user message: trimmed, and cut to 77 code points and "…" when it
// has more than 80.
std::string PreviewText(std::string_view content);

// The modification time of path with nanoseconds, or an error.
base::Result<base::timefmt::Time> FileModTime(const std::string& path);

// The end (one past the last byte) of the JSON value starting at text[start] (which is not white
// space), found by matching brackets outside strings; npos when the value runs off the end.
// Scalars end at the next white space. The value itself is not validated.
size_t JSONValueEnd(std::string_view text, size_t start);

// One candidate entry of a session directory: a regular file named "*.jsonl".
struct SessionFileEntry {
  std::string Path{};
  base::timefmt::Time ModTime{};
};

// The session files of dir in directory order; a missing directory gives an empty list, entries
// whose information cannot be read are skipped, any other failure to read dir is returned.
base::Result<std::vector<SessionFileEntry>> ReadSessionDir(const std::string& dir);

}  // namespace penlark::agent
