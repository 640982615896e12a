// The places that hold secrets or reach the user's agents, which every sandboxed command is kept
// from, and penlark's own folders among them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace penlark::sandbox {

// The places that hold secrets or reach the user's agents, as written (links not resolved):
// penlark's own folders (ProtectedUserPaths, its configuration and credentials among them) and its
// credentials file by itself (hidden also where a root holds its folder), the
// secret files and folders of the home (kSecretHomePaths), and the socket places (the user's
// runtime folder with its agent and bus sockets, the container daemons' sockets). The one list
// that the sandbox hides and that reads are asked about.
std::vector<std::string> SecretPlaces();

// penlark's configuration folder (UserConfigDir/penlark), its cache folder (base::fs::AppCacheDir)
// and ~/.penlark (the user's hook settings, the trust file, the older configuration): what
// penlark, hooks and tool servers start programs from or read settings that start programs from.
// Read-only inside the sandbox wherever a write directory holds them.
std::vector<std::string> ProtectedUserPaths();

// What of penlark's own folders a command may run, shown read-only to an approved command although
// the folders are hidden: the user's skills (~/.penlark/skills), whose scripts the model is told to
// run. Never the credentials.
std::vector<std::string> SharedUserPaths();

// Secrets under the home directory that a strict command never sees.
inline constexpr std::string_view kSecretHomePaths[] = {".ssh",
                                                        ".gnupg",
                                                        ".aws",
                                                        ".azure",
                                                        ".kube",
                                                        ".docker",
                                                        ".netrc",
                                                        ".git-credentials",
                                                        ".npmrc",
                                                        ".pypirc",
                                                        ".pgpass",
                                                        ".password-store",
                                                        ".vault-token",
                                                        ".config/gh",
                                                        ".config/gcloud",
                                                        ".local/share/keyrings",
                                                        ".cargo/credentials",
                                                        ".cargo/credentials.toml"};

}  // namespace penlark::sandbox
