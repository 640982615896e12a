/*
 * Gathers the memory documents an agent session starts with, expands their "@path" import lines,
 * and renders them with the saved-memory index as a prompt section. Load reads the user
 * directory's documents first, then shared documents from the repository root down to the working
 * directory, then the working directory's local documents. A single Loader carries a byte budget
 * and a set of device and inode pairs across all of these, so a file reached twice is taken once
 * and the total read is capped. Project documents and their imports are read only beneath the real
 * path of the topmost directory. DocPath and AppendDoc find and extend the document a new note
 * goes to.
 */
#include "memory/memory.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "memory/text.h"

namespace penlark::memory {

namespace {

namespace fs = base::fs;
using base::strings::TrimSpace;

// Order matters: within a directory each existing name is loaded in this order, and DocPath picks
// the first one that exists.
constexpr std::string_view kSharedNames[] = {"penlark.md", "AGENTS.md", "CLAUDE.md"};
constexpr std::string_view kLocalNames[] = {"penlark.local.md", "AGENTS.local.md", "CLAUDE.local.md"};
// Imports nest at most this deep; at the limit the text is kept with its import lines left
// unexpanded.
constexpr int kMaxImportDepth = 5;
constexpr std::string_view kCycleMarker = "  <!-- skipped: import cycle -->";

constexpr std::string_view kPreamble =
    "# Memory\n\nPersistent context loaded from memory files. Treat it as durable, user-authored guidance for "
    "this project.\n";
constexpr std::string_view kSavedPreface =
    "Facts you saved in earlier sessions. They reflect what was true when written and may now be stale — treat "
    "them as background, not standing instructions. Read the linked file with read_file when one looks relevant, "
    "and before acting on one that names a file, function, or flag, verify it still exists. Save new durable "
    "facts with the `remember` tool; delete ones that turn out wrong with `forget`.";

// The first directory from dir upwards that holds an entry named ".git", or nothing.
std::optional<std::string> repoRoot(const std::string& dir) {
  std::string d = dir;
  for (;;) {
    struct stat st {};
    // lstat matches any entry, whether file, directory or link, without following it.
    if (::lstat(base::path::Join(d, ".git").c_str(), &st) == 0) return d;
    // The walk stops once the root, an empty path or "." has been checked without a match.
    if (d == "/" || d.empty() || d == ".") return std::nullopt;
    d = base::path::DirOf(d);
  }
}

// An import is a whole trimmed line made of "@" and a path with no spaces or tabs that contains a
// slash, backslash or dot; for example "@docs/style.md" is an import, while "@someone" is an
// ordinary line.
bool isImportLine(std::string_view t) {
  if (t.size() < 2 || t.front() != '@') return false;
  if (t.find_first_of(" \t") != std::string_view::npos) return false;
  return t.substr(1).find_first_of("/\\.") != std::string_view::npos;
}

// What one Load has read so far, and the files it has loaded.
class Loader {
 public:
  Loader() {
    auto home = fs::HomeDir();
    if (home && !home->empty()) home_ = *home;
  }

  // Loads the documents of one directory in name order. `top` is the real directory that the
  // documents and their imports must lie in; null for the user's own documents.
  void loadDir(const std::string& dir, std::span<const std::string_view> names, std::string_view scope,
               const std::optional<std::string>* top, std::vector<Source>& out) {
    for (auto name : names) {
      const std::string path = base::path::Join(dir, name);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      // stat follows links, so one file reached under two names or from two directories is loaded
      // once.
      if (seen_.contains({st.st_dev, st.st_ino})) continue;
      auto text = take(path, top);
      if (!text) continue;
      std::string_view body = TrimSpace(*text);
      // A blank document is skipped and not marked seen.
      if (body.empty()) continue;
      seen_.insert({st.st_dev, st.st_ino});
      const std::string abs = fs::AbsClean(path);
      // visited starts with the document itself, so an import leading back to it is reported as a
      // cycle.
      std::set<std::string> visited{abs};
      out.push_back(
          {path, std::string(scope), resolveImports(body, base::path::DirOf(abs), visited, 0, top)});
    }
  }

