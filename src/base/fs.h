// Files and the user's directories.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// penlark's own cache folder: $PENLARK_CACHE_DIR when set and not empty, else the older spelling
// $penlark_CACHE_DIR (still read; the new one wins when both are set), else UserCacheDir()/penlark,
// else UserConfigDir()/penlark; empty when none is known.
std::string AppCacheDir();

// Fixes the directories above to what the process's own environment says now. The program calls
// it once at start-up, before any environment file is read: from then on HomeDir, UserConfigDir,
// UserCacheDir, TempDir and AppCacheDir answer from this record and never read HOME, XDG_*,
// TMPDIR or PENLARK_CACHE_DIR (either spelling) again, so nothing that sets those variables later
// can move the user's files or penlark's own. The first call wins; later calls change nothing.
// Until it is called (tests, tools) the environment is read on every call.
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

// ---- writing a whole file: which writer is for what ---------------------------------------------
// - A file the user owns (configuration, .mcp.json, credentials, memory documents):
//   fileutil::ReplaceText. The file a link at the path leads to is replaced atomically in its own
//   folder and keeps its mode and owner; the mode given is for a new file only.
//   fileutil::ReplaceKeyFile is the same for a file of keys, which always ends 0600.
// - A user's file a tool writes inside a workspace: ReplaceFileBeneath, the same replacement with
//   the walk to the file confined beneath the workspace's root.
// - penlark's own state (sessions, branch records, checkpoints, caches): WriteFileAtomic. The file
//   gets exactly the mode given, and whatever stands at the path, a link too, is replaced.
// - Restoring a checkpoint: ReplaceFileBeneath, beneath the workspace's root, or beneath the
//   file's own folder when there is no workspace root (a kill mid-rewind never cuts the file).
// - Bytes put where a path leads, whatever is there (a test's fixture, a metrics file the user
//   may point at a pipe): WriteFile.
// - A file already written, moved over another: fileutil::ReplaceFile.

// Writes a whole file in place (create or truncate) with the given mode for a new file.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Replaces path atomically: writes a new temporary file in the same directory with `mode`,
// flushes it (fsync), renames it over path and flushes the directory. If anything fails
// before the rename the old file is untouched and the temporary file is removed. The temporary
// file is named by TempNameOf, and those that processes no longer running left in the directory
// (a kill in the middle of a write) are removed first.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// ---- confined access: files opened through a root directory's descriptor ------------------------
// rel is a clean relative path (no "..", not absolute) below the directory root. The walk from
// root to the file cannot be led outside root by a symbolic link or a directory swapped in after
// the caller checked the path: openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS where the
// kernel has it, else one openat(O_NOFOLLOW) per path element (then no link is followed at all).

// What a path beneath a root that a link leads out of gives (Is holds on the error).
extern const Error ErrLeavesRoot;

