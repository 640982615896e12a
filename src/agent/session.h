// One conversation in memory: the ordered message list sent to the model on every round, saved
// to and loaded from its session file (save.h has the file format and the directory listing).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/provider.h"

namespace penlark::agent {

// The message list of one conversation behind a reader-writer lock.
//
// During a turn the turn's task is the only writer: it appends with Add and reads Messages
// directly without the lock. Every other task reads through Snapshot or HasContent.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The conversation, system message first. Read directly only by the turn's own task.
  std::vector<provider::Message> Messages;

  // Appends one message under the write lock.
  void Add(provider::Message m);
  // Adopts msgs as the whole list under the write lock; the rewrite counter is unchanged.
  void Replace(std::vector<provider::Message> msgs);
  // A copy of the list taken under the read lock.
  std::vector<provider::Message> Snapshot() const;
  // Whether any message has a role other than "system".
  bool HasContent() const;

  // How many times compaction rewrote older history; not persisted.
  int64_t RewriteVersion() const { return rewriteVersion_.load(std::memory_order_relaxed); }
  void IncrementRewrite() { rewriteVersion_.fetch_add(1, std::memory_order_relaxed); }

  // Writes the whole list to path (one JSON object per message, each followed by a line feed)
  // through an atomic replace, so a crash or a failed save leaves the previous file intact.
  // Several saves may run at once; the last one to finish wins.
  base::Status Save(const std::string& path) const;

 private:
  mutable std::shared_mutex mu_;
  std::atomic<int64_t> rewriteVersion_{0};
};

// A session holding one "system" message with the prompt, or nothing when the prompt is empty.
std::shared_ptr<Session> NewSession(const std::string& systemPrompt);

// Reads a session file. A damaged last line (a write cut short) is dropped with a warning log
// record naming the file and the byte offset, and the messages before it load; damage earlier in
// the file fails with "decode <path>: <cause>". A missing file returns the open error.
base::Result<std::shared_ptr<Session>> LoadSession(const std::string& path);

}  // namespace penlark::agent
