// Per-turn checkpoints of a session: before a turn first changes a file, the file's content is
// recorded, so the files can later be put back as they were at the start of any recorded turn
// (a rewind of code). Each turn's record also keeps the conversation length before the turn, for
// a rewind of the conversation. The store writes each turn as one JSON file in its directory and,
// once the turn is over, keeps only its summary in memory: a rewind reads the pre-images back from
// the file. An empty directory keeps everything in memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "diff/diff.h"
#include "fileutil/encoding/encoding.h"

namespace penlark::checkpoint {

// One pre-image. JSON keys: path, content (null for a created file), encoding (left out when
// absent), bytes (base64, left out when absent).
struct FileSnap {
  std::string Path{};                     // as the writer's change named it
  std::optional<std::string> Content{};   // the text before the turn changed the file; absent: created
  std::optional<fileutil::encoding::Kind> Encoding{};  // the file's encoding on disk when it was read
  // The file's exact bytes, kept when Content written back in Encoding would not reproduce them
  // (bytes that no encoding decodes cleanly, a pre-image taken as raw bytes). Restored verbatim.
  std::optional<std::string> Bytes{};

  bool operator==(const FileSnap&) const = default;
};

// The message index of a turn whose start in the conversation is no longer known.
inline constexpr int64_t kUnknownIndex = -1;

// One turn; also the checkpoint file's content. JSON keys in order: turn, time, prompt, msgIndex,
// files (null when no file was touched).
struct Checkpoint {
  int64_t Turn = 0;
  base::timefmt::Time Time{};  // when Begin was called
  std::string Prompt{};        // the user's own text of the turn
  int64_t MsgIndex = 0;        // conversation messages before the turn's user message, or kUnknownIndex
  std::vector<FileSnap> Files{};  // in the order the turn first touched each path

  bool operator==(const Checkpoint&) const = default;
};

// A checkpoint's summary for the rewind pickers.
struct Meta {
  int64_t Turn = 0;
  base::timefmt::Time Time{};
  std::string Prompt{};
  std::vector<std::string> Paths{};
};

// What RestoreCode did: the paths written back and the paths deleted (as recorded, in the order
// processed), and the last failure when some path could not be handled.
struct RestoreResult {
  std::vector<std::string> Restored{};
  std::vector<std::string> Removed{};
  std::optional<base::Error> Err{};
};

// The compact JSON text of a checkpoint file (no line feed at the end).
std::string Marshal(const Checkpoint& c);
// Reads a checkpoint file's text; files written before the bytes key existed read too.
base::Result<Checkpoint> Unmarshal(std::string_view text);

// The checkpoints of one session. Thread-safe: the turn's task snapshots while front ends list.
class Store {
 public:
  // dir: where checkpoint files live (empty: memory only); every checkpoint file found there is
  // loaded, unreadable ones skipped. root: the workspace, outside which a restore never writes or
  // deletes (empty: no check).
  Store(std::string dir, std::string root);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the checkpoint of a turn; the previous one is kept as finished. A finished checkpoint
  // with the same number (after a conversation rewind) keeps its file under another name.
  void Begin(int64_t turn, std::string prompt, int64_t msg_index);

  // Records the file's content before change, once per path and turn; dropped when no turn is
  // open. Matches the agent's pre-edit callback.
  void Snapshot(const diff::Change& change);

  // One more than the largest turn number held, 0 when there is none.
  int64_t NextTurn() const;
  // Turn number to message index; for equal numbers the latest checkpoint wins. Turns whose
  // index is unknown (kUnknownIndex) are left out.
  std::map<int64_t, int64_t> Bounds() const;
  // Marks the message index unknown for the turns from from_turn on and for every turn whose index
  // lies above above_index, in memory and in their files: the conversation they pointed into was
  // cut or rewritten, so the index no longer names the start of that turn.
  void ForgetIndexes(int64_t from_turn, int64_t above_index);
  // Summaries, ascending by turn; equal numbers by time.
  std::vector<Meta> List() const;

  // Puts back every file changed in turn `turn` or later as it was before the earliest of those
  // turns touched it; files created in those turns are deleted. A failure on one path never
  // stops the others; a checkpoint file that can no longer be read leaves its paths as they are.
  // Each file is put back by replacement (its mode kept, a link at its path left a link), so a kill
  // in the middle leaves it whole, before or after.
  RestoreResult RestoreCode(int64_t turn);

 private:
  struct Entry {
    Checkpoint Ck;
    std::string File;                // name in dir_; empty when never written
    std::string Text;                // the file's JSON, kept up to date while the turn runs
    std::unordered_set<std::string> Seen;  // snapshotted paths, by their cleaned absolute form
    bool Written = false;                  // File holds Ck as it stands
    // Ck.Files holds the paths alone; the pre-images are in File. Set for a finished checkpoint
    // once its file is written, so a long session does not keep every turn's files in memory.
    bool Elided = false;
  };

  void load();
  void insertDone(std::unique_ptr<Entry> e);
  std::vector<const Entry*> ordered() const;
  void freeFileName(const std::string& name);
  void persist(Entry& e);
  // The checkpoint as its file holds it, checked against the paths kept in memory.
  base::Result<Checkpoint> readBack(const Entry& e) const;

  const std::string dir_;
  const std::string root_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> done_;  // ascending by turn, then time
  std::unique_ptr<Entry> cur_;
};

// A store shared by the session's owners (see Store's constructor).
std::shared_ptr<Store> New(std::string dir, std::string root);

}  // namespace penlark::checkpoint
