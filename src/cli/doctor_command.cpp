// "penlark doctor": the diagnostics report as text or JSON.

#include <cstdio>
#include <string>

#include "base/json.h"
#include "base/term.h"
#include "cli/cli.h"
#include "cli/setup.h"
#include "doctor/report.h"

namespace penlark::cli {

namespace {

void doctorUsage(std::FILE* err) {
  std::fputs("Usage of doctor:\n  -json\n    \tprint diagnostics as JSON\n", err);
}

// The one switch of "doctor": -json or --json, also "=true"/"=false" (and 1/0, t/f). Parsing stops
// at the first argument that is not a flag. nullopt after printing a usage report.
std::optional<bool> parseDoctorFlags(std::span<const std::string> args, std::FILE* err) {
  bool json = false;
  for (const auto& arg : args) {
    if (arg.size() < 2 || arg[0] != '-' || arg == "-" ) break;
    if (arg == "--") break;
    std::string_view name = arg;
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      doctorUsage(err);
      return std::nullopt;
    }
    if (name != "json") {
      std::fprintf(err, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
      doctorUsage(err);
      return std::nullopt;
    }
    if (!has_value) {
      json = true;
    } else if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
               value == "True") {
      json = true;
    } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
               value == "False") {
      json = false;
    } else {
      std::fprintf(err, "invalid boolean value \"%.*s\" for -json: parse error\n", static_cast<int>(value.size()),
                   value.data());
      doctorUsage(err);
      return std::nullopt;
    }
  }
  return json;
}

}  // namespace

int doctorCommand(std::span<const std::string> args, std::string_view version) {
  auto json = parseDoctorFlags(args, stderr);
  if (!json) return 2;
  auto trusted = config::LoadTrusted(".");
  doctor::Report report = trusted ? doctor::Collect(version, &trusted->Tree) : doctor::Collect(version);
  if (*json) {
    std::string text = base::json::MarshalIndent(doctor::ToJSON(report));
    text += "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else {
    // Names and paths come from configuration files a project may supply.
    std::string text = base::SanitizeTerminal(doctor::RenderText(report));
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace penlark::cli
