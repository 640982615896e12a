#include "checkpoint/checkpoint.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/utf8.h"

namespace penlark::checkpoint {

namespace encoding = fileutil::encoding;
using base::Error;
using base::Result;
using base::Status;

namespace {

// A file read to learn its encoding and bytes, or to detect the encoding of a file being restored
// without a recorded one. Larger files are treated as unreadable (no encoding, no bytes).
constexpr size_t kReadCap = size_t{256} << 20;
// A checkpoint file holds whole pre-images, so it may be large; the cap only stops a runaway read.
constexpr size_t kLoadCap = size_t{1} << 30;

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = base::utf8::Decode(s.substr(i));
    if (!d.Ok) return false;
    i += d.Width;
  }
  return true;
}

// ---- JSON form ---------------------------------------------------------------------------------

std::string fileJson(const FileSnap& f) {
  base::json::Value v = base::json::Value::object();
  v["path"] = f.Path;
  v["content"] = f.Content ? base::json::Value(*f.Content) : base::json::Value(nullptr);
  if (f.Encoding) v["encoding"] = static_cast<int>(*f.Encoding);
  if (f.Bytes)
    v["bytes"] = base::json::Value::binary(std::vector<std::uint8_t>(f.Bytes->begin(), f.Bytes->end()));
  return base::json::Marshal(v);
}

// The start of a checkpoint file up to the files, which follow as "null}" or "[...]}".
std::string header(const Checkpoint& c) {
  std::string out = "{\"turn\":";
  out += std::to_string(c.Turn);
  out += ",\"time\":";
  base::json::AppendQuoted(out, base::timefmt::FormatRFC3339Nano(c.Time, /*utc=*/false));
  out += ",\"prompt\":";
  base::json::AppendQuoted(out, c.Prompt);
  out += ",\"msgIndex\":";
  out += std::to_string(c.MsgIndex);
  out += ",\"files\":";
  return out;
}

constexpr std::string_view kNoFiles = "null}";
constexpr std::string_view kEnd = "]}";

// Adds one file entry to a checkpoint file's text in place, so that a snapshot costs the entry's
// size, not the whole file's.
void appendFile(std::string& text, bool first, std::string_view file_json) {
  if (first) {
    text.resize(text.size() - kNoFiles.size());
    text += '[';
  } else {
    text.resize(text.size() - kEnd.size());
    text += ',';
  }
  text += file_json;
  text += kEnd;
}

// Reads an integer member; a missing or null member leaves the value as it is.
Status readInt(const base::json::Value& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_number_integer()) return base::Fail(base::Sprintf("%s: not an integer", key));
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return base::Fail(base::Sprintf("%s: out of range", key));
  }
  out = it->get<int64_t>();
  return base::Ok();
}

// Reads a string member that may be null (absent) or missing.
Result<std::optional<std::string>> readString(const base::json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return base::Fail(base::Sprintf("%s: not a string", key));
  return std::optional<std::string>{it->get<std::string>()};
}

Result<FileSnap> fileFromJson(const base::json::Value& v) {
  FileSnap f;
  if (v.is_null()) return f;
  if (!v.is_object()) return base::Fail("files: entry is not an object");
  PL_ASSIGN_OR_RETURN(auto path, readString(v, "path"));
  f.Path = path.value_or("");
  PL_ASSIGN_OR_RETURN(f.Content, readString(v, "content"));
  if (auto it = v.find("encoding"); it != v.end() && !it->is_null()) {
    int64_t kind = 0;
    PL_RETURN_IF_ERROR(readInt(v, "encoding", kind));
    if (kind < INT_MIN || kind > INT_MAX) return base::Fail("encoding: out of range");
    f.Encoding = static_cast<encoding::Kind>(kind);
  }
  PL_ASSIGN_OR_RETURN(auto bytes, readString(v, "bytes"));
  if (bytes) {
    auto raw = base::DecodeBase64(*bytes);
    if (!raw) return base::Fail(base::Errorf("bytes: %w", raw.error()));
    f.Bytes = std::move(*raw);
  }
  return f;
}

// ---- paths -------------------------------------------------------------------------------------

// The path joined to the root when relative, cleaned by text alone.
std::string lexicalPath(const std::string& root, const std::string& path) {
  if (path.starts_with('/') || root.empty()) return base::path::Clean(path);
  return base::path::Clean(root + "/" + path);
}

