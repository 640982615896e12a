// A depth-first walk of a directory tree in lexical order, the one every search tool uses.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace penlark::searchcore {

// One entry the walk reports. Path is the root for the root itself, else the cleaned join of its
// directory and Name. IsDir is the entry's own type: a symbolic link is never a directory.
struct WalkEntry {
  std::string_view Path;
  std::string_view Name;
  bool IsDir = false;
  bool IsLink = false;
};

// What the visitor wants next. SkipDir on a directory passes over its contents (on anything
// else it is the same as Continue); Stop ends the walk.
enum class WalkStep { Continue, SkipDir, Stop };

// Called for every entry, a directory before its contents. err is set when the entry cannot be
// looked up, or (in a second call for the same directory) when the directory cannot be read:
// then Continue passes over it.
using WalkFunc = std::function<WalkStep(const WalkEntry& entry, const base::Error* err)>;

// Walks root and everything below it. Links below the root are reported, not followed; the root
// itself is taken as named, so a root that is a link to a directory is walked.
void WalkTree(const std::string& root, const WalkFunc& visit);

// One entry of a directory: its name and its d_type (DT_UNKNOWN when the file system does not say).
struct DirChild {
  std::string Name;
  unsigned char Type;
};

// The entries of dir without "." and "..", sorted by name; an error when it cannot be read.
// follow_link false refuses a dir that is itself a link.
base::Result<std::vector<DirChild>> ReadDirSorted(const std::string& dir, bool follow_link = true);

// The cleaned join of a directory and a name ("." joins to the bare name).
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace penlark::searchcore
