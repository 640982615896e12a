// Runtime assembly: the configuration a session is built from, with the project's trust applied.
// Every front end loads its configuration through LoadTrusted (or ApplyProjectTrust over a tree it
// loaded itself), so an untrusted project never chooses a program penlark runs, an address its
// keys go to, or a wider sandbox or permission than the user's own settings give.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace penlark::boot {

// The model a session was asked for is not configured; the error that names it wraps this.
extern const base::Error ErrUnknownModel;

struct Trusted {
  config::Config Config;
  // The settings held back because the project is not trusted (".env" among them when its
  // environment file was narrowed); empty when the project is trusted or set none.
  std::vector<std::string> Ignored;
};

// The tree filtered for the trust the user gave root (hook::IsTrusted with the user's home; an
// unknown home trusts nothing). The layers below the project are loaded afresh to fall back on.
base::Result<Trusted> ApplyProjectTrust(config::Config cfg, std::string_view root);

// Loads the configuration for root as trusted or not, then ApplyProjectTrust.
base::Result<Trusted> LoadTrusted(std::string_view root);

// The info notice for the ignored names; empty when there are none.
std::string UntrustedNotice(const std::vector<std::string>& ignored);

// What a saved effort setting gives once the configuration is loaded again.
struct EffortCheck {
  bool Applied = false;          // the resolved entry carries the saved effort
  std::string Effective{};       // the effort the resolved entry carries
  std::string OverridingFile{};  // the project file whose provider list replaced it; empty when applied
};

// Reloads the configuration for root through LoadTrusted, resolves provider_name and compares the
// entry's effort with the one just saved. A project file that defines its own [[providers]]
// replaces the user's list, so an effort saved in the user file may never reach the session.
base::Result<EffortCheck> CheckEffort(std::string_view root, std::string_view provider_name,
                                      std::string_view effort);

}  // namespace penlark::boot