Error escapes(const std::string& path, const std::string& root) {
  return Error(base::Sprintf("checkpoint path %q escapes workspace %q", path, root));
}

// Where a recorded path lives for real, refused when it lies outside the workspace: by its text
// ("..", an absolute path) or through a symbolic link.
Result<std::string> confine(const std::string& root, const std::string& path, bool follow_leaf) {
  const std::string lexical = lexicalPath(root, path);
  if (root.empty()) return lexical;
  const std::string clean_root = base::fs::AbsClean(root);
  if (!base::path::Within(clean_root, base::fs::AbsClean(lexical))) return base::Fail(escapes(path, root));
  // A root that does not exist yet is resolved as far as it does, like the path.
  PL_ASSIGN_OR_RETURN(const std::string real_root, base::fs::RealPath(clean_root));
  PL_ASSIGN_OR_RETURN(std::string real, base::fs::RealPath(lexical, follow_leaf));
  if (!base::path::Within(real_root, real)) return base::Fail(escapes(path, root));
  return real;
}

// Where a restore writes: the real path, beneath the workspace's real root when there is a
// workspace, so that a link or directory swapped in after confine cannot lead the write outside.
struct WriteSite {
  std::string Root;  // the workspace's real root; empty without a workspace
  std::string Rel;   // the path below Root, or the real path when Root is empty
};

WriteSite siteOf(const std::string& real_root, const std::string& real) {
  if (real_root.empty()) return {.Root = "", .Rel = real};
  if (real == real_root) return {.Root = real_root, .Rel = "."};
  return {.Root = real_root, .Rel = real.substr(real_root == "/" ? 1 : real_root.size() + 1)};
}

// Puts data back by replacement, so that a kill or a full disk in the middle leaves the file as it
// was or as restored, never cut: the new bytes go to a temporary file beside it, renamed over it.
// The file keeps its mode (a new one is 0644); real is the resolved path, so a link at the user's
// path stays a link and what it leads to is restored. Without a workspace the file's own folder
// is the root the write stays beneath.
Status replaceFile(const WriteSite& site, std::string_view data) {
  if (site.Root.empty()) {
    return base::fs::ReplaceFileBeneath(base::path::DirOf(site.Rel), base::path::BaseOf(site.Rel), data, 0644);
  }
  return base::fs::ReplaceFileBeneath(site.Root, site.Rel, data, 0644);
}

// Removes the file, beneath the workspace's root: its folder is opened beneath the root, so a
// link swapped in for a folder after confine cannot lead the removal outside.
Status removeFile(const WriteSite& site) {
  if (site.Root.empty()) {
    if (::unlink(site.Rel.c_str()) != 0) return base::Fail(base::ErrnoError("remove " + site.Rel, errno));
    return base::Ok();
  }
  return base::fs::RemoveBeneath(site.Root, site.Rel);
}

Status mkdirParents(const WriteSite& site) {
  const std::string dir = base::path::DirOf(site.Rel);
  if (site.Root.empty()) return base::fs::MkdirAll(dir, 0755);
  if (dir == ".") return base::Ok();
  return base::fs::MkdirAllBeneath(site.Root, dir, 0755);
}

auto orderKey(const Checkpoint& c) { return std::tie(c.Turn, c.Time); }

// Frees a string's buffer: assigning an empty string keeps the capacity.
void release(std::string& s) { std::string().swap(s); }

// The paths of a checkpoint's files without their pre-images.
void keepPathsOnly(Checkpoint& c) {
  for (auto& f : c.Files) {
    f.Content.reset();
    f.Bytes.reset();
    f.Encoding.reset();
  }
  c.Files.shrink_to_fit();
}

}  // namespace

std::string Marshal(const Checkpoint& c) {
  std::string text = header(c);
  text += kNoFiles;
  for (size_t i = 0; i < c.Files.size(); ++i) appendFile(text, i == 0, fileJson(c.Files[i]));
  return text;
}