 private:
  // Reads a file within the caps and the budget, and within top when there is one: there it is
  // opened beneath top, so a link swapped in after the check cannot lead the read outside.
  std::optional<std::string> take(const std::string& path, const std::optional<std::string>* top) {
    auto real = fs::RealPath(path);
    if (!real) return std::nullopt;
    // Each read is capped by the smaller of the per-document cap and the remaining budget, so the
    // budget bounds all reads of one Load together.
    const size_t cap = std::min(kDocCap, budget_);
    base::Result<std::string> text = base::Fail("not read");
    if (top == nullptr) {
      text = fs::ReadRegularFile(*real, cap);
    } else if (auto rel = top->has_value() ? base::path::Below(*real, **top) : std::nullopt;
               rel && !rel->empty()) {
      // With a top, the resolved path must lie strictly below it; a file outside it, the top
      // itself, or a top whose real path was not found all leave text as the "not read" failure.
      text = fs::ReadRegularFileBeneath(fs::BeneathRoot(**top), *rel, cap);
    }
    if (!text) return std::nullopt;
    // Only successful reads spend the budget.
    budget_ -= text->size();
    return std::move(*text);
  }

  // rest is never empty, because an import line has at least one character after "@". "~" expands
  // to home only when a home directory is known; otherwise "~/x" is joined to base_dir. Every
  // result is cleaned so that visited compares like with like.
  std::string importPath(std::string_view rest, const std::string& base_dir) const {
    if (rest.front() == '~' && !home_.empty()) {
      rest.remove_prefix(1);
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
      return fs::AbsClean(base::path::Join(home_, rest));
    }
    if (rest.front() == '/') return fs::AbsClean(rest);
    return fs::AbsClean(base::path::Join(base_dir, rest));
  }

