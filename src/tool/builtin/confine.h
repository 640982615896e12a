// Where the file tools' paths lead, and the test that keeps writers inside their write roots.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "fileutil/atomic_write.h"

namespace penlark::tool::builtin {

// path resolved against the working directory: unchanged when work_dir is empty or path is
// absolute, work_dir for "" and ".", else the cleaned join.
std::string ResolveIn(const std::string& work_dir, const std::string& path);

// Each root through base::fs::RealPath, in order; a root that cannot be made absolute is dropped.
std::vector<std::string> RealRoots(const std::vector<std::string>& roots);

// The write roots a writer is bound to.
struct WriteRoots {
  std::vector<std::string> Real;  // real paths of the configured roots that resolved
  bool Configured = false;        // some root was configured (then an empty Real refuses all)
  // The identity of each folder of Real when the writer was bound (nullopt for one that did not
  // exist then). A write refuses a root that is no longer that folder.
  std::vector<std::optional<base::fs::FileId>> Ids{};
};

WriteRoots BindRoots(const std::vector<std::string>& roots);

// Where a confined write goes: beneath Root (a real root) at Rel, or, when the writer is not
// confined, Root empty and Rel the path as resolved.
struct WriteTarget {
  std::string Root;
  std::string Rel;
  std::optional<base::fs::FileId> RootId{};  // the root's identity when it was bound
};

// The confinement test of a writer for the resolved path. The error texts are the ones the
// model sees.
base::Result<WriteTarget> Confine(const WriteRoots& roots, const std::string& path);

// The target's path: the real path beneath its root, or the path as resolved when unconfined.
std::string PathOf(const WriteTarget& t);

// Replaces the target's content with data (base::fs::ReplaceFileBeneath: the old bytes or the new
// ones survive any interruption; mode 0644 when created), beneath its root when confined. An
// unconfined target that is a link is written through to the file it leads to (fileutil::
// ReplaceText). Then the copies of old text that interrupted writes left in the file's folder are
// told (fileutil::LeftCopyNotices): each to the user through ctx (tool::NoticeFrom), and those
// the session had not been told yet in the returned text, one line each after a line feed, for
// the tool's result ("" when there are none).
base::Result<std::string> WriteTo(const base::Context& ctx, const WriteTarget& t, std::string_view data);
// Creates the target's parent directories (mode 0755), beneath its root when confined.
base::Status MkdirParents(const WriteTarget& t);

}  // namespace penlark::tool::builtin
