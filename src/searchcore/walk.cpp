#include "searchcore/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/eintr.h"
#include "base/path.h"

namespace penlark::searchcore {

base::Result<std::vector<DirChild>> ReadDirSorted(const std::string& dir, bool follow_link) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  const int fd = base::internal::RetryEintr([&] { return ::open(dir.c_str(), flags); });
  if (fd < 0) return base::Fail(base::ErrnoError("open " + dir, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("open " + dir, err));
  }
  std::vector<DirChild> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.push_back({std::string(n), e->d_type});
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::ErrnoError("readdirent " + dir, err));
  std::sort(out.begin(), out.end(), [](const DirChild& a, const DirChild& b) { return a.Name < b.Name; });
  return out;
}

namespace {

// The path of a child of dir, a cleaned path: names from readdir hold no "/" and are never "." or
// "..", so the join needs no cleaning.
std::string childPath(const std::string& dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (dir != "/") out += '/';
  out += name;
  return out;
}

// dir is a cleaned path; follow_link is true for the root alone. Returns false when the walk must
// stop.
bool walkDir(const std::string& dir, bool follow_link, const WalkFunc& visit) {
  // A folder below the root is opened without following a link, so one swapped in for it after
  // it was looked at leads nowhere.
  auto children = ReadDirSorted(dir, follow_link);
  if (!children) {
    const std::string name = base::path::BaseOf(dir);
    return visit(WalkEntry{dir, name, true, false}, &children.error()) != WalkStep::Stop;
  }
  for (DirChild& c : *children) {
    std::string path = childPath(dir, c.Name);
    unsigned char type = c.Type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        base::Error err = base::ErrnoError("lstat " + path, errno);
        if (visit(WalkEntry{path, c.Name, false, false}, &err) == WalkStep::Stop) return false;
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    const WalkEntry e{path, c.Name, type == DT_DIR, type == DT_LNK};
    WalkStep step = visit(e, nullptr);
    if (step == WalkStep::Stop) return false;
    if (e.IsDir && step != WalkStep::SkipDir && !walkDir(path, false, visit)) return false;
  }
  return true;
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  return base::path::Clean(std::string(dir) + "/" + std::string(name));
}

void WalkTree(const std::string& root, const WalkFunc& visit) {
  // The root is taken as named: a link to a directory is walked (the links below it are not).
  struct stat st {};
  std::string name = base::path::BaseOf(root);
  if (::stat(root.c_str(), &st) != 0 && ::lstat(root.c_str(), &st) != 0) {
    base::Error err = base::ErrnoError("lstat " + root, errno);
    visit(WalkEntry{root, name, false, false}, &err);
    return;
  }
  const WalkEntry e{root, name, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)};
  WalkStep step = visit(e, nullptr);
  if (step != WalkStep::Continue || !e.IsDir) return;
  walkDir(base::path::Clean(root), true, visit);
}

}  // namespace penlark::searchcore
