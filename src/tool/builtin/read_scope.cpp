#include "tool/builtin/read_scope.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include "base/fs.h"
#include "base/path.h"
#include "searchcore/globmatch.h"
#include "tool/args.h"
#include "tool/builtin/confine.h"

namespace penlark::tool::builtin {

namespace {

// The argument that names what a read tool reads, and what it reads when the argument is absent
// or empty (nothing: the tool refuses the call).
struct PathArg {
  std::string_view Key;
  std::string_view Default;
};

std::optional<PathArg> pathArg(std::string_view tool) {
  if (tool == "read_file") return PathArg{"path", ""};
  if (tool == "ls" || tool == "grep") return PathArg{"path", "."};
  if (tool == "glob") return PathArg{"pattern", ""};
  if (tool.starts_with("lsp_")) return PathArg{"file", ""};
  return std::nullopt;
}

// The folder a glob pattern (as the tool resolved it) reads from: the glob itself passes through
// no link below it. A ".." after a wildcard climbs from wherever the wildcard matched, which no
// prefix tells: nullopt.
std::optional<std::string> globBase(const std::string& pattern) {
  const size_t meta = pattern.find_first_of("*?[\\");
  for (size_t at = meta == std::string::npos ? meta : pattern.find("..", meta); at != std::string::npos;
       at = pattern.find("..", at + 2)) {
    const bool starts = pattern[at - 1] == '/';
    const bool ends = at + 2 == pattern.size() || pattern[at + 2] == '/';
    if (starts && ends) return std::nullopt;
  }
  return searchcore::GlobBase(pattern);
}

// Where opening path leads: the file system's own answer when the path exists, else RealPath's
// (links of the part that exists followed, the rest as written).
std::string realTarget(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(path.c_str(), nullptr), &::free);
  if (r) return r.get();
  auto real = base::fs::RealPath(path);
  return real ? *real : base::fs::AbsClean(path);
}

}  // namespace

ReadScope BindReadScope(const std::string& work_dir, const std::vector<std::string>& roots) {
  return ReadScope{.WorkDir = work_dir, .Roots = RealRoots(roots)};
}

std::string OutsideRead(const ReadScope& scope, std::string_view tool, std::string_view args_json) {
  const auto arg = pathArg(tool);
  if (!arg || scope.Roots.empty()) return "";
  auto obj = tool::args::Object(args_json);
  if (!obj) return "";
  std::string named;
  if (!tool::args::String(*obj, arg->Key, named)) return "";
  if (named.empty()) named = arg->Default;
  if (named.empty()) return "";
  // The path exactly as the tool opens it: the language-server tools clean an absolute path
  // by its text, the others take it as written.
  std::string opened = tool.starts_with("lsp_") && named.front() == '/' ? base::path::Clean(named)
                                                                        : ResolveIn(scope.WorkDir, named);
  if (tool == "glob") {
    auto base = globBase(opened);
    if (!base) return base::fs::AbsClean(opened);
    opened = *base;
  }
  std::string real = realTarget(opened);
  for (const auto& root : scope.Roots) {
    if (base::path::Within(root, real)) return "";
  }
  return real;
}

}  // namespace penlark::tool::builtin
