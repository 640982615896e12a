#include "fileutil/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"

namespace penlark::fileutil {

namespace {

base::Status syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; that is no reason to report a failed replace.
  if (rc != 0 && !((flags & O_DIRECTORY) && (err == EINVAL || err == ENOTSUP))) {
    return base::Fail(base::ErrnoError("sync " + path, err));
  }
  return base::Ok();
}

// Writes data over path in place and flushes it. A failure here can leave path half written,
// which is why this is the last resort. A link at path is not followed: the other ways of
// replacing it replace the link itself, and this one must not write somewhere else instead.
bool writeInPlace(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

namespace {

base::Status replaceReal(const std::string& real, std::string_view data, mode_t mode) {
  return base::fs::ReplaceFileBeneath(base::fs::BeneathRoot("/"), real.substr(1), data, mode);
}

}  // namespace

base::Status ReplaceText(const std::string& path, std::string_view data, mode_t mode) {
  PL_ASSIGN_OR_RETURN(std::string real, base::fs::RealPath(path));
  return replaceReal(real, data, mode);
}

base::Status ReplaceKeyFile(const std::string& path, std::string_view data) {
  PL_ASSIGN_OR_RETURN(std::string real, base::fs::RealPath(path));
  if (::chmod(real.c_str(), 0600) != 0 && errno != ENOENT) {
    return base::Fail(base::ErrnoError("chmod " + real, errno));
  }
  return replaceReal(real, data, 0600);
}

std::string LeftCopyNotice(const std::string& dir, const base::fs::LeftCopy& copy) {
  return base::Sprintf(
      "%s: a write that was interrupted (process %d) left the old text of this file in %s; penlark "
      "does not remove it — compare the two and delete the copy once the file is as it should be",
      base::path::Join(dir, copy.File), copy.Writer, base::path::Join(dir, copy.Copy));
}

std::vector<std::string> LeftCopyNotices(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& c : base::fs::LeftCopiesIn(dir)) out.push_back(LeftCopyNotice(dir, c));
  return out;
}

base::Status ReplaceFile(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) {
    PL_RETURN_IF_ERROR(syncPath(dst, 0));
    return syncPath(base::path::DirOf(dst), O_DIRECTORY);
  }
  const base::Error rename_err = base::ErrnoError("rename " + src + " " + dst, errno);

  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return base::Fail(rename_err);
  const mode_t mode = st.st_mode & 0777;
  auto content = base::fs::ReadFile(src);
  if (!content) return base::Fail(rename_err);

  if (base::fs::WriteFileAtomic(dst, *content, mode)) {
    ::unlink(src.c_str());
    return base::Ok();
  }
  if (!writeInPlace(dst, *content, mode)) return base::Fail(rename_err);
  // An existing dst kept its old mode through the in-place write. Failures of these two steps do
  // not undo a replace that has happened.
  ::chmod(dst.c_str(), mode);
  ::unlink(src.c_str());
  return base::Ok();
}

}  // namespace penlark::fileutil