Result<Checkpoint> Unmarshal(std::string_view text) {
  PL_ASSIGN_OR_RETURN(base::json::Value v, base::json::Parse(text));
  if (!v.is_object()) return base::Fail("checkpoint: not a JSON object");
  Checkpoint c;
  PL_RETURN_IF_ERROR(readInt(v, "turn", c.Turn));
  PL_ASSIGN_OR_RETURN(auto time, readString(v, "time"));
  if (time) {
    PL_ASSIGN_OR_RETURN(c.Time, base::timefmt::ParseRFC3339(*time));
  }
  PL_ASSIGN_OR_RETURN(auto prompt, readString(v, "prompt"));
  c.Prompt = prompt.value_or("");
  PL_RETURN_IF_ERROR(readInt(v, "msgIndex", c.MsgIndex));
  if (auto it = v.find("files"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("files: not a list");
    for (const auto& f : *it) {
      PL_ASSIGN_OR_RETURN(FileSnap snap, fileFromJson(f));
      c.Files.push_back(std::move(snap));
    }
  }
  return c;
}

// ---- Store -------------------------------------------------------------------------------------

Store::Store(std::string dir, std::string root) : dir_(std::move(dir)), root_(std::move(root)) {
  if (!dir_.empty()) load();
}

std::shared_ptr<Store> New(std::string dir, std::string root) {
  return std::make_shared<Store>(std::move(dir), std::move(root));
}

void Store::load() {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name.size() >= 5 && name.ends_with(".json")) names.push_back(std::move(name));
  }
  ::closedir(d);
  // Name order first, so checkpoints that tie on turn and time still load the same way each time.
  std::sort(names.begin(), names.end());
  std::lock_guard lock(mu_);
  for (auto& name : names) {
    // Only regular files are read, so a directory or a FIFO named *.json is passed over.
    auto text = base::fs::ReadRegularFile(dir_ + "/" + name, kLoadCap);
    if (!text) continue;
    auto ck = Unmarshal(*text);
    if (!ck) continue;
    auto e = std::make_unique<Entry>();
    e->Ck = std::move(*ck);
    e->File = std::move(name);
    e->Written = true;
    keepPathsOnly(e->Ck);
    e->Elided = true;
    insertDone(std::move(e));
  }
}

void Store::insertDone(std::unique_ptr<Entry> e) {
  auto pos = std::upper_bound(done_.begin(), done_.end(), e,
                              [](const auto& a, const auto& b) { return orderKey(a->Ck) < orderKey(b->Ck); });
  done_.insert(pos, std::move(e));
}

std::vector<const Store::Entry*> Store::ordered() const {
  std::vector<const Entry*> all;
  all.reserve(done_.size() + 1);
  for (const auto& e : done_) all.push_back(e.get());
  if (cur_) {
    auto pos = std::upper_bound(all.begin(), all.end(), cur_.get(), [](const Entry* a, const Entry* b) {
      return orderKey(a->Ck) < orderKey(b->Ck);
    });
    all.insert(pos, cur_.get());
  }
  return all;
}

void Store::freeFileName(const std::string& name) {
  // Called under the lock before a new checkpoint takes `name`: a file already there (an older
  // checkpoint of the same turn number, after a conversation rewind) moves to a name of its own,
  // so a later rewind of code still finds it.
  struct stat st {};
  if (::lstat((dir_ + "/" + name).c_str(), &st) != 0) return;
  const std::string stem = name.substr(0, name.size() - std::string_view(".json").size());
  for (int k = 1;; ++k) {
    std::string aside = base::Sprintf("%s.%d.json", stem, k);
    if (::lstat((dir_ + "/" + aside).c_str(), &st) == 0) continue;
    if (::rename((dir_ + "/" + name).c_str(), (dir_ + "/" + aside).c_str()) != 0) {
      const int err = errno;
      base::log::Warn("checkpoint: move aside failed",
                      {{"file", name}, {"err", base::ErrnoError("rename", err)}});
      return;
    }
    for (auto& e : done_) {
      if (e->File == name) e->File = aside;
    }
    return;
  }
}

void Store::persist(Entry& e) {
  if (dir_.empty()) return;
  // Checkpoints hold whole file contents and prompts: the user's alone, like the session file.
  // A folder made by an older version is narrowed too.
  if (auto st = base::fs::MkdirAll(dir_, 0700); !st) {
    base::log::Warn("checkpoint: create dir failed", {{"dir", dir_}, {"err", st.error()}});
    return;
  }
  (void)::chmod(dir_.c_str(), 0700);
  if (e.File.empty()) {
    std::string name = base::Sprintf("turn-%d.json", e.Ck.Turn);
    freeFileName(name);
    struct stat st {};
    // Should the old file have stayed in place, the new checkpoint takes a name of its own.
    for (int k = 1; ::lstat((dir_ + "/" + name).c_str(), &st) == 0; ++k) {
      name = base::Sprintf("turn-%d.%d.json", e.Ck.Turn, k);
    }
    e.File = std::move(name);
  }
  e.Written = false;
  if (auto st = base::fs::WriteFileAtomic(dir_ + "/" + e.File, e.Text, 0600); !st) {
    base::log::Warn("checkpoint: persist failed", {{"turn", e.Ck.Turn}, {"err", st.error()}});
    return;
  }
  e.Written = true;
}

