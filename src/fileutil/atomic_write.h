// Moving a freshly written file over the file it replaces.
#pragma once

#include <string>

#include "base/error.h"

namespace penlark::fileutil {

// Moves src over dst by renaming it, then flushes dst and its directory to disk. When the rename
// is impossible (another file system, say) the content is copied instead: first to a temporary
// file beside dst that is renamed over it, so a crash never leaves dst half written, and only when
// that fails too by writing dst in place (never through a link standing at dst). A copy gives dst
// the permission bits of src and removes src. When the rename and every copy fail, the rename's
// error is returned and src stays.
base::Status ReplaceFile(const std::string& src, const std::string& dst);

}  // namespace penlark::fileutil
