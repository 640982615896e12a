// Where the reads a model names may go without asking: the roots of a workspace, and the real
// path a call of a read tool would read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tool/tool.h"

namespace penlark::tool::builtin {

// The roots reads stay in without asking (real paths), the directory the tools resolve relative
// paths against, and what each read tool reads, by tool name.
struct ReadScope {
  std::string WorkDir;
  std::vector<std::string> Roots;
  std::unordered_map<std::string, ReadPath> Readers{};
  // The places that hold secrets (sandbox::SecretPlaces), each as written and as its real path,
  // but those that hold a root (a workspace the user opened inside one keeps its reads).
  std::vector<std::string> Secrets{};
};

// The scope of a workspace: its working directory, every root (the workspace root, the write
// roots, any read roots), each through base::fs::RealPath (a root that cannot be made absolute
// is dropped), the declaration of each tool of tools that reads a path (a later tool of the
// same name wins), and the places of secrets (secrets; sandbox::SecretPlaces when absent).
ReadScope BindReadScope(const std::string& work_dir, const std::vector<std::string>& roots,
                        const std::vector<std::shared_ptr<Tool>>& tools,
                        const std::optional<std::vector<std::string>>& secrets = std::nullopt);

// For a call of a read tool of the scope, the real path it reads when that lies outside every
// root or in a place of secrets (HoldsSecrets): the path the tool opens, resolved as the file
// system resolves it (links followed, ".." taken after the link before it), or through
// base::fs::RealPath where it does not exist; for a pattern the folder it starts from. Empty when
// the path lies inside and holds no secret, for any other tool, and for arguments the tool itself
// refuses.
std::string OutsideRead(const ReadScope& scope, std::string_view tool, std::string_view args_json);

// Whether reading the real path real reaches a place of secrets: it lies in one, or it is a
// folder with a hidden name (where a search skips no hidden entry) that holds one.
bool HoldsSecrets(const ReadScope& scope, std::string_view real);

// A place of secrets at or below the real path real (as the scope keeps it), or empty: what a
// repository's history may hold below a folder whatever the file system shows there.
std::string SecretBelow(const ReadScope& scope, std::string_view real);

// The places of secrets a search or listing from start passes over, known by their real paths
// and by the device and inode those lead to: every place of secrets (sandbox::SecretPlaces with
// extra, the user's own) but those at or above start's real path, which the call named and which
// was judged as a whole before it ran. Whatever names lead to a place, its real file is the same.
class SecretFence {
 public:
  SecretFence(const std::string& start, const std::vector<std::string>& extra);
  // Whether the entry at path, itself and not what a link there leads to, is one of the places.
  bool Is(const std::string& path) const;
  // Whether the real path of path is at or under one of the places.
  bool Holds(const std::string& path) const;

 private:
  struct Place {
    std::string Real;
    uint64_t Dev = 0;
    uint64_t Ino = 0;
  };
  std::vector<Place> places_;
};

}  // namespace penlark::tool::builtin
