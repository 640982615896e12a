// Where the reads a model names may go without asking: the roots of a workspace, and the real
// path a call of a read tool would read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace penlark::tool::builtin {

// The roots reads stay in without asking (real paths) and the directory the tools resolve
// relative paths against.
struct ReadScope {
  std::string WorkDir;
  std::vector<std::string> Roots;
};

// The scope of a workspace: its working directory and every root (the workspace root, the write
// roots, any read roots), each through base::fs::RealPath; a root that cannot be made absolute
// is dropped.
ReadScope BindReadScope(const std::string& work_dir, const std::vector<std::string>& roots);

// For a call of read_file, grep, ls, glob or an lsp_* tool, the real path it reads when that lies
// outside every root of the scope: the path the tool opens, resolved as the file system resolves
// it (links followed, ".." taken after the link before it), or through base::fs::RealPath where
// it does not exist; for glob the folder its pattern starts from. Empty when the path lies
// inside, for any other tool, and for arguments the tool itself refuses.
std::string OutsideRead(const ReadScope& scope, std::string_view tool, std::string_view args_json);

}  // namespace penlark::tool::builtin
