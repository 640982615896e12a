// First-run setup, the welcome screen shown without arguments, and the diagnostics report.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace penlark::cli {

// "penlark" without arguments: the welcome screen (setup on first run); the exit status.
int welcome(std::string_view version);
// "penlark setup [args]": the setup wizard or the default configuration; the exit status.
int setupConfig(std::span<const std::string> args);
// The interactive wizard writing the configuration and the credentials file; 0 when both were
// written.
int interactiveSetup(const std::string& config_path, const std::string& credentials_path);
// "penlark doctor [args]": the diagnostics report as text or JSON; the exit status.
int doctorCommand(std::span<const std::string> args, std::string_view version);

}  // namespace penlark::cli
