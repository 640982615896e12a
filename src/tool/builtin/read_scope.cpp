/*
 * Decides whether a read tool's call may run without asking by finding the real path it would
 * read. BindReadScope builds a ReadScope once, holding real roots, each read tool's declared path
 * argument, and the places of secrets in both written and real form. OutsideRead then uses that
 * scope per call: it parses the arguments, resolves the path the way the tool opens it, narrows a
 * glob to its base folder, and reports the real path when it holds secrets or leaves every root.
 * SecretFence does a separate check by device and inode for searches that walk below a start
 * folder.
 */
#include "tool/builtin/read_scope.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/path.h"
#include "sandbox/sandbox.h"
#include "searchcore/globmatch.h"
#include "tool/args.h"
#include "tool/builtin/confine.h"

namespace penlark::tool::builtin {

namespace {

// The folder a glob pattern (as the tool resolved it) reads from: the glob itself passes through
// no link below it. A ".." after a wildcard climbs from wherever the wildcard matched, which no
// prefix tells: nullopt.
std::optional<std::string> globBase(const std::string& pattern) {
  const size_t meta = pattern.find_first_of("*?[\\");
  for (size_t at = meta == std::string::npos ? meta : pattern.find("..", meta); at != std::string::npos;
       at = pattern.find("..", at + 2)) {
    // The wildcard found at meta is never '.', so at is greater than meta and at - 1 is a valid
    // index.
    const bool starts = pattern[at - 1] == '/';
    // The ".." must be a whole segment: "a..b" after a wildcard leaves the base alone.
    const bool ends = at + 2 == pattern.size() || pattern[at + 2] == '/';
    if (starts && ends) return std::nullopt;
  }
  return searchcore::GlobBase(pattern);
}

// Where opening path leads: the file system's own answer when the path exists, else the links of
// the part that exists followed and the rest as written.
std::string realTarget(const std::string& path) {
  auto real = base::fs::RealPath(path);
  return real ? *real : base::fs::AbsClean(path);
}

}  // namespace

ReadScope BindReadScope(const std::string& work_dir, const std::vector<std::string>& roots,
                        const std::vector<std::shared_ptr<Tool>>& tools,
                        const std::optional<std::vector<std::string>>& secrets) {
  ReadScope scope{.WorkDir = work_dir, .Roots = RealRoots(roots)};
  for (const auto& t : tools) {
    if (!t) continue;
    // insert_or_assign lets a later tool of the same name replace an earlier one's declaration.
    if (auto read = ReadPathOf(*t)) scope.Readers.insert_or_assign(t->Name(), *read);
  }
  for (const auto& place : secrets ? *secrets : sandbox::SecretPlaces()) {
    if (place.empty() || place.front() != '/') continue;
    // Both the cleaned text and the real path are kept, so a place that is a link (".aws" leading
    // to "dotfiles/aws") is caught by either name.
    for (const std::string& form : {base::path::Clean(place), realTarget(place)}) {
      // "/" as a secret would put every path inside it, so it is never kept.
      if (form == "/") continue;
      // A place at or above a root is dropped, so a workspace opened inside it keeps its reads;
      // the same form is never added twice.
      const bool holds_root = std::any_of(scope.Roots.begin(), scope.Roots.end(),
                                          [&](const std::string& r) { return base::path::Within(form, r); });
      if (!holds_root && std::find(scope.Secrets.begin(), scope.Secrets.end(), form) == scope.Secrets.end())
        scope.Secrets.push_back(form);
    }
  }
  return scope;
}

bool HoldsSecrets(const ReadScope& scope, std::string_view real) {
  const std::string path(real);
  const std::string name = base::path::BaseOf(path);
  // A name longer than one character starting with '.' counts as hidden, but "." and ".." do not.
  const bool hidden = name.size() > 1 && name.front() == '.' && name != "..";
  for (const auto& s : scope.Secrets) {
    // The path lies at or under the place.
    if (base::path::Within(s, path)) return true;
    // The path is a hidden folder holding the place; a search from there would reach it.
    if (hidden && base::path::Within(path, s)) return true;
  }
  return false;
}

std::string SecretBelow(const ReadScope& scope, std::string_view real) {
  const std::string path(real);
  for (const auto& s : scope.Secrets) {
    if (base::path::Within(path, s)) return s;
  }
  return "";
}

SecretFence::SecretFence(const std::string& start, const std::vector<std::string>& extra) {
  const std::string from = realTarget(start);
  for (const auto& place : sandbox::SecretPlaces(extra)) {
    if (place.empty() || place.front() != '/') continue;
    auto real = base::fs::RealPath(place);
    // Places that hold the start's real path are skipped, since the call named them and they were
    // judged as a whole.
    if (!real || *real == "/" || base::path::Within(*real, from)) continue;
    struct stat st {};
    // stat follows links, so Dev and Ino are those of the place's real file.
    if (::stat(real->c_str(), &st) != 0) continue;
    places_.push_back(
        {.Real = *real, .Dev = static_cast<uint64_t>(st.st_dev), .Ino = static_cast<uint64_t>(st.st_ino)});
  }
}

bool SecretFence::Is(const std::string& path) const {
  if (places_.empty()) return false;
  struct stat st {};
  // lstat judges the entry itself: a link at path has its own inode and matches no place.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return std::any_of(places_.begin(), places_.end(), [&](const Place& p) {
    return p.Dev == static_cast<uint64_t>(st.st_dev) && p.Ino == static_cast<uint64_t>(st.st_ino);
  });
}

