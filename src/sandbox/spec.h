// The settings a sandboxed command is made ready under (Spec): on or off, where it may write, the
// network, the profile (approved or strict), what the strict profile shows, the caps, /tmp and
// the secret places the user adds.
#pragma once

#include <string>
#include <vector>

#include "sandbox/caps.h"

namespace penlark::sandbox {

// The shell sandbox settings.
struct Spec {
  std::string Mode{};                     // exactly "enforce" turns the sandbox on
  std::vector<std::string> WriteRoots{};  // where commands may write, besides the fixed directories
  bool Network = false;                   // true allows network use inside the sandbox
  // The strict profile, for a command that runs unasked because it only reads: the whole file
  // system read-only, a private empty /tmp the only writable place, no network whatever Network
  // says, and the home folder replaced by an empty one in which only the write roots and
  // ReadRoots are shown (read-only); secret folders stay hidden (StrictOptions).
  bool Strict = false;
  // Folders the strict profile shows read-only besides the write roots (the repository that
  // penlark's own git reads look at).
  std::vector<std::string> ReadRoots{};
  // Caps for what a strict command may use.
  Caps Limits{};
  // The approved profile's /tmp: a folder of the session (SessionTmp) bound there, so that what
  // one command leaves in /tmp is there for the next; empty: a fresh empty /tmp for each command.
  std::string Tmp{};
  // Places the user's settings add to the secret places both profiles hide (SecretPlaces' extra).
  std::vector<std::string> SecretPaths{};

  bool Enforce() const { return Mode == "enforce"; }
};

}  // namespace penlark::sandbox
