// The chat's /effort command: the reasoning effort of the current model's provider entry, saved in
// the user file, checked against the configuration as loaded again, and applied by rebuilding the
// session.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/chat/chat.h"
#include "config/config.h"
#include "tui/cmd.h"

namespace penlark::cli {

struct CurrentProvider {
  config::ProviderEntry Entry;
  std::string FullRef;  // provider and model joined by "/"
};

// The provider entry of the chat's model (its ModelRef, else default_model) in the configuration
// for the working directory, as trusted.
base::Result<CurrentProvider> CurrentConfigProvider(const ChatTUI& chat);
// The same from a configuration the caller has already loaded (as trusted).
base::Result<CurrentProvider> CurrentConfigProvider(const ChatTUI& chat, const config::Config& cfg);

// /effort [level]: reports the setting, or saves it and returns the session rebuild.
tui::Cmd RunEffortCommand(ChatTUI& chat, std::string_view line);

// Sets the chat's EffortLevel from the current provider entry (empty when not configurable).
void RefreshEffortStatus(ChatTUI& chat);
// The same from a configuration the caller has already loaded (as trusted).
void RefreshEffortStatusFrom(ChatTUI& chat, const config::Config& cfg);

}  // namespace penlark::cli
