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

}  // namespace penlark::boot