base::Result<Checkpoint> Store::readBack(const Entry& e) const {
  const std::string path = dir_ + "/" + e.File;
  auto text = base::fs::ReadRegularFile(path, kLoadCap);
  if (!text) return base::Fail(base::Errorf("checkpoint %s: %w", path, text.error()));
  auto ck = Unmarshal(*text);
  if (!ck) return base::Fail(base::Errorf("checkpoint %s: %w", path, ck.error()));
  bool same = ck->Turn == e.Ck.Turn && ck->Files.size() == e.Ck.Files.size();
  for (size_t i = 0; same && i < ck->Files.size(); ++i) same = ck->Files[i].Path == e.Ck.Files[i].Path;
  if (!same) return base::Fail(base::Errorf("checkpoint %s: changed on disk", path));
  return std::move(*ck);
}

void Store::Begin(int64_t turn, std::string prompt, int64_t msg_index) {
  std::lock_guard lock(mu_);
  if (cur_) {
    // A finished checkpoint is never written again: drop what only writing needs, and the
    // pre-images its file holds.
    release(cur_->Text);
    cur_->Seen = {};
    if (cur_->Written) {
      keepPathsOnly(cur_->Ck);
      cur_->Elided = true;
    }
    insertDone(std::move(cur_));
  }
  // Checkpoints of one turn number are ordered by time: should the clock have gone back, the new
  // one is still put after those it follows.
  auto now = base::timefmt::Now();
  for (const auto& e : done_) {
    if (e->Ck.Turn == turn && e->Ck.Time >= now) now = e->Ck.Time + std::chrono::nanoseconds(1);
  }
  cur_ = std::make_unique<Entry>();
  cur_->Ck = Checkpoint{.Turn = turn, .Time = now, .Prompt = std::move(prompt), .MsgIndex = msg_index};
  if (!dir_.empty()) cur_->Text = Marshal(cur_->Ck);
  persist(*cur_);
}

void Store::Snapshot(const diff::Change& change) {
  if (change.Path.empty()) return;
  const std::string key = lexicalPath(root_, change.Path);
  {
    // Most repeated edits of a file stop here, before the file is read again.
    std::lock_guard lock(mu_);
    if (!cur_ || cur_->Seen.contains(key)) return;
  }
  FileSnap snap{.Path = change.Path};
  if (change.Kind != diff::kKindCreate) {
    snap.Content = change.OldText;
    if (auto real = confine(root_, change.Path, /*follow_leaf=*/true)) {
      if (auto data = base::fs::ReadRegularFile(*real, kReadCap)) {
        const auto kind = encoding::Detect(*data);
        snap.Encoding = kind;
        // Text the JSON cannot carry, or that the encoding does not turn back into the file's
        // bytes, is kept with the bytes themselves.
        if (!validUTF8(change.OldText) || encoding::Encode(change.OldText, kind) != *data) {
          snap.Bytes = std::move(*data);
        }
      }
    }
  }
  std::string json = dir_.empty() ? std::string() : fileJson(snap);

  std::lock_guard lock(mu_);
  if (!cur_ || !cur_->Seen.insert(key).second) return;
  if (!dir_.empty()) appendFile(cur_->Text, cur_->Ck.Files.empty(), json);
  cur_->Ck.Files.push_back(std::move(snap));
  persist(*cur_);
}

int64_t Store::NextTurn() const {
  std::lock_guard lock(mu_);
  bool any = false;
  int64_t max = 0;
  for (const Entry* e : ordered()) {
    if (!any || e->Ck.Turn > max) max = e->Ck.Turn;
    any = true;
  }
  return any ? max + 1 : 0;
}

std::map<int64_t, int64_t> Store::Bounds() const {
  std::lock_guard lock(mu_);
  std::map<int64_t, int64_t> out;
  auto add = [&](const Entry& e) {
    if (e.Ck.MsgIndex < 0) {
      out.erase(e.Ck.Turn);  // a later checkpoint of the number whose index is gone hides older ones
    } else {
      out[e.Ck.Turn] = e.Ck.MsgIndex;
    }
  };
  for (const auto& e : done_) add(*e);
  if (cur_) add(*cur_);
  return out;
}

