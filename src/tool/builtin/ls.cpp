/*
 * Implements the ls tool: Execute decodes an optional path and recursive flag, resolves the path
 * against the work folder and either lists that one folder or walks the tree below it. A single
 * listing reads the entries sorted and prints a folder as name/ and anything else as name, tab and
 * lstat size. The recursive walk prints paths relative to the root in walk order, leaves out a
 * fixed set of folder names, names places of secrets without entering them, cuts paths deeper than
 * kMaxListDepth separators and stops at cancellation or at the first read error, failing the whole
 * call.
 */
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "searchcore/walk.h"
#include "tool/args.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/read_scope.h"
#include "tool/builtin/search.h"

namespace penlark::tool::builtin {

namespace json = base::json;

namespace {

// Deepest entries a recursive listing shows, in "/" separators of their relative path.
constexpr int kMaxListDepth = 50;

// Directories a recursive listing neither shows nor enters.
bool unlisted(std::string_view name) {
  // Only folders are tested against these names, so a file called .idea is still listed.
  static constexpr std::array<std::string_view, 6> kNames = {".git",      ".idea",       ".vscode",
                                                             ".DS_Store", "__pycache__", "node_modules"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// The entry's own size (a link's, not its target's); nullopt when it cannot be read.
std::optional<int64_t> lsize(const std::string& path) {
  struct stat st {};
  // lstat, not stat: a link reports the length of its target text and is never followed.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

base::Result<std::string> listOne(const std::string& dir) {
  PL_ASSIGN_OR_RETURN(auto children, searchcore::ReadDirSorted(dir));
  if (children.empty()) return std::string("(empty directory)");
  std::string out;
  for (const auto& c : children) {
    const std::string& name = c.Name;
    const std::string path = searchcore::JoinPath(dir, name);
    struct stat st {};
    // Folders are told apart by lstat too, so a link to a folder prints as a file with the link's
    // size; an entry that cannot be stat'ed prints size -1.
    const bool known = ::lstat(path.c_str(), &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
      out += name + "/\n";
    } else {
      out += base::Sprintf("%s\t%d\n", name, known ? static_cast<int64_t>(st.st_size) : int64_t{-1});
    }
  }
  return out;
}

base::Result<std::string> listTree(const base::Context& ctx, const std::string& root,
                                   const std::vector<std::string>& secret_paths) {
  std::string out;
  std::optional<base::Error> failed;
  const std::string clean = base::path::Clean(root);
  // Stripped from each walked path: root "t" gives "t/", so t/d/d prints as d/d; "." strips
  // nothing; "/" stays "/" rather than becoming "//".
  const std::string prefix = clean == "." ? "" : clean == "/" ? "/" : clean + "/";
  // The walk's first callback is the root itself; it is passed over without being printed or
  // tested against the skipped names.
  bool at_root = true;
  const SecretFence fence(root, secret_paths);
  searchcore::WalkTree(root, [&](const searchcore::WalkEntry& e, const base::Error* err) {
    // Cancellation is checked first at every step and, like a read error, stops the walk and
    // discards everything gathered.
    if (auto cancelled = ctx.Err()) {
      failed = *cancelled;
      return searchcore::WalkStep::Stop;
    }
    if (err != nullptr) {
      failed = *err;
      return searchcore::WalkStep::Stop;
    }
    if (at_root) {
      at_root = false;
      return searchcore::WalkStep::Continue;
    }
    if (e.IsDir && unlisted(e.Name)) return searchcore::WalkStep::SkipDir;
    // A place of secrets is named but not entered.
    const auto next = e.IsDir && fence.Is(std::string(e.Path)) ? searchcore::WalkStep::SkipDir
                                                               : searchcore::WalkStep::Continue;
    std::string_view rel = e.Path;
    if (rel.starts_with(prefix)) rel.remove_prefix(prefix.size());
    // With the limit of 50, a path with 51 separators is dropped and, for a folder, nothing below
    // it is visited; a folder with 50 separators is the deepest line.
    if (std::count(rel.begin(), rel.end(), '/') > kMaxListDepth) return searchcore::WalkStep::SkipDir;
    if (e.IsDir) {
      out.append(rel);
      out += "/\n";
    } else if (auto size = lsize(std::string(e.Path))) {
      out += base::Sprintf("%s\t%d\n", rel, *size);
    } else {
      out.append(rel);
      out += '\n';
    }
    return next;
  });
  // A failure wins over any partial output.
  if (failed) return base::Fail(*failed);
  if (out.empty()) return std::string("(empty directory tree)");
  return out;
}

class ListDir : public Tool, public PathReader {
 public:
  ListDir(std::string work_dir, std::vector<std::string> secret_paths)
      : work_dir_(std::move(work_dir)), secret_paths_(std::move(secret_paths)) {}

  std::string Name() const override { return "ls"; }
  bool ReadOnly() const override { return true; }
  ReadPath ReadsFrom() const override { return {.Arg = "path", .Default = ".", .How = ReadPath::Form::Path}; }
  std::string Description() const override {
    return "List the entries of a directory. "
           "Directories are shown with a trailing slash; files show their byte size. "
           "Set recursive=true to list all nested files depth-first (skips .git/node_modules).";
  }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["path"] = {{"type", "string"}, {"description", "Directory path (default \".\")"}};
    props["recursive"] = {{"type", "boolean"},
                          {"description", "When true, recursively list all nested files (default false)"}};
    json::Value s = {{"type", "object"}, {"properties", props}};
    return json::Marshal(s);
  }

  ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    std::string path = ".";
    bool recursive = false;
    if (!raw.empty()) {
      auto decoded = [&]() -> base::Status {
        PL_ASSIGN_OR_RETURN(auto obj, tool::args::Object(raw));
        PL_RETURN_IF_ERROR(tool::args::String(obj, "path", path));
        return tool::args::Bool(obj, "recursive", recursive);
      }();
      if (!decoded) return {{}, base::Errorf("invalid args: %w", decoded.error())};
    }
    // An explicit empty path is treated like a missing one.
    if (path.empty()) path = ".";
    const std::string dir = ResolveIn(work_dir_, path);
    // Only the recursive walk uses the context and the secret paths; a single listing names the
    // folder's entries without entering any.
    if (!recursive) {
      auto listed = listOne(dir);
      // Errors are prefixed with ls or ls -R and the resolved folder, as the tests expect.
      if (!listed) return {{}, base::Errorf("ls %s: %w", dir, listed.error())};
      return {std::move(*listed), std::nullopt};
    }
    auto listed = listTree(ctx, dir, secret_paths_);
    if (!listed) return {{}, base::Errorf("ls -R %s: %w", dir, listed.error())};
    return {std::move(*listed), std::nullopt};
  }

 private:
  const std::string work_dir_;
  const std::vector<std::string> secret_paths_;
};

}  // namespace

std::shared_ptr<Tool> NewListDir(std::string work_dir, std::vector<std::string> secret_paths) {
  return std::make_shared<ListDir>(std::move(work_dir), std::move(secret_paths));
}

}  // namespace penlark::tool::builtin
