#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "searchcore/globmatch.h"
#include "searchcore/ignore.h"
#include "searchcore/walk.h"
#include "tool/args.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/read_scope.h"
#include "tool/builtin/search.h"

namespace penlark::tool::builtin {

namespace json = base::json;

namespace {

std::string joinResults(const std::vector<std::string>& paths, bool truncated) {
  if (paths.empty()) return "(no matches)";
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += '\n';
    out += paths[i];
  }
  if (truncated) out += base::Sprintf("\n... (truncated at %d results)", kGlobMaxResults);
  return out;
}

// A pattern holding "**": every file below the part before the first "**" whose path relative to
// it matches the part after. The walk takes that folder as named and follows no link below it.
ExecResult globRecursive(const base::Context& ctx, const std::string& pattern,
                         const std::vector<std::string>& secret_paths) {
  const std::string base_dir = searchcore::GlobBase(pattern);
  std::string_view suffix = std::string_view(pattern).substr(pattern.find("**") + 2);
  if (suffix.starts_with("/")) suffix.remove_prefix(1);

  struct stat st {};
  if (::stat(base_dir.c_str(), &st) != 0) {
    return {{}, base::Errorf("glob %q: %w", pattern, base::ErrnoError("stat " + base_dir, errno))};
  }
  if (!S_ISDIR(st.st_mode)) return {"(no matches)", std::nullopt};

  const std::string prefix = base_dir == "." ? "" : base_dir == "/" ? "/" : base_dir + "/";
  std::vector<std::string> found;
  bool truncated = false;
  std::optional<base::Error> failed;
  bool at_base = true;
  const SecretFence fence(base_dir, secret_paths);
  searchcore::WalkTree(base_dir, [&](const searchcore::WalkEntry& e, const base::Error* err) {
    if (auto cancelled = ctx.Err()) {
      failed = *cancelled;
      return searchcore::WalkStep::Stop;
    }
    if (err != nullptr) return searchcore::WalkStep::Continue;
    if (at_base) {
      at_base = false;
      return searchcore::WalkStep::Continue;
    }
    if (e.IsDir) {
      // A place of secrets is not entered, whatever its name.
      if (fence.Is(std::string(e.Path))) return searchcore::WalkStep::SkipDir;
      if (searchcore::IsSkipDirName(e.Name)) return searchcore::WalkStep::SkipDir;
      if (searchcore::IsMediaDir(base::fs::AbsClean(e.Path))) return searchcore::WalkStep::SkipDir;
      return searchcore::WalkStep::Continue;
    }
    std::string_view rel = e.Path;
    if (rel.starts_with(prefix)) rel.remove_prefix(prefix.size());
    if (!suffix.empty() && !searchcore::MatchGlobSuffix(rel, suffix)) return searchcore::WalkStep::Continue;
    found.emplace_back(e.Path);
    if (static_cast<int>(found.size()) >= kGlobMaxResults) {
      truncated = true;
      return searchcore::WalkStep::Stop;
    }
    return searchcore::WalkStep::Continue;
  });
  if (failed) return {{}, base::Errorf("glob %q: %w", pattern, *failed)};
  std::sort(found.begin(), found.end());
  return {joinResults(found, truncated), std::nullopt};
}

class Glob : public Tool, public PathReader {
 public:
  Glob(std::string work_dir, std::vector<std::string> secret_paths)
      : work_dir_(std::move(work_dir)), secret_paths_(std::move(secret_paths)) {}

  std::string Name() const override { return "glob"; }
  bool ReadOnly() const override { return true; }
  ReadPath ReadsFrom() const override {
    return {.Arg = "pattern", .Default = "", .How = ReadPath::Form::GlobPattern};
  }
  std::string Description() const override {
    return "Find files matching a glob pattern (e.g. \"*.go\", \"internal/*/*.go\", \"**/*.test.ts\"). "
           "Supports shell metacharacters * ? [] and the recursive ** pattern.";
  }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["pattern"] = {{"type", "string"},
                        {"description", "Glob pattern (supports ** for recursive matching)"}};
    json::Value s = {
        {"type", "object"}, {"properties", props}, {"required", json::Value::array({"pattern"})}};
    return json::Marshal(s);
  }

  ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    std::string written;
    auto decoded = [&]() -> base::Status {
      PL_ASSIGN_OR_RETURN(auto obj, tool::args::Object(raw));
      return tool::args::String(obj, "pattern", written);
    }();
    if (!decoded) return {{}, base::Errorf("invalid args: %w", decoded.error())};
    if (written.empty()) return {{}, base::Error("pattern is required")};
    const std::string pattern = ResolveIn(work_dir_, written);
    if (pattern.find("**") != std::string::npos) return globRecursive(ctx, pattern, secret_paths_);

    auto matches = searchcore::GlobExpand(pattern);
    if (!matches) return {{}, base::Errorf("glob %q: %w", pattern, matches.error())};
    if (matches->empty() && written.find_first_of("/\\") == std::string::npos) {
      // A bare name is looked for at every depth.
      std::string deep =
          work_dir_.empty() ? "**/" + written : searchcore::JoinPath(work_dir_, "**") + "/" + written;
      return globRecursive(ctx, deep, secret_paths_);
    }
    const bool truncated = static_cast<int>(matches->size()) > kGlobMaxResults;
    if (truncated) matches->resize(kGlobMaxResults);
    return {joinResults(*matches, truncated), std::nullopt};
  }

 private:
  const std::string work_dir_;
  const std::vector<std::string> secret_paths_;
};

}  // namespace

std::shared_ptr<Tool> NewGlob(std::string work_dir, std::vector<std::string> secret_paths) {
  return std::make_shared<Glob>(std::move(work_dir), std::move(secret_paths));
}

}  // namespace penlark::tool::builtin
