// The places that hold secrets or reach the user's agents: penlark's own folders, its credentials,
// the secret files and folders of the home and the sockets of the user's agents and daemons.
#include "sandbox/secret_places.h"

#include <unistd.h>

#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "sandbox/internal.h"

namespace penlark::sandbox {

namespace {

// The folders in which a user's agents and daemons keep their sockets: a read-only mount does not
// stop a connection to a socket, so a strict command must not see them.
std::vector<std::string> socketPlaces() {
  std::vector<std::string> out = {base::Sprintf("/run/user/%d", static_cast<int64_t>(::getuid())),
                                  "/run/docker.sock", "/var/run/docker.sock", "/run/podman/podman.sock"};
  if (std::string runtime = base::env::Getenv("XDG_RUNTIME_DIR"); runtime.starts_with("/")) {
    out.push_back(std::move(runtime));
  }
  return out;
}

}  // namespace

std::vector<std::string> SecretPlaces() {
  std::vector<std::string> out = ProtectedUserPaths();
  // The credentials file by itself too: it stays hidden where a root holds its folder.
  if (auto c = base::fs::UserConfigDir(); c && !c->empty()) out.push_back(*c + "/penlark/credentials");
  if (auto h = homeDir()) {
    for (auto rel : kSecretHomePaths) out.push_back(*h + "/" + std::string(rel));
  }
  for (auto& s : socketPlaces()) out.push_back(std::move(s));
  return out;
}

std::vector<std::string> ProtectedUserPaths() {
  std::vector<std::string> out;
  if (auto c = base::fs::UserConfigDir(); c && !c->empty()) out.push_back(*c + "/penlark");
  if (std::string cache = base::fs::AppCacheDir(); !cache.empty()) out.push_back(cache);
  if (auto home = homeDir()) out.push_back(*home + "/.penlark");
  return out;
}

std::vector<std::string> SharedUserPaths() {
  std::vector<std::string> out;
  if (auto home = homeDir()) out.push_back(*home + "/.penlark/skills");
  return out;
}

}  // namespace penlark::sandbox
