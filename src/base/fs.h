// Files and the user's directories.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace penlark::base::fs {

// $HOME, else the password database entry.
Result<std::string> HomeDir();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
Result<std::string> UserConfigDir();
// $XDG_CACHE_HOME when absolute, else ~/.cache.
Result<std::string> UserCacheDir();

// $TMPDIR when absolute, else "/tmp".
std::string TempDir();
// penlark's own cache folder: $penlark_CACHE_DIR when set and not empty, else UserCacheDir()/penlark,
// else UserConfigDir()/penlark; empty when none is known.
std::string AppCacheDir();

// Fixes the directories above to what the process's own environment says now. The program calls
// it once at start-up, before any environment file is read: from then on HomeDir, UserConfigDir,
// UserCacheDir, TempDir and AppCacheDir answer from this record and never read HOME, XDG_*,
// TMPDIR or penlark_CACHE_DIR again, so nothing that sets those variables later can move the
// user's files or penlark's own. The first call wins; later calls change nothing. Until it is
// called (tests, tools) the environment is read on every call.
void PinUserDirs();

// Reads a whole file. A missing file gives an error for which Is(ErrNotExist) holds.
Result<std::string> ReadFile(const std::string& path);

// Reads a file that a project, a model or another outside party can name: the path is resolved
// (links followed), opened without blocking, and must be a regular file (a FIFO, a device such as
// /dev/zero or a directory is refused); then at most max_bytes are read. A larger file gives an
// error naming the cap. A missing file gives an error for which Is(ErrNotExist) holds.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// The start of such a file, opened as ReadRegularFile opens it but of any size: at most max_bytes
// of it, and its size when opened.
struct FileHead {
  std::string Data{};
  uint64_t Size = 0;
};
Result<FileHead> ReadRegularFileHead(const std::string& path, size_t max_bytes);

// Reads such a file, opened as ReadRegularFile opens it, one line at a time: `line` gets each line
// without its "\n" (a last line without one too) as soon as it is complete, so no more than
// max_line bytes of a line are ever held. A line longer than max_line, or more than max_bytes in
// all, ends the reading with an error naming the limit; the lines before it have been handed over.
Status ReadRegularFileLines(const std::string& path, size_t max_bytes, size_t max_line,
                            const std::function<void(std::string_view)>& line);

// Caps for files read through ReadRegularFile.
inline constexpr size_t kConfigFileCap = 4u << 20;  // configuration and environment files

// Writes a whole file in place (create or truncate) with the given mode for a new file.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Replaces path atomically: writes a new temporary file in the same directory with `mode`,
// flushes it (fsync), renames it over path and flushes the directory. If anything fails
// before the rename the old file is untouched and the temporary file is removed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// ---- confined access: files opened through a root directory's descriptor ------------------------
// rel is a clean relative path (no "..", not absolute) below the directory root. The walk from
// root to the file cannot be led outside root by a symbolic link or a directory swapped in after
// the caller checked the path: openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS where the
// kernel has it, else one openat(O_NOFOLLOW) per path element (then no link is followed at all).

// Opens root/rel with flags (O_CLOEXEC is added; O_CREAT creates with mode). Returns the
// descriptor, which the caller closes.
Result<int> OpenBeneath(const std::string& root, const std::string& rel, int flags, mode_t mode = 0644);

// Tests only: forces the element-by-element walk (true) or lets openat2 be tried again (false).
void TestingDisableOpenat2(bool off);

// Creates the directory root/rel and its missing parents below root (mode 0755 unless given).
Status MkdirAllBeneath(const std::string& root, const std::string& rel, mode_t mode = 0755);

// Writes data over root/rel in place (created with mode, or truncated, keeping the mode of an
// existing file). Anything but a regular file is refused; a FIFO cannot block the call.
Status WriteFileBeneath(const std::string& root, const std::string& rel, std::string_view data,
                        mode_t mode = 0644);

// Writes data over path in place as WriteFileBeneath does, without a confining root: a link in
// the last element is followed.
Status WriteRegularFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates the directory and its parents (mode 0755 unless given).
Status MkdirAll(const std::string& path, mode_t mode = 0755);

// p made absolute against the process's working directory and cleaned (links are not
// resolved); p cleaned as given when the working directory cannot be read.
std::string AbsClean(std::string_view p);

// Whether path exists (following symbolic links).
bool Exists(const std::string& path);
bool IsDir(const std::string& path);

}  // namespace penlark::base::fs
