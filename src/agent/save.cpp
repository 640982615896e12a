#include "agent/save.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "agent/branch.h"
#include "agent/session.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace penlark::agent {

namespace {

using base::strings::IsAsciiSpace;
using base::strings::TrimSpace;

}  // namespace

size_t JSONValueEnd(std::string_view text, size_t start) {
  const char first = text[start];
  if (first != '{' && first != '[') {
    size_t i = start;
    while (i < text.size() && !IsAsciiSpace(text[i])) ++i;
    return i;
  }
  const size_t close = base::json::FindBracket(text, start, [](size_t, int depth) { return depth == 0; });
  return close == std::string_view::npos ? close : close + 1;
}

namespace {

std::string parentDir(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

std::string EncodeMessageLine(const provider::Message& m) { return base::json::Marshal(provider::ToJSON(m)); }

base::Status Session::Save(const std::string& path) const {
  if (path.empty()) return base::Fail("empty session path");
  const std::string dir = parentDir(path);
  if (!dir.empty()) {
    if (auto st = base::fs::MkdirAll(dir, 0700); !st)
      return base::Fail(base::Errorf("create session dir: %w", st.error()));
  }
  const std::vector<provider::Message> snapshot = Snapshot();
  std::string data;
  data.reserve(snapshot.size() * 128);
  for (const auto& m : snapshot) {
    data += EncodeMessageLine(m);
    data += '\n';
  }
  // The atomic replace flushes the new file to disk before renaming it over the old one, so a
  // crash leaves either the previous complete file or the new complete file.
  return base::fs::WriteFileAtomic(path, data, 0600);
}

namespace {

bool knownRole(std::string_view role) {
  return role == provider::kRoleSystem || role == provider::kRoleUser || role == provider::kRoleAssistant ||
         role == provider::kRoleTool;
}

// The message of one JSON value of a session file, or why the value holds none. The parser's own
// text is not passed on: it counts lines and columns within the value, not within the file.
base::Result<provider::Message> decodeValue(std::string_view value) {
  auto parsed = base::json::Parse(value);
  if (!parsed) {
    if (parsed.error().Message().starts_with("nesting too deep")) return base::Fail("nested too deep");
    return base::Fail("not valid JSON");
  }
  auto msg = provider::MessageFromJSON(*parsed);
  if (!msg) {
    std::string why = msg.error().Message();
    if (why.starts_with("provider: ")) why.erase(0, std::string_view("provider: ").size());
    return base::Fail(why);
  }
  if (msg->Role.empty()) return base::Fail("no role");
  if (!knownRole(msg->Role)) return base::Fail(base::Sprintf("unknown role %q", msg->Role));
  return msg;
}

}  // namespace

DecodedMessages DecodeMessages(std::string_view text) {
  DecodedMessages out;
  // Line numbers are counted as the reading moves on, never back.
  int64_t line = 1;
  size_t counted = 0;
  auto line_at = [&](size_t offset) {
    for (; counted < offset; ++counted) {
      if (text[counted] == '\n') ++line;
    }
    return line;
  };
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && IsAsciiSpace(text[pos])) ++pos;
    if (pos >= text.size()) break;
    const size_t start = pos;
    const size_t end = JSONValueEnd(text, start);
    if (end != std::string_view::npos) {
      auto msg = decodeValue(text.substr(start, end - start));
      if (msg) {
        out.Messages.push_back(std::move(*msg));
        pos = end;
        continue;
      }
      out.Skipped.push_back({line_at(start), msg.error().Message()});
    } else {
      out.Skipped.push_back({line_at(start), "cut short"});
    }
    // The rest of the line goes with the damage: a value broken in the middle gives no safe place
    // to go on from but the next line. A well-formed value that is no message is passed whole.
    const bool whole = end != std::string_view::npos && base::json::Valid(text.substr(start, end - start));
    const size_t next = text.find('\n', whole ? end : start);
    pos = next == std::string_view::npos ? text.size() : next;
  }
  return out;
}