bool SecretFence::Holds(const std::string& path) const {
  if (places_.empty()) return false;
  const std::string real = realTarget(path);
  return std::any_of(places_.begin(), places_.end(),
                     [&](const Place& p) { return base::path::Within(p.Real, real); });
}

std::string OutsideRead(const ReadScope& scope, std::string_view tool, std::string_view args_json) {
  const auto reader = scope.Readers.find(std::string(tool));
  // Without a root, nothing can be outside, so no call is judged.
  if (reader == scope.Readers.end() || scope.Roots.empty()) return "";
  const ReadPath& read = reader->second;
  auto obj = tool::args::Object(args_json);
  if (!obj) return "";
  std::string named;
  if (!tool::args::String(*obj, read.Arg, named)) return "";
  if (named.empty()) named = read.Default;
  if (named.empty()) return "";
  // The path exactly as the tool opens it.
  std::string opened = read.How == ReadPath::Form::CleanedPath && named.front() == '/'
                           ? base::path::Clean(named)
                           : ResolveIn(scope.WorkDir, named);
  if (read.How == ReadPath::Form::GlobPattern) {
    auto base = globBase(opened);
    if (!base) return base::fs::AbsClean(opened);
    // A wildcard before the last name may pass into a place of secrets and name what it holds,
    // as a listing of it would.
    const size_t meta = opened.find_first_of("*?[\\");
    // Only a wildcard followed by a later '/' can step into a folder; "**" patterns walk from
    // their base and skip this expansion.
    if (opened.find("**") == std::string::npos && meta != std::string::npos &&
        opened.find('/', meta) != std::string::npos) {
      if (auto matches = searchcore::GlobExpand(opened)) {
        for (const auto& m : *matches) {
          std::string folder = realTarget(base::path::DirOf(base::fs::AbsClean(m)));
          for (const auto& secret : scope.Secrets) {
            if (base::path::Within(secret, folder)) return folder;
          }
        }
      }
    }
    opened = *base;
  }
  std::string real = realTarget(opened);
  // Secrets are checked before roots, so a place of secrets inside a root is still reported.
  if (HoldsSecrets(scope, real)) return real;
  for (const auto& root : scope.Roots) {
    if (base::path::Within(root, real)) return "";
  }
  return real;
}

}  // namespace penlark::tool::builtin