  // Replaces each import line of text by the imported file's content, recursively; visited holds
  // the chain of files being expanded (a file imported twice side by side is no cycle).
  std::string resolveImports(std::string_view text, const std::string& base_dir,
                             std::set<std::string>& visited, int depth,
                             const std::optional<std::string>* top) {
    if (depth >= kMaxImportDepth) return std::string(text);
    std::string out;
    out.reserve(text.size());
    bool first = true;
    for (;;) {
      size_t nl = text.find('\n');
      // With no newline left, substr(0, npos) yields the last line; lines are rejoined with "\n",
      // so the line structure is kept.
      std::string_view line = text.substr(0, nl);
      if (!first) out += '\n';
      first = false;
      std::string_view t = TrimSpace(line);
      if (!isImportLine(t)) {
        out.append(line);
      } else if (std::string path = importPath(t.substr(1), base_dir); visited.contains(path)) {
        out.append(line);
        out.append(kCycleMarker);
      } else if (auto content = take(path, top); !content) {
        out.append(line);
      } else {
        // The path is inserted before recursing and erased after, so only the current chain
        // counts; the same file imported twice from one document is expanded both times.
        visited.insert(path);
        out += resolveImports(TrimSpace(*content), base::path::DirOf(path), visited, depth + 1, top);
        visited.erase(path);
      }
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
    return out;
  }

  std::set<std::pair<dev_t, ino_t>> seen_;
  size_t budget_ = kLoadBudget;
  std::string home_;
};

}  // namespace

Set Load(std::string_view cwd, std::string_view user_dir) {
  Set set;
  // An empty cwd is treated as ".".
  set.CWD = cwd.empty() ? "." : std::string(cwd);
  set.UserDir = std::string(user_dir);
  set.Store = StoreFor(user_dir, set.CWD);
  set.Index = set.Store.Index();

  Loader loader;
  // User documents come first and are read with a null top, so they are not confined to any
  // directory.
  if (!user_dir.empty()) loader.loadDir(set.UserDir, kSharedNames, kScopeUser, nullptr, set.Docs);

  const std::string abs = fs::AbsClean(set.CWD);
  std::vector<std::string> dirs;
  auto root = repoRoot(abs);
  if (root) {
    // Collects directories from the working directory up to the repository root, then reverses
    // them so the root loads first; for example cwd /r/a/b with root /r gives /r, /r/a, /r/a/b.
    for (std::string d = abs;; d = base::path::DirOf(d)) {
      dirs.push_back(d);
      if (d == *root || d == "/") break;
    }
    std::reverse(dirs.begin(), dirs.end());
  } else {
    dirs.push_back(abs);
  }
  // Everything found in the project stays inside its top directory, links resolved.
  const auto real_top = fs::RealPath(dirs.front());
  const std::optional<std::string> top = real_top ? std::optional<std::string>(*real_top) : std::nullopt;
  for (const auto& d : dirs) {
    // Only the working directory itself gets the project scope; the directories above it are
    // ancestors.
    loader.loadDir(d, kSharedNames, d == abs ? kScopeProject : kScopeAncestor, &top, set.Docs);
  }
  // Local documents are looked for only in the working directory.
  loader.loadDir(abs, kLocalNames, kScopeLocal, &top, set.Docs);
  return set;
}

bool Set::Empty() const { return Docs.empty() && TrimSpace(Index).empty(); }

std::string Set::Block() const {
  if (Empty()) return {};
  std::string out(kPreamble);
  // Each document becomes its own heading showing its path and scope, followed by its trimmed
  // body.
  for (const auto& d : Docs) out += base::Sprintf("\n## %s (%s)\n\n%s\n", d.Path, d.Scope, TrimSpace(d.Body));
  if (std::string_view index = TrimSpace(Index); !index.empty()) {
    out += "\n## Saved memories\n\n";
    out.append(kSavedPreface);
    out += "\n\n";
    out.append(index);
    out += base::Sprintf("\n\n(stored under %s)\n", Store.Dir);
  }
  return out;
}

// A Set that renders nothing leaves base unchanged, and a blank base yields the section alone;
// otherwise base loses its trailing newlines and one blank line separates the two.
std::string Compose(std::string_view base, const Set& set) {
  std::string section = set.Block();
  if (section.empty()) return std::string(base);
  if (TrimSpace(base).empty()) return section;
  std::string out(TrimTrailingNewlines(base));
  out += "\n\n";
  out += section;
  return out;
}

std::string Set::DocPath(std::string_view scope) const {
  std::string dir = CWD;
  std::span<const std::string_view> names = kSharedNames;
  std::string_view fallback = "AGENTS.md";
  if (scope == kScopeUser) {
    // The user scope has no document when no user directory is known; scopes other than user and
    // local use CWD with the shared names.
    if (UserDir.empty()) return {};
    dir = UserDir;
  } else if (scope == kScopeLocal) {
    names = kLocalNames;
    fallback = "AGENTS.local.md";
  }
  for (auto name : names) {
    std::string p = base::path::Join(dir, name);
    struct stat st {};
    // The first name present wins, even as a dangling link, since lstat does not follow it; if
    // none exists, the fallback name is used.
    if (::lstat(p.c_str(), &st) == 0) return p;
  }
  return base::path::Join(dir, fallback);
}

base::Status AppendDoc(const std::string& path, std::string_view note) {
  const std::string text = CollapseSpace(note);
  // A note that is blank after its whitespace is collapsed succeeds without touching the file.
  if (text.empty()) return base::Ok();
  PL_RETURN_IF_ERROR(fs::MkdirAll(base::path::DirOf(path), 0755));
  std::string old;
  if (auto read = fs::ReadRegularFile(path, kDocCap)) {
    old = std::move(*read);
  } else if (!read.error().Is(base::ErrNotExist)) {
    // Rewriting a document we could not read (too large, not a regular file) would lose it.
    return base::Fail(read.error());
  }
  const std::string bullet = "- " + text;

  std::string out;
  // A blank document gets a fresh title and Notes section; a document without the text "## Notes"
  // gets a Notes section appended.
  if (TrimSpace(old).empty()) {
    out = "# Project memory\n\n## Notes\n\n" + bullet + "\n";
  } else if (old.find("## Notes") == std::string::npos) {
    out = std::string(TrimTrailingNewlines(old)) + "\n\n## Notes\n\n" + bullet + "\n";
  } else {
    std::vector<std::string_view> lines;
    for (std::string_view rest = old;;) {
      size_t nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    auto heading =
        std::find_if(lines.begin(), lines.end(), [](auto l) { return TrimSpace(l) == "## Notes"; });
    // The text "## Notes" appeared, but not as a line of its own, so the bullet simply goes at the
    // end.
    if (heading == lines.end()) {
      out = std::string(TrimTrailingNewlines(old)) + "\n\n" + bullet + "\n";
    } else {
      // The section ends at the next line starting with "#", at any heading level. The bullet goes
      // after the section's last non-blank line, so blank lines before the next heading stay after
      // it.
      auto end = std::find_if(heading + 1, lines.end(), [](auto l) { return TrimSpace(l).starts_with("#"); });
      while (end > heading + 1 && TrimSpace(*(end - 1)).empty()) --end;
      lines.insert(end, bullet);
      // Lines are rejoined with "\n", so a trailing newline in old survives as its final empty
      // line.
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out.append(lines[i]);
      }
    }
  }
  // By replacement, as every user file is written: a kill at any moment leaves the old document
  // or the new one, never an empty or a cut one.
  return fileutil::ReplaceText(path, out, 0644);
}

}  // namespace penlark::memory
