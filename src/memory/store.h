// The fact store: small facts the model saves with `remember` and deletes with `forget`, one
// Markdown file with a header per fact in a per-project directory under the user memory
// directory, listed one line each in the index file MEMORY.md. The index (not the bodies) goes
// into the system prompt at session start.
//
// The store takes no lock: its writers (the two tools) run on the turn's task one at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace penlark::memory {

// A fact's category: "user", "feedback", "project" or "reference".
using Type = std::string;

// s trimmed and lower-cased when it is one of the four types; "project" otherwise.
Type NormalizeType(std::string_view s);

// One fact.
struct Memory {
  std::string Name{};
  std::string Title{};
  std::string Description{};
  std::string Type{};  // a memory::Type
  std::string Body{};
};

// The fact directory of one project. An empty Dir means no store is available.
struct Store {
  std::string Dir{};

  // The index file's content trimmed; empty when there is no store or it cannot be read.
  std::string Index() const;
  // Writes the fact (replacing one of the same name) and rebuilds the index. Returns the fact
  // file's path; when only the index write fails, the error is returned and the fact file stays.
  base::Result<std::string> Save(const Memory& m) const;
  // Removes the fact's file (a missing one is no error) and its index line.
  base::Status Delete(std::string_view name) const;
  // Every readable fact, sorted by name.
  std::vector<Memory> List() const;
  // The file a fact of that name lives in; empty when there is no store or the name has no slug.
  std::string FactPath(std::string_view name) const;
};

// The store of a working directory: <user dir>/projects/<project key>/memory, where the key is
// the absolute working directory with "/", "\" and ":" replaced by "-". Empty without a user
// memory directory.
Store StoreFor(std::string_view user_dir, std::string_view cwd);

// A fact name as stored: lower case, every run of characters other than a-z and 0-9 becomes
// one "-", no "-" at either end. Names written only in other letters give "".
std::string Slug(std::string_view name);

inline constexpr std::string_view kIndexName = "MEMORY.md";

}  // namespace penlark::memory
