// The private /tmp of one session's approved commands (SessionTmp), and the removal of a folder
// that never follows a link (RemoveTree).
#pragma once

#include <mutex>
#include <string>

#include "base/error.h"

namespace penlark::sandbox {

// The private /tmp of one session's approved commands: a folder of its own (0700) in penlark's
// cache folder, made on the first use and removed, with all it holds, when the object goes (the
// session's end). A folder left by a session that ended without that is removed by the next one.
class SessionTmp {
 public:
  SessionTmp() = default;
  SessionTmp(const SessionTmp&) = delete;
  SessionTmp& operator=(const SessionTmp&) = delete;
  ~SessionTmp();

  // The folder, made now when it is not there yet; empty when it cannot be made (the commands
  // then get a fresh empty /tmp each).
  std::string Path();
  // Removes the folder with what it holds (the session ended); later calls of Path give empty.
  void Remove();

 private:
  std::mutex mu_;
  std::string path_;
  int lock_ = -1;  // held while the session lives, so that no other session removes the folder
  bool tried_ = false;
};

// Removes path and all it holds without following a link anywhere: what a command left there may
// be a link into the user's files. Missing: no error.
base::Status RemoveTree(const std::string& path);

}  // namespace penlark::sandbox
