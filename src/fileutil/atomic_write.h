// Replacing a user's file: moving a freshly written file over the one it replaces, writing new
// text over a file by replacement, where its path leads, and the copies of old text that an
// interrupted write of a hard-linked file leaves beside it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace penlark::fileutil {

// Replaces the file at path with data as the file tools replace a user's file: the file a link at
// path leads to is the one written (base::fs::RealPath), through base::fs::ReplaceFileBeneath, so that a
// kill or a full disk at any moment leaves the old text or the new; a new file gets mode (less
// the umask), an existing one keeps its mode and owner, and a file with several names is written
// in place with its old text kept beside it until the new text is flushed.
base::Status ReplaceText(const std::string& path, std::string_view data, mode_t mode);

// ReplaceText for a file that holds keys: the file a link at path leads to ends with mode 0600
// whatever mode it had. An existing file is narrowed to 0600 before the new text goes in, so the
// new keys are never readable by others, not even for a moment.
base::Status ReplaceKeyFile(const std::string& path, std::string_view data);

// What penlark says of a copy that an interrupted write left in dir (base::fs::LeftCopiesIn),
// to the user and to the model alike: the file it belongs to, where the old text is, and that
// penlark leaves it for them to compare and remove.
std::string LeftCopyNotice(const std::string& dir, const base::fs::LeftCopy& copy);
// The notices for every such copy in dir (none when it holds none).
std::vector<std::string> LeftCopyNotices(const std::string& dir);

// Moves src over dst by renaming it, then flushes dst and its directory to disk. When the rename
// is impossible (another file system, say) the content is copied instead: first to a temporary
// file beside dst that is renamed over it, so a crash never leaves dst half written, and only when
// that fails too by writing dst in place (never through a link standing at dst). A copy gives dst
// the permission bits of src and removes src. When the rename and every copy fail, the rename's
// error is returned and src stays.
base::Status ReplaceFile(const std::string& src, const std::string& dst);

}  // namespace penlark::fileutil
