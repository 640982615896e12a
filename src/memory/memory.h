// Memory documents: Markdown files the user writes (or lets penlark append notes to) with durable
// guidance. A Set is what one working directory loads at session start: the documents of the
// user memory directory and of the project's directories, with their "@" imports resolved, and
// the fact store's index. Its Block is the "Memory" section added to the end of the system
// prompt. A Set is a snapshot: nothing watches the files.
//
// Documents and imports are read as regular files only (a FIFO or a link to a device is left
// out), each at most kDocCap bytes, and everything one Load reads (every import counted each
// time it is inserted) at most kLoadBudget bytes. Documents found in the project, and what they
// import, must lie inside the top of the discovered directories once links are resolved; the
// user's own documents may import any file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "memory/store.h"

namespace penlark::memory {

// Where a document was found: "user" (the user memory directory), "ancestor" (a directory above
// the working directory, up to the repository root), "project" (the working directory) or
// "local" (a local document of the working directory).
inline constexpr std::string_view kScopeUser = "user";
inline constexpr std::string_view kScopeAncestor = "ancestor";
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeLocal = "local";

// The largest document or imported file read, and the most one Load reads in all.
inline constexpr size_t kDocCap = 256u << 10;
inline constexpr size_t kLoadBudget = 1u << 20;

// One loaded document.
struct Source {
  std::string Path{};   // the directory and the document name joined
  std::string Scope{};  // one of the kScope texts
  std::string Body{};   // the content trimmed, imports resolved
};

// The loaded memory of one working directory.
struct Set {
  std::vector<Source> Docs{};
  memory::Store Store{};
  std::string Index{};  // the fact index, trimmed
  std::string CWD{};
  std::string UserDir{};

  // No documents and a blank index.
  bool Empty() const;
  // The memory section of the system prompt; empty for an empty set.
  std::string Block() const;
  // The document a note for that scope goes to: the first existing one of the scope's names in
  // its directory, else AGENTS.local.md (scope "local") or AGENTS.md. Empty for scope "user"
  // without a user memory directory.
  std::string DocPath(std::string_view scope) const;
};

// Loads the documents and the fact index of cwd ("." when empty). Never fails: whatever cannot
// be read is left out.
Set Load(std::string_view cwd, std::string_view user_dir);

// base with the set's memory section appended after a blank line (the section alone when base
// is blank, base unchanged when the section is empty).
std::string Compose(std::string_view base, const Set& set);

// Appends note, collapsed to one line, as a "- " bullet under the document's "## Notes" heading,
// creating the document (and its directory) when missing. A blank note does nothing. A document
// that exists but cannot be read is left alone and its error returned.
base::Status AppendDoc(const std::string& path, std::string_view note);

}  // namespace penlark::memory