void Store::ForgetIndexes(int64_t from_turn, int64_t above_index) {
  std::lock_guard lock(mu_);
  auto forget = [&](Entry& e, bool current) {
    if (e.Ck.MsgIndex < 0) return;
    if (e.Ck.Turn < from_turn && e.Ck.MsgIndex <= above_index) return;
    e.Ck.MsgIndex = kUnknownIndex;
    if (current) {
      if (!dir_.empty()) e.Text = Marshal(e.Ck);
      persist(e);
    } else if (!e.File.empty()) {
      // A finished checkpoint keeps no text; its file is written once more, whole, from what the
      // file holds when the pre-images are there only.
      Checkpoint whole = e.Ck;
      if (e.Elided) {
        auto back = readBack(e);
        if (!back) {
          base::log::Warn("checkpoint: forget index failed", {{"turn", e.Ck.Turn}, {"err", back.error()}});
          return;
        }
        whole = std::move(*back);
        whole.MsgIndex = kUnknownIndex;
      }
      e.Text = Marshal(whole);
      persist(e);
      release(e.Text);
    }
  };
  for (auto& e : done_) forget(*e, false);
  if (cur_) forget(*cur_, true);
}

std::vector<Meta> Store::List() const {
  std::lock_guard lock(mu_);
  std::vector<Meta> out;
  for (const Entry* e : ordered()) {
    Meta m{.Turn = e->Ck.Turn, .Time = e->Ck.Time, .Prompt = e->Ck.Prompt};
    for (const auto& f : e->Ck.Files) m.Paths.push_back(f.Path);
    out.push_back(std::move(m));
  }
  return out;
}

RestoreResult Store::RestoreCode(int64_t turn) {
  // The earliest pre-image of each file, collected under the lock; files are touched after it
  // is released. A file named two ways ("a.txt", "./a.txt") is one file.
  RestoreResult res;
  std::vector<FileSnap> snaps;
  {
    std::lock_guard lock(mu_);
    std::unordered_set<std::string> keys;
    for (const Entry* e : ordered()) {
      if (e->Ck.Turn < turn) continue;
      std::vector<FileSnap> read;
      if (e->Elided) {
        auto back = readBack(*e);
        if (!back) {
          // Its paths stay as they are: a later turn's pre-image would not be their state before
          // this turn.
          res.Err = back.error();
          for (const auto& f : e->Ck.Files) keys.insert(lexicalPath(root_, f.Path));
          continue;
        }
        read = std::move(back->Files);
      }
      const std::vector<FileSnap>& files = e->Elided ? read : e->Ck.Files;
      for (const auto& f : files) {
        if (keys.insert(lexicalPath(root_, f.Path)).second) snaps.push_back(f);
      }
    }
  }

  const std::string real_root =
      root_.empty() ? "" : base::fs::RealPath(root_).value_or(base::fs::AbsClean(root_));
  std::unordered_set<std::string> handled;  // real locations, so a link and its target count once
  for (auto& f : snaps) {
    const bool created = !f.Content.has_value();
    auto real = confine(root_, f.Path, /*follow_leaf=*/!created);
    if (!real) {
      res.Err = real.error();
      continue;
    }
    if (!handled.insert(*real).second) continue;
    const WriteSite site = siteOf(real_root, *real);
    if (created) {
      if (auto st = removeFile(site); st) {
        res.Removed.push_back(f.Path);
      } else if (!st.error().Is(base::ErrNotExist)) {
        res.Err = st.error();
      }
      continue;
    }
    if (auto st = mkdirParents(site); !st) {
      res.Err = st.error();
      continue;
    }
    std::string data;
    if (f.Bytes) {
      data = std::move(*f.Bytes);
    } else {
      encoding::Kind kind = encoding::Kind::UTF8;
      if (f.Encoding) {
        kind = *f.Encoding;
      } else if (auto now = base::fs::ReadRegularFile(*real, kReadCap)) {
        kind = encoding::Detect(*now);
      }
      data = encoding::Encode(*f.Content, kind);
    }
    if (auto st = replaceFile(site, data); !st) {
      res.Err = st.error();
      continue;
    }
    res.Restored.push_back(f.Path);
  }
  return res;
}

}  // namespace penlark::checkpoint