namespace {

// Keeps data, the bytes of the damaged session file path, in a copy beside it: "<path>.damaged",
// or the first "<path>.damaged-N" free or already holding them. The copy's path, or "" when none
// could be written.
std::string keepDamaged(const std::string& path, std::string_view data) {
  constexpr int kTries = 100;
  for (int n = 1; n <= kTries; ++n) {
    const std::string copy = path + (n == 1 ? ".damaged" : base::Sprintf(".damaged-%d", n));
    auto held = base::fs::ReadRegularFile(copy, kSessionFileCap);
    if (held && *held == data) return copy;
    if (held || !held.error().Is(base::ErrNotExist)) continue;
    if (auto st = base::fs::WriteFileAtomic(copy, data, 0600); !st) {
      base::log::Warn("session file: the damaged file could not be kept",
                      {{"path", copy}, {"err", st.error().Message()}});
      return "";
    }
    return copy;
  }
  return "";
}

}  // namespace

base::Result<LoadedSession> LoadSession(const std::string& path) {
  PL_ASSIGN_OR_RETURN(std::string data, base::fs::ReadRegularFile(path, kSessionFileCap));
  DecodedMessages decoded = DecodeMessages(data);
  LoadedSession out{
      .Conversation = std::make_shared<Session>(), .Skipped = std::move(decoded.Skipped), .Kept = ""};
  out.Conversation->Replace(std::move(decoded.Messages));
  if (out.Skipped.empty()) return out;
  for (const SkippedLine& s : out.Skipped) {
    base::log::Warn("session file: a line holds no readable message; skipped",
                    {{"path", path}, {"line", s.Line}, {"why", s.Why}});
  }
  // The next save writes the conversation without the skipped lines: what they held stays in
  // the copy.
  out.Kept = keepDamaged(path, data);
  return out;
}

std::string NewSessionPath(const std::string& dir, const std::string& label) {
  std::string name = label;
  std::replace(name.begin(), name.end(), '/', '-');
  std::replace(name.begin(), name.end(), '\\', '-');
  if (name.empty()) name = "session";
  const std::string stamp = base::timefmt::Format(base::timefmt::Now(), "20060102-150405.000000000", true);
  return (std::filesystem::path(dir) / base::Sprintf("%s-%s.jsonl", stamp, name)).string();
}

std::string ContinueSessionPath(const std::string& current, const std::string& dir,
                                const std::string& label) {
  if (!current.empty()) return current;
  if (!dir.empty()) return NewSessionPath(dir, label);
  return "";
}

std::string PreviewText(std::string_view content) {
  std::string_view s = TrimSpace(content);
  size_t runes = 0;
  size_t cut77 = s.size();
  for (size_t i = 0; i < s.size();) {
    if (runes == 77) cut77 = i;
    i += base::utf8::Decode(s.substr(i)).Width;
    ++runes;
  }
  if (runes <= 80) return std::string(s);
  return std::string(s.substr(0, cut77)) + "…";
}

