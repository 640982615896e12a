// The places that hold secrets or reach the user's agents: penlark's own folders, its credentials,
// the secret files and folders of the home and the sockets of the user's agents and daemons.
#include "sandbox/secret_places.h"

#include <unistd.h>

#include <filesystem>

#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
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

// The home's secret places (kSecretHomePaths), and where $XDG_CONFIG_HOME, $XDG_DATA_HOME or
// $XDG_CACHE_HOME move those under ~/.config, ~/.local/share and ~/.cache.
void homePlaces(const std::string& home, std::vector<std::string>& out) {
  struct Moved {
    std::string_view Prefix;
    std::string To;
  };
  std::vector<Moved> moved;
  if (auto c = base::fs::UserConfigDir(); c && !c->empty()) moved.push_back({".config/", *c});
  if (auto c = base::fs::UserCacheDir(); c && !c->empty()) moved.push_back({".cache/", *c});
  if (std::string d = base::env::Getenv("XDG_DATA_HOME"); d.starts_with("/"))
    moved.push_back({".local/share/", d});
  for (const auto& place : kSecretHomePaths) {
    out.push_back(home + "/" + std::string(place.Path));
    for (const auto& m : moved) {
      if (!place.Path.starts_with(m.Prefix)) continue;
      std::string there = m.To + "/" + std::string(place.Path.substr(m.Prefix.size()));
      if (there != out.back()) out.push_back(std::move(there));
    }
  }
}

// The places the environment names (kSecretPlaceVariables; KUBECONFIG is a list), and the session
// bus's socket where its address names one.
void namedPlaces(std::vector<std::string>& out) {
  for (const auto& v : kSecretPlaceVariables) {
    const std::string value = base::env::Getenv(v.Path);
    for (size_t from = 0; from <= value.size();) {
      size_t colon = value.find(':', from);
      if (colon == std::string::npos) colon = value.size();
      if (value[from] == '/') out.push_back(value.substr(from, colon - from));
      from = colon + 1;
    }
  }
  const std::string bus = base::env::Getenv("DBUS_SESSION_BUS_ADDRESS");
  for (size_t at = bus.find("unix:path="); at != std::string::npos; at = bus.find("unix:path=", at + 1)) {
    const size_t from = at + std::string_view("unix:path=").size();
    std::string path = bus.substr(from, bus.find_first_of(",;", from) - from);
    if (path.starts_with("/")) out.push_back(std::move(path));
  }
}

// The system's secrets this user can read (one it cannot read needs no hiding): the fixed ones and
// the ssh host keys.
void systemPlaces(std::vector<std::string>& out) {
  std::vector<std::string> places;
  for (const auto& place : kSecretSystemPaths) places.emplace_back(place.Path);
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/etc/ssh", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("ssh_host_") && name.ends_with("_key")) places.push_back(it->path().string());
  }
  for (auto& p : places) {
    if (::access(p.c_str(), R_OK) == 0) out.push_back(std::move(p));
  }
}

}  // namespace

std::vector<std::string> SecretPlaces(const std::vector<std::string>& extra) {
  std::vector<std::string> out = ProtectedUserPaths();
  // The credentials file by itself too: it stays hidden where a root holds its folder.
  if (auto c = base::fs::UserConfigDir(); c && !c->empty()) out.push_back(*c + "/penlark/credentials");
  const auto home = homeDir();
  if (home) homePlaces(*home, out);
  namedPlaces(out);
  systemPlaces(out);
  for (auto& s : socketPlaces()) out.push_back(std::move(s));
  for (const auto& e : extra) {
    if (e.starts_with("/")) {
      out.push_back(base::path::Clean(e));
    } else if (home && (e == "~" || e.starts_with("~/"))) {
      out.push_back(base::path::Clean(*home + e.substr(1)));
    }
  }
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
