// One conversation in memory: the ordered message list sent to the model on every round, saved
// to and loaded from its session file (save.h has the file format and the directory listing).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/save.h"
#include "base/error.h"
#include "provider/provider.h"

namespace penlark::agent {

// The message list of one conversation behind a reader-writer lock. The list is private: every
// read and write goes through the methods below, each under the lock, so no task can read it
// while another changes it.
//
// During a turn the turn's task is the main writer (Add, and Replace when it compacts); other
// tasks read through Snapshot, Size, HasContent or Read. The turn reads the list once per model
// round: Snapshot for the request it sends (the copy it needs anyway) and Read for what it
// derives from the list without copying it.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Appends one message under the write lock.
  void Add(provider::Message m);
  // Adopts msgs as the whole list under the write lock; the rewrite counter is unchanged.
  void Replace(std::vector<provider::Message> msgs);
  // A copy of the list (system message first) taken under the read lock.
  std::vector<provider::Message> Snapshot() const;
  // The number of messages.
  size_t Size() const;
  // Whether any message has a role other than "system".
  bool HasContent() const;
  // Calls read with the list under the read lock and returns its result by value, so nothing
  // that refers into the list outlives the lock. read must be quick and must not call back into
  // this session (a write would deadlock).
  template <class F>
  auto Read(F&& read) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(read)(std::as_const(messages_));
  }

  // How many times compaction rewrote older history; not persisted.
  int64_t RewriteVersion() const { return rewrite_version_.load(std::memory_order_relaxed); }
  void IncrementRewrite() { rewrite_version_.fetch_add(1, std::memory_order_relaxed); }

  // Writes the whole list to path (one JSON object per message, each followed by a line feed)
  // through an atomic replace, so a crash or a failed save leaves the previous file intact.
  // Several saves may run at once; the last one to finish wins.
  base::Status Save(const std::string& path) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<provider::Message> messages_;  // guarded by mu_
  std::atomic<int64_t> rewrite_version_{0};
};

// A session holding one "system" message with the prompt, or nothing when the prompt is empty.
std::shared_ptr<Session> NewSession(const std::string& system_prompt);

// A session read from its file, the lines of the file that held no readable message, and where
// the file as it was is kept when there were any ("" when no copy could be written).
struct LoadedSession {
  std::shared_ptr<Session> Conversation{};
  std::vector<SkippedLine> Skipped{};
  std::string Kept{};
};

// Reads a session file. A line that holds no readable message (damaged anywhere in the file, or
// cut short by a crash at its end) is skipped, logged and listed in Skipped, and every other line
// loads. The file itself is left as it is; since the session's next save writes it without those
// lines, its bytes are first copied beside it ("<path>.damaged", or "-2", "-3"... when that holds
// other bytes), which no listing reads. A missing or unreadable file returns the read error.
base::Result<LoadedSession> LoadSession(const std::string& path);

}  // namespace penlark::agent
