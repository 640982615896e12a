// Where a path really leads, resolved the way the kernel will resolve it when the command runs
// (internal to the permission module): links followed where they exist, repeated slashes and
// "." dropped, ".." taken after the link before it, and the process entries of /proc and
// /dev/fd read as the shell that runs the line will see them.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace penlark::permission::internal {

struct RealPath {
  std::string Path;      // absolute; holds "*" for a part known only when the line runs
  bool Unknown = false;  // Path holds such a part ("/proc/123/cwd/x" is "*/x")
};

// What the file system says of each name looked at, kept for one decision: the paths of a line
// share their leading folders.
class LinkCache {
 public:
  struct Entry {
    bool Missing = false;  // nothing by that name
    bool Link = false;
    std::string Target;
  };
  const Entry& Look(const std::string& path);
  // Whether a name on the way to `path` (an absolute path) is already known not to exist.
  bool KnownMissing(std::string_view path) const;

 private:
  std::unordered_map<std::string, Entry> entries_;
};

// `abs` is an absolute path; `cwd` is the working directory of the process that opens it
// ("/proc/self/cwd"), empty when it is not known. `cache` may be null.
RealPath ResolveReal(std::string_view abs, std::string_view cwd, LinkCache* cache = nullptr);

// Whether a path word names a process's root or working directory through /proc
// ("/proc/self/root/...", "/proc/1/cwd", "self/root" below /proc, "/proc/*/root"), or /proc's
// entry of a process itself (a place to "cd" to before naming one of them).
bool NamesProcRootOrCwd(std::string_view word);

// Whether two globs ("*" any run of bytes, "?" one byte, everything else literal) match some
// text in common.
bool GlobsIntersect(std::string_view a, std::string_view b);

}  // namespace penlark::permission::internal