namespace {

// What a file looked like when it was scanned: a session file is rewritten or appended to, never
// edited in place without its times moving, so an unchanged identity means an unchanged summary.
struct ScanKey {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  int64_t ModNanos = 0;
  int64_t ChangeNanos = 0;
  bool operator==(const ScanKey&) const = default;
};

struct ScanCache {
  static constexpr size_t kMaxEntries = 4096;
  std::mutex Mu;
  std::unordered_map<std::string, std::pair<ScanKey, SessionSummary>> Entries;
};

ScanCache& scanCache() {
  static ScanCache* cache = new ScanCache();  // never destroyed: listings may run on exit paths
  return *cache;
}

std::optional<ScanKey> scanKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto nanos = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return ScanKey{st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

SessionSummary scanSessionFileUncached(const std::string& path) {
  SessionSummary out;
  auto data = base::fs::ReadRegularFile(path, kSessionFileCap);
  if (!data) return out;
  // A damaged line is passed over, as a resume passes over it.
  DecodedMessages decoded = DecodeMessages(*data);
  for (const auto& m : decoded.Messages) {
    if (m.Role != provider::kRoleUser) continue;
    ++out.Turns;
    if (out.Preview.empty() && !TrimSpace(m.Content).empty()) out.Preview = PreviewText(m.Content);
  }
  return out;
}

}  // namespace

// Listings (the resume picker, the branch rows of every "/switch " keystroke) ask again and again
// about the same files; a file whose identity has not moved since its last scan is not read again.
SessionSummary ScanSessionFile(const std::string& path) {
  // The identity is taken before the read: a file changed during the read has moved on from it,
  // so the next listing scans it again.
  const std::optional<ScanKey> key = scanKey(path);
  ScanCache& cache = scanCache();
  if (key) {
    std::lock_guard lock(cache.Mu);
    if (auto it = cache.Entries.find(path); it != cache.Entries.end() && it->second.first == *key) {
      return it->second.second;
    }
  }
  SessionSummary out = scanSessionFileUncached(path);
  if (key) {
    std::lock_guard lock(cache.Mu);
    if (cache.Entries.size() >= ScanCache::kMaxEntries) cache.Entries.clear();
    cache.Entries.insert_or_assign(path, std::make_pair(*key, out));
  }
  return out;
}

base::Result<base::timefmt::Time> FileModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return base::timefmt::Time(std::chrono::duration_cast<std::chrono::nanoseconds>(since));
}

base::Result<std::vector<SessionFileEntry>> ReadSessionDir(const std::string& dir) {
  namespace stdfs = std::filesystem;
  std::vector<SessionFileEntry> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Fail(base::ErrnoError("open " + dir, ec.value()));
  }
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(base::ErrnoError("read " + dir, ec.value()));
    const stdfs::path& p = it->path();
    if (p.extension() != ".jsonl") continue;
    std::error_code dir_err;
    if (it->is_directory(dir_err)) continue;
    auto mod = FileModTime(p.string());
    if (!mod) continue;
    out.push_back({p.string(), *mod});
  }
  if (ec) return base::Fail(base::ErrnoError("read " + dir, ec.value()));
  return out;
}

base::Result<std::vector<SessionInfo>> ListSessions(const std::string& dir) { return ListRecentSessions(dir, 0); }

base::Result<std::vector<SessionInfo>> ListRecentSessions(const std::string& dir, size_t limit) {
  PL_ASSIGN_OR_RETURN(std::vector<SessionFileEntry> entries, ReadSessionDir(dir));
  // The order comes from the listing and the small branch files; a session file itself is read
  // only while rows are still wanted.
  std::vector<SessionInfo> candidates;
  candidates.reserve(entries.size());
  for (const auto& e : entries) {
    SessionInfo row;
    row.Path = e.Path;
    row.CreatedAt = e.ModTime;
    row.LastActivityAt = e.ModTime;
    row.Scope = "global";
    auto meta = LoadBranchMeta(e.Path);
    if (meta && meta->Found) {
      const BranchMeta& m = meta->Meta;
      if (m.CreatedAt != base::timefmt::Time{}) row.CreatedAt = m.CreatedAt;
      if (m.UpdatedAt != base::timefmt::Time{}) row.LastActivityAt = m.UpdatedAt;
      row.Scope = m.DefaultScope();
      row.WorkspaceRoot = m.WorkspaceRoot;
      row.TopicID = m.TopicID;
      row.TopicTitle = m.TopicTitle;
    }
    row.ModTime = row.LastActivityAt;
    candidates.push_back(std::move(row));
  }
  std::sort(candidates.begin(), candidates.end(), [](const SessionInfo& a, const SessionInfo& b) {
    if (a.LastActivityAt != b.LastActivityAt) return a.LastActivityAt > b.LastActivityAt;
    return a.Path < b.Path;
  });
  std::vector<SessionInfo> rows;
  for (auto& row : candidates) {
    if (limit > 0 && rows.size() >= limit) break;
    SessionSummary sum = ScanSessionFile(row.Path);
    if (sum.Turns == 0) continue;
    row.Preview = std::move(sum.Preview);
    row.Turns = sum.Turns;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace penlark::agent
