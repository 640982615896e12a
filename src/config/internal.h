// Helpers shared by the files of the configuration module (not part of its interface).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"

namespace penlark::config::internal {

// Joins and cleans; "." as the first element vanishes ("." + "a" gives "a").
std::string JoinPath(std::string_view a, std::string_view b);
// Empty or "." gives "."; anything else is cleaned.
std::string NormalizeRoot(std::string_view root);
std::string ProjectFilePath(std::string_view root);
std::string ConfigDir();  // empty when unknown
std::string HomeDirOrEmpty();

using base::path::DirOf;         // "." for a bare file name
using base::strings::EqualFold;  // ASCII letters compared without case
using base::strings::ToLower;    // ASCII letters only
using base::strings::TrimSpace;  // ASCII white space

// Parses TOML text and applies it over cfg as one layer. The plugins the text gives are also
// returned in plugins_out (when not null), taken as written.
base::Status DecodeLayer(std::string_view text, const std::string& source, Config& cfg, LayerKind layer,
                         std::vector<PluginEntry>* plugins_out);

// One line of an environment file: white space trimmed, a leading "export " removed, split at
// the first "=", the value stripped of leading and trailing quotes. Nullopt for blank lines,
// comments, lines without "=" and an empty name.
struct EnvLine {
  std::string Name;
  std::string Value;
};
std::optional<EnvLine> ParseEnvLine(std::string_view line);

// Reads the environment files of root (credentials, ~/.env, then the project's .env), adding
// unset variables that EnvFileMaySet allows; when the project is not trusted, its .env only
// those KeyVariables names. True when that held back a line trust would have let through.
bool LoadEnvFiles(std::string_view root, bool project_trusted);
// The key variables a tree names: its providers' and [rag]'s api_key_env, in order, blanks left out.
std::vector<std::string> KeyVariablesOf(const Config& c);

// MCP servers of a project's .mcp.json, sorted by name. A missing file gives none.
base::Result<std::vector<PluginEntry>> LoadMCPJSON(const std::string& path);
// MCP servers of the older JSON configuration; any failure gives none.
std::vector<PluginEntry> LoadLegacyMCP(const std::string& path);
// The older JSON configuration, with its servers converted for the migration: type from type
// or transport, extra environment merged in, switched-off servers not started automatically.
struct LegacyConfig {
  std::string ApiKey;
  std::string BaseUrl;
  std::string Lang;
  std::vector<PluginEntry> Plugins;
};
// Parses the text (a leading byte-order mark is skipped).
base::Result<LegacyConfig> ParseLegacyConfig(std::string_view text);

struct MCPJSONClear {
  PluginEntry Entry;
  bool Changed = false;
};
base::Result<MCPJSONClear> ClearMCPJSONAuthentication(const std::string& path, std::string_view name);

// A TOML basic string, as the commented writer quotes texts.
std::string QuoteTOML(std::string_view s);
// A key as written in TOML: bare when it can be, else quoted.
std::string KeyTOML(std::string_view k);

// The file's text with the change from before to after written into it: only the statements of
// the keys the change altered are rewritten, every other byte stays. before is the file's tree
// (read as layer, over the defaults); the result reads back as after, or the edit fails.
base::Result<std::string> EditedText(std::string_view text, const std::string& source, LayerKind layer,
                                     const Config& before, const Config& after);

// Whether both paths name the user config.toml (absolute, cleaned, compared as text).
bool IsUserConfigPath(std::string_view path);

}  // namespace penlark::config::internal
