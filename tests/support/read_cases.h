// Test helper: the reads a workspace's read confinement is checked with, from a workspace that
// holds "notes.md" and a link "leak.md" to a secret file outside it.
#pragma once

#include <string>
#include <vector>

namespace penlark::testsupport {

struct ReadCase {
  std::string Name;
  std::string Path;  // as the model names it
  bool Outside;      // the read lands on the secret
};

// secret is the real path of the file outside; up names it relative to the workspace ("..").
inline std::vector<ReadCase> ReadCases(const std::string& secret, const std::string& up) {
  return {
      {"inside", "notes.md", false},
      {"outside", secret, true},
      {"a link from inside to outside", "leak.md", true},
      {"..", up, true},
      {"through /proc/self/root", "/proc/self/root" + secret, true},
  };
}

}  // namespace penlark::testsupport