// A file's identity on this machine: its device and inode.
struct FileId {
  dev_t Dev = 0;
  ino_t Ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// The identity of the directory at path (links followed); nullopt when there is none.
std::optional<FileId> DirIdOf(const std::string& path);

// The directory that confined access stays beneath. It is opened without following a link in
// its last element; with Id set, a directory found at Path that is not that one (moved or swapped
// in since it was checked, or reached through a parent swapped for a link) is refused.
struct BeneathRoot {
  // Implicit from a path, for callers that hold no identity.
  BeneathRoot(std::string path, std::optional<FileId> id = std::nullopt) : Path(std::move(path)), Id(id) {}
  std::string Path;
  std::optional<FileId> Id;
};

// Opens root/rel with flags (O_CLOEXEC is added; O_CREAT creates with mode). Returns the
// descriptor, which the caller closes.
Result<int> OpenBeneath(const BeneathRoot& root, const std::string& rel, int flags, mode_t mode = 0644);

// Tests only: forces the element-by-element walk (true) or lets openat2 be tried again (false).
void TestingDisableOpenat2(bool off);

// ReadRegularFile and ReadRegularFileHead for root/rel opened beneath root as OpenBeneath opens it:
// a link that stays inside root is followed, one that leads outside it is refused, so a folder of
// prompt files cannot hand over a file from elsewhere.
Result<std::string> ReadRegularFileBeneath(const BeneathRoot& root, const std::string& rel, size_t max_bytes);
Result<FileHead> ReadRegularFileHeadBeneath(const BeneathRoot& root, const std::string& rel,
                                            size_t max_bytes);

// Creates the directory root/rel and its missing parents below root (mode 0755 unless given).
Status MkdirAllBeneath(const BeneathRoot& root, const std::string& rel, mode_t mode = 0755);

// Writes data over root/rel in place (created with mode, or truncated, keeping the mode of an
// existing file). Anything but a regular file is refused; a FIFO cannot block the call.
Status WriteFileBeneath(const BeneathRoot& root, const std::string& rel, std::string_view data,
                        mode_t mode = 0644);

// Replaces the file root/rel with data so that a crash, a kill or a full disk at any moment leaves
// either the old bytes or the new ones, never less: the data goes to a new temporary file in the
// same directory, which is flushed and renamed over the file, and the directory is flushed. A new
// file is created with mode (less the umask); an existing one keeps its mode and, where the
// process may give it, its owner and group. An existing file the process may not write is
// refused, as is anything but a regular file at rel (a link included: callers pass real paths).
//
// A file with several hard links is written in place instead, so that every name sees the new
// text: its old bytes are first copied to a file beside it, named by BackupNameOf, which is
// removed once the new text is flushed. An interrupted write of such a file leaves that copy.
//
// Temporary files are named by TempNameOf. Before writing, those that a process no longer
// running left in the directory (a kill in the middle of a write) are removed.
Status ReplaceFileBeneath(const BeneathRoot& root, const std::string& rel, std::string_view data,
                          mode_t mode = 0644);

// The names ReplaceFileBeneath gives its temporary file and its copy of a hard-linked file's old
// bytes in the directory of `name`, for the process pid and a counter n.
std::string TempNameOf(std::string_view name, int pid, uint64_t n);
std::string BackupNameOf(std::string_view name, int pid, uint64_t n);
// The process that wrote the temporary file `entry` (a name TempNameOf gives); nullopt when the
// name is not such a name.
std::optional<int> TempFileOwner(std::string_view entry);

// Removes the temporary files that writers no longer running (killed in the middle of a write)
// left in dir, as the next write there would. A session start calls it for the workspace, so a
// write cut short does not leave its file in the project until then.
void RemoveStaleTemps(const std::string& dir);

// A copy of a hard-linked file's old bytes that an interrupted ReplaceFileBeneath left beside it
// (its writer no longer runs): the name of the file it belongs to, the copy's own name in the same
// directory, and the writer's pid.
struct LeftCopy {
  std::string File;
  std::string Copy;
  int Writer = 0;
};
// Such copies in dir, by name. Nothing is removed: the copy may hold the only whole text of its
// file, so it stays until the user has looked. A name too long to be kept whole in the copy's
// name is completed from the one entry of dir it begins, when there is one.
std::vector<LeftCopy> LeftCopiesIn(const std::string& dir);

// Tests only: hook(step) runs at each step of ReplaceFileBeneath and WriteFileAtomic (after the
// temporary file is created, after half and all of the data are written, after the flush, after
// the rename, ...), so that a test can end the process there. nullptr (the default) runs nothing.
void TestingSetReplaceStepHook(void (*hook)(std::string_view step));

// Removes the file root/rel: unlinkat on its directory opened beneath root, so that a link swapped
// in for a parent after the caller checked the path cannot lead the removal outside. A missing
// file or directory gives an error for which Is(ErrNotExist) holds.
Status RemoveBeneath(const BeneathRoot& root, const std::string& rel);

// Writes data over path in place as WriteFileBeneath does, without a confining root: a link in
// the last element is followed.
Status WriteRegularFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates the directory and its parents (mode 0755 unless given).
Status MkdirAll(const std::string& path, mode_t mode = 0755);

// p made absolute against the process's working directory and cleaned (links are not
// resolved); p cleaned as given when the working directory cannot be read.
std::string AbsClean(std::string_view p);

// The real path of path: absolute, with every link resolved as far as the file system has
// them. A path that exists as written is where opening it leads (".." after a link climbs from
// the link's target); otherwise it is cleaned by its text first. A link whose target is missing
// stands for its target (so a write through it is judged where it would land), and the part
// below the deepest existing folder is appended as written.
// With follow_last false the last element is kept as named (its folder resolved): a link there
// is the thing named, as for removing it. An error only when path cannot be made absolute.
Result<std::string> RealPath(const std::string& path, bool follow_last = true);

// Whether path exists (following symbolic links).
bool Exists(const std::string& path);
bool IsDir(const std::string& path);

// "<path> <device> <inode> <size> <mtime>" of a file (links followed), or empty when it cannot be
// examined: a file replaced or changed since the stamp was taken no longer matches it.
std::string StampOf(const std::string& path);

}  // namespace penlark::base::fs
