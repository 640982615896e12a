/*
 * Stores pasted images as new files under the attachment directory and returns each file's
 * relative path. The three entry points (a base64 data URL, an existing file and the system
 * clipboard) each turn their source into a byte string and pass it to SaveImageBytes.
 * SaveImageBytes checks the size and the sniffed type, makes sure the directory is a real
 * directory, creates a uniquely named file and writes the bytes. File names combine a local
 * timestamp with a process-wide counter shared by every caller. A failure after the file is
 * created removes it, so only complete copies remain.
 */
#include "control/attach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/base64.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "clipboard/clipboard.h"
#include "control/refs.h"

namespace penlark::control {

namespace {

// Process-wide and atomic, so concurrent saves in one process never draw the same number; it is
// pre-incremented, so the first name gets 1.
std::atomic<int64_t> g_attachment_seq{0};

// Shared by every size-related refusal: empty data, more than 10,485,760 bytes, and files that are
// directories or report a size of zero, such as a FIFO.
base::Error sizeError() { return base::Error("pasted image must be between 1 byte and 10 MB"); }

// The sniffed type when it is one of the accepted image types, else empty.
std::string detectedImageMime(std::string_view data) {
  std::string t = SniffImageType(data);
  // A sniffed type outside the four that ImageExt maps is treated like no match.
  return ImageExt(t).empty() ? std::string() : t;
}

std::string attachmentPath(std::string_view ext) {
  const int64_t n = ++g_attachment_seq;
  // With counter 7 the name ends "-000007" plus the extension; %06d only sets a minimum width, so
  // counts past 999999 simply grow longer.
  return base::Sprintf("%s/clipboard-%s-%06d%s", kAttachmentDir,
                       base::timefmt::Format(base::timefmt::Now(), "20060102-150405.000000", /*utc=*/false), n, ext);
}

// Uses lstat so that a symlink at the directory path is seen rather than followed.
base::Status ensureAttachmentRoot() {
  const std::string dir(kAttachmentDir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return base::Fail("attachment directory must not be a symlink");
    if (!S_ISDIR(st.st_mode)) return base::Fail("attachment path exists but is not a directory");
    return base::Ok();
  }
  // Only a missing path leads to creation; any other lstat error, such as a permission failure, is
  // reported as is.
  if (errno != ENOENT) return base::Fail(base::ErrnoError("lstat " + dir, errno));
  PL_RETURN_IF_ERROR(base::fs::MkdirAll(dir, 0755));
  // Checks again after creating the directory, because the path could have been replaced between
  // MkdirAll and this check.
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat " + dir, errno));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return base::Fail("attachment directory is invalid");
  return base::Ok();
}

// Holds an open descriptor that the caller must close; SaveImageBytes closes it on every path.
struct Created {
  std::string Path;
  int Fd = -1;
};

base::Result<Created> createAttachmentFile(std::string_view ext) {
  // O_EXCL makes open fail with EEXIST when the name is taken, and the next pass draws a fresh
  // counter value. After 1000 taken names it gives up. O_NOFOLLOW refuses a symlink planted at the
  // final path.
  for (int i = 0; i < 1000; ++i) {
    std::string path = attachmentPath(ext);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) return Created{std::move(path), fd};
    // Any error other than a name clash ends the search at once.
    if (errno != EEXIST) return base::Fail(base::ErrnoError("open " + path, errno));
  }
  return base::Fail("create unique attachment path");
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string ImageExt(std::string_view type) {
  // Trimming and lowercasing first make " Image/JPEG " map to ".jpg".
  const std::string t = base::strings::ToLower(base::strings::TrimSpace(type));
  if (t == "image/png") return ".png";
  if (t == "image/jpeg") return ".jpg";
  if (t == "image/gif") return ".gif";
  if (t == "image/webp") return ".webp";
  return "";
}

base::Result<std::string> SaveImageDataURL(std::string_view url) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kMarker = ";base64,";
  if (!url.starts_with(kScheme)) return base::Fail("unsupported pasted image");
  const size_t marker = url.find(kMarker);
  // The check marker <= 5 rejects an empty type: in "data:;base64,..." the marker sits at offset
  // 5. In "data:image/png;base64,..." it is at 14, and the declared type is "image/png".
  if (marker == std::string_view::npos || marker <= kScheme.size()) return base::Fail("unsupported pasted image");
  const std::string declared = base::strings::ToLower(url.substr(kScheme.size(), marker - kScheme.size()));
  auto data = base::DecodeBase64(url.substr(marker + kMarker.size()));
  if (!data) return base::Fail(base::Errorf("decode pasted image: %w", data.error()));
  // The declared type is only checked for being accepted; the stored extension comes from the
  // bytes.
  return SaveImageBytes(declared, *data);
}

base::Result<std::string> SaveImageBytes(std::string_view declared, std::string_view data) {
  // All checks run before the directory or the file is touched, so a refused input leaves nothing
  // on disk.
  if (data.empty() || data.size() > kMaxImageBytes) return base::Fail(sizeError());
  const std::string detected = detectedImageMime(data);
  if (detected.empty()) return base::Fail("pasted data is not a supported image");
  // An empty declared type skips this check; a declared type that is accepted but does not match
  // the bytes is allowed, and the bytes win.
  if (!declared.empty() && ImageExt(declared).empty()) return base::Fail(base::Sprintf("unsupported image type: %s", declared));
  PL_RETURN_IF_ERROR(ensureAttachmentRoot());
  PL_ASSIGN_OR_RETURN(Created f, createAttachmentFile(ImageExt(detected)));
  // Closes and unlinks the partly written file, so a failed write never leaves a truncated image
  // behind.
  auto drop = [&](base::Error err) {
    ::close(f.Fd);
    ::unlink(f.Path.c_str());
    return base::Fail(std::move(err));
  };
  size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes at the offset reached and retries
  // calls interrupted by a signal.
  while (done < data.size()) {
    ssize_t n = ::write(f.Fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return drop(base::ErrnoError("write " + f.Path, errno));
    if (n == 0) return drop(base::Error("short write"));
    done += static_cast<size_t>(n);
  }
  // A failing close can mean the data never reached the file, so the file is removed here as well.
  if (::close(f.Fd) != 0) {
    int err = errno;
    ::unlink(f.Path.c_str());
    return base::Fail(base::ErrnoError("close " + f.Path, err));
  }
  return f.Path;
}

base::Result<std::string> SaveImageFile(const std::string& path) {
  struct stat before {};
  // lstat before opening refuses symlinks, and its size check turns away directories and FIFOs
  // without ever opening them, so a FIFO cannot block the open.
  if (::lstat(path.c_str(), &before) != 0) return base::Fail(base::ErrnoError("lstat " + path, errno));
  if (S_ISLNK(before.st_mode)) return base::Fail("pasted image path must not be a symlink");
  if (S_ISDIR(before.st_mode) || before.st_size <= 0 || static_cast<uint64_t>(before.st_size) > kMaxImageBytes) {
    return base::Fail(sizeError());
  }
  // Opened without blocking and without following a link swapped in since: the identity check
  // below then refuses anything but the file examined.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  // Closes the descriptor on every return below, including after SaveImageBytes has run.
  struct Closer {
    int Fd;
    ~Closer() { ::close(Fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  // The device and inode must match what lstat saw, so a file swapped in between lstat and open is
  // refused.
  if (!sameFile(before, opened) || !S_ISREG(opened.st_mode)) return base::Fail("pasted image changed while opening");
  std::string data;
  char buf[65536];
  // The loop runs while the size is at most the limit, so a file that grew past 10,485,760 bytes
  // gets one more read and is then refused instead of being silently truncated.
  while (data.size() <= kMaxImageBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read " + path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.empty() || data.size() > kMaxImageBytes) return base::Fail(sizeError());
  struct stat after {};
  if (::fstat(fd, &after) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  // Comparing the size with the open-time fstat catches a file that shrank or grew while it was
  // read.
  if (!sameFile(opened, after) || after.st_size != opened.st_size) return base::Fail("pasted image changed while reading");
  // The source's own extension is ignored; the sniffed bytes decide the stored type.
  return SaveImageBytes("", data);
}

base::Result<std::string> SaveClipboardImage() {
  auto image = clipboard::ReadImage(base::Context::Background());
  if (!image) {
    // The no-image case gets a fixed message; other clipboard errors keep their own text, trimmed.
    if (image.error().Is(clipboard::ErrNoImage)) return base::Fail("clipboard does not contain a supported image");
    return base::Fail(base::Sprintf("read clipboard image: %s", base::strings::TrimSpace(image.error().Message())));
  }
  return SaveImageBytes("", image->Data);
}

}  // namespace penlark::control
