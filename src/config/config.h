// The layered configuration: built-in defaults, the user's config.toml, the project's
// penlark.toml, MCP servers from .mcp.json and the older JSON layout, with environment files
// loaded first. Also the read-only queries over a loaded tree, the commented writer, the edit
// operations and the migration of older layouts. A tree is a plain value owned by its caller;
// every caller loads afresh, nothing is cached.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/pricing.h"
#include "sandbox/spec.h"

namespace penlark::netclient {
struct ProxySpec;
}

namespace penlark::config {

using StringMap = std::map<std::string, std::string>;

// Where a setting came from. Recorded for the settings that make penlark run programs, reach
// endpoints or widen what it may write, so that callers can treat project-supplied values with
// more care than the user's own.
enum class LayerKind { Default, UserFile, ProjectFile, MCPJSON, LegacyJSON };
std::string_view LayerName(LayerKind layer);

// The layer a value came from. It takes no part in comparing configurations: two trees with
// the same settings are equal wherever they were read from.
struct OriginKind {
  LayerKind Layer = LayerKind::Default;
  bool operator==(const OriginKind&) const { return true; }
};
// Whether the value came from one of a project's files (penlark.toml, .mcp.json).
bool FromProject(const OriginKind& origin);

struct UIConfig {
  std::string Theme = "auto";
  std::string ThemeStyle;
  std::string CloseBehavior;
  bool operator==(const UIConfig&) const = default;
};

struct DesktopConfig {
  std::string Language;
  std::string Theme;
  std::string ThemeStyle;
  std::string CloseBehavior;
  bool operator==(const DesktopConfig&) const = default;
};

struct AgentConfig {
  std::string SystemPrompt;
  std::string SystemPromptFile;
  int64_t MaxSteps = 0;
  double Temperature = 0;
  std::string PlannerModel;
  std::string SubagentModel;
  StringMap SubagentModels;
  std::string OutputStyle;
  std::string AutoPlan = "off";
  std::string AutoPlanClassifier;
  double SoftCompactRatio = 0.5;
  double CompactRatio = 0.8;
  double CompactForceRatio = 0.9;
  bool operator==(const AgentConfig&) const = default;
};

// Fetches the model list of an OpenAI-style endpoint: a context, the list address and the API
// key in; the model identifiers out. The model client module supplies it, so that this module
// does not depend on a client.
using ModelFetcher = std::function<base::Result<std::vector<std::string>>(
    const base::Context&, const std::string& url, const std::string& api_key)>;

struct ProviderEntry {
  std::string Name;
  std::string Kind;
  std::string BaseUrl;
  std::string Model;
  std::vector<std::string> Models;
  std::string ModelsUrl;
  std::string Default;  // TOML key "default"
  std::string ApiKeyEnv;
  std::string BalanceUrl;
  int64_t ContextWindow = 0;
  std::optional<provider::Pricing> Price;
  std::string Thinking;
  std::string Effort;
  bool NoProxy = false;
  // Seconds a streamed reply may send nothing before the stream fails; 0 keeps the clients'
  // default.
  int64_t BodyIdleTimeout = 0;
  OriginKind Origin;

  bool operator==(const ProviderEntry& o) const;

  // models when not empty, else {model} when set, else empty.
  std::vector<std::string> ModelList() const;
  bool HasModel(std::string_view m) const;
  // default when set, else the first of ModelList, else empty.
  std::string DefaultModel() const;
  // The value of the variable api_key_env names; empty when unset.
  std::string APIKey() const;
  bool Configured() const { return !APIKey().empty(); }
  // The identifiers the entry's endpoint lists, fetched with `fetch` (an empty fetcher fails).
  base::Result<std::vector<std::string>> FetchModels(const base::Context& ctx,
                                                     const ModelFetcher& fetch) const;
};

struct SearchConfig {
  std::string Engine;
  std::string RgPath;
  bool operator==(const SearchConfig&) const = default;
};

struct ToolsConfig {
  std::vector<std::string> Enabled;
  SearchConfig Search;
  bool operator==(const ToolsConfig&) const = default;
};

struct PermissionsConfig {
  std::string Mode = "ask";
  std::vector<std::string> Allow;
  std::vector<std::string> Ask;
  std::vector<std::string> Deny;
  bool operator==(const PermissionsConfig&) const = default;
};

struct SandboxConfig {
  std::string WorkspaceRoot;
  std::vector<std::string> AllowWrite;
  // Places that hold secrets besides those penlark knows: hidden from sandboxed commands, and a
  // read there is asked about ("~/..." for the home; SecretPaths expands them).
  std::vector<std::string> SecretPaths;
  std::string Bash = "enforce";
  bool Network = true;
  // The caps of a command that runs without asking: memory of each of its processes, its
  // processes at once, the size of its private /tmp and of any one file it writes. Sizes are
  // written like "2GiB", "512MiB" or a number of bytes (SandboxCaps reads them). The load refuses
  // 0, memory a shell cannot start in, and more than the system's hard limit of the kind.
  std::string Memory = "2GiB";
  int64_t Processes = 512;
  std::string TmpSize = "1GiB";
  std::string FileSize = "1GiB";
  bool operator==(const SandboxConfig&) const = default;
};

struct NetworkProxyConfig {
  std::string Type;
  std::string Server;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  bool operator==(const NetworkProxyConfig&) const = default;
};

struct NetworkConfig {
  std::string ProxyMode = "auto";
  std::string ProxyUrl;
  std::string NoProxy;
  NetworkProxyConfig Proxy;
  bool operator==(const NetworkConfig&) const = default;
};

struct PluginEntry {
  std::string Name;
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  StringMap Env;
  std::string Url;
  StringMap Headers;
  std::optional<bool> AutoStart;
  std::string Tier;
  OriginKind Origin;

  bool operator==(const PluginEntry&) const = default;

  // A copy with command, args, env and headers values and url expanded by ExpandVarsFrom its origin.
  PluginEntry ExpandedPlugin() const;
  bool ShouldAutoStart() const { return !AutoStart.has_value() || *AutoStart; }
  std::string ResolvedTier() const;
};

struct SkillsConfig {
  std::vector<std::string> Paths;
  std::vector<std::string> DisabledSkills;
  bool operator==(const SkillsConfig&) const = default;
};

struct CodegraphConfig {
  bool Enabled = true;
  bool AutoInstall = true;
  std::string Path;
  std::string Tier;
  // The folder the runtime's release is downloaded from (its SHA256SUMS and archives); empty: none
  // is ever downloaded. Read from the user's config.toml only: a project file cannot set it.
  std::string ReleaseUrl;
  bool operator==(const CodegraphConfig&) const = default;
  std::string ResolvedTier() const;
  bool ShouldAutoStart() const { return Enabled; }
};

struct StatuslineConfig {
  std::string Command;
  bool operator==(const StatuslineConfig&) const = default;
};

// A configured language server, laid over the built-in server of the same name. A list or table
// the file does not give is absent and keeps the built-in one; one it gives, even empty, replaces it.
struct LSPServer {
  std::string Command;
  std::optional<std::vector<std::string>> Args;
  std::optional<StringMap> Env;
  std::string LanguageId;
  std::optional<std::vector<std::string>> Extensions;
  std::string InstallHint;
  OriginKind Origin;
  bool operator==(const LSPServer&) const = default;
};

struct LSPConfig {
  bool Enabled = true;
  std::map<std::string, LSPServer> Servers;
  bool operator==(const LSPConfig&) const = default;
};

struct RAGConfig {
  std::string Endpoint;
  std::string ApiKeyEnv;
  std::string IndexName;
  int64_t TopK = 0;
  bool Enabled = false;
  std::string Mode;
  std::string LocalPath;
  bool operator==(const RAGConfig&) const = default;
};

// The layers of single settings that make penlark run a program, reach an endpoint or write
// more widely (entries of lists and tables carry their own Origin). Every member is governed by a
// row of the trust table (TrustRules); the build fails on a member that is in none.
struct ProvenanceKind {
  OriginKind RagEndpoint;
  OriginKind RagApiKeyEnv;
  OriginKind SearchRgPath;
  OriginKind StatuslineCommand;
  OriginKind CodegraphPath;
  OriginKind CodegraphReleaseUrl;
  OriginKind SandboxWorkspaceRoot;
  OriginKind SandboxAllowWrite;
  OriginKind SandboxSecretPaths;
  OriginKind SandboxBash;
  OriginKind SandboxNetwork;
  OriginKind SandboxMemory;
  OriginKind SandboxProcesses;
  OriginKind SandboxTmpSize;
  OriginKind SandboxFileSize;
  OriginKind PermissionsAllow;
  OriginKind PermissionsMode;
  OriginKind PermissionsAsk;
  OriginKind PermissionsDeny;
  OriginKind AgentSystemPromptFile;
  OriginKind RagLocalPath;
  OriginKind SkillsPaths;
  // [network]: any of its keys, for the trust filter; the expanded values one by one.
  OriginKind Network;
  OriginKind NetworkProxyUrl;
  OriginKind NetworkNoProxy;
  OriginKind NetworkProxyServer;
  OriginKind NetworkProxyUsername;
  OriginKind NetworkProxyPassword;
  bool operator==(const ProvenanceKind&) const = default;
};

struct EffortCapability {
  bool Configurable = false;
  std::vector<std::string> Levels;
  std::string DefaultLevel;
  bool operator==(const EffortCapability&) const = default;
};

struct Config {
  int64_t ConfigVersion = 2;
  std::string DefaultModel = "deepseek-flash";
  std::string Language = "zh";
  UIConfig Ui;
  DesktopConfig Desktop;
  AgentConfig Agent;
  std::vector<ProviderEntry> Providers;
  ToolsConfig Tools;
  PermissionsConfig Permissions;
  SandboxConfig Sandbox;
  NetworkConfig Network;
  std::vector<PluginEntry> Plugins;
  SkillsConfig Skills;
  CodegraphConfig Codegraph;
  StatuslineConfig Statusline;
  LSPConfig Lsp;
  RAGConfig Rag;
  ProvenanceKind Provenance;

  bool operator==(const Config&) const = default;

  // ---- queries ----
  std::optional<ProviderEntry> ResolveModel(std::string_view ref) const;
  ProviderEntry* Provider(std::string_view name);
  const ProviderEntry* Provider(std::string_view name) const;
  base::Status Validate(std::string_view ref) const;
  base::Result<std::string> ResolveSystemPrompt() const;

  std::string UITheme() const;
  std::string UIThemeStyle() const;
  std::string DesktopTheme() const;
  std::string DesktopThemeStyle() const;
  std::string DesktopLanguage() const;
  std::string DesktopCloseBehavior() const;
  std::string NetworkProxyMode() const;
  netclient::ProxySpec NetworkProxySpec() const;
  std::string BashMode() const;
  // The [sandbox] caps in bytes and processes; 0: no cap. A value that does not read as a size
  // (the load refuses one) counts as its default.
  sandbox::Caps SandboxCaps() const;
  // The shell sandbox settings of a session whose commands may write in roots: the [sandbox] mode,
  // network and caps.
  sandbox::Spec SandboxSpec(std::vector<std::string> roots) const;
  std::vector<std::string> WriteRootsForRoot(std::string_view root) const;
  // [sandbox] secret_paths with their variables expanded (a project's as its other values are).
  std::vector<std::string> SecretPaths() const;
  std::vector<std::string> WriteRoots() const { return WriteRootsForRoot("."); }
  std::vector<std::string> SkillCustomPaths() const;
  std::vector<std::string> DisabledSkillNames() const;
  bool IsSkillDisabled(std::string_view name) const;
  std::vector<PluginEntry> AutoStartPlugins() const;

  // ---- edits (the tree only, unless noted) ----
  base::Status SetAutoPlan(std::string_view value);
  base::Status UpsertProvider(const ProviderEntry& entry);
  base::Status SetProviderEffort(std::string_view name, std::string_view value);
  base::Status SetProviderThinking(std::string_view name, std::string_view value);
  base::Status SetLanguage(std::string_view value);
  base::Status SetDesktopLanguage(std::string_view value);
  base::Status AddPermissionRule(std::string_view list, std::string_view rule);
  base::Status SetSkillEnabled(std::string_view name, bool enabled);
  base::Status UpsertPlugin(const PluginEntry& entry);
  bool RemovePlugin(std::string_view name);
  struct ClearResult {
    PluginEntry Entry;
    bool Changed = false;
  };
  base::Result<ClearResult> ClearPluginAuthentication(std::string_view name);
  // These also write their change, alone, to the file Save would write (through EditFile).
  base::Status SetRAGTopK(int64_t k);
  base::Status SetRAGLocalPath(std::string_view path);
  base::Status SetRAGEnabled(bool enabled);
  base::Status SetRAGEndpoint(std::string_view endpoint);
  base::Status SetRAGIndexName(std::string_view name);
  base::Status SetRAGAPIKeyEnv(std::string_view name);

  // ---- saving ----
  // Renders for the path's scope ("user" for the user config.toml, else "project") and
  // replaces the file atomically. A link at path stays: the file it leads to is replaced, and an
  // existing file keeps its mode (a new one gets 0600). A file that exists but does not read as a
  // configuration is never replaced: the save fails naming the file and the parse error.
  base::Status SaveTo(const std::string& path) const;
  base::Status SaveToScope(const std::string& path, std::string_view scope) const;
  // SaveTo of SourcePath(), or of "penlark.toml" in the working directory when that is empty.
  base::Status Save() const;
  // A deliberate rewrite of the whole file (the setup wizard after the user confirmed, writing
  // the default configuration): an unreadable file there is kept beside it as "<name>.bak"
  // first, then replaced.
  base::Status Overwrite(const std::string& path) const;
  // Writes the rendered tree to path (used by the migration of older layouts).
  base::Status WriteFile(const std::string& path) const;
};

// ---- construction and loading ----
extern const std::string_view kBuiltinSystemPrompt;

Config Default();
// The unfiltered loads: the merged tree of root as the layers give it, the project's trust not
// applied. A front end that picks what runs or where requests go loads through LoadTrusted; these
// are for tests, for tools that inspect the layers and for what only shows settings.
//
// LoadUnfilteredForRoot: the project's .env sets key variables only (as for an untrusted project);
// the user's environment files apply whole.
base::Result<Config> LoadUnfilteredForRoot(std::string_view root);
base::Result<Config> LoadUnfiltered();
// Without reading any environment file: for what only shows settings (the interface language,
// the theme, a listing), never for what runs a program or sends a request.
base::Result<Config> LoadUnfilteredWithoutEnv(std::string_view root);
// A load that knows whether the project is trusted. An untrusted project's .env may set only the
// variables KeyVariables names; EnvRestricted tells that it named another variable it could set
// once trusted (a variable no project may set does not count).
struct UnfilteredLoad {
  Config Tree;
  bool EnvRestricted = false;
};
base::Result<UnfilteredLoad> LoadUnfilteredWithTrust(std::string_view root, bool project_trusted);
// The tree without the project: defaults, the user's config.toml and the servers of the older
// JSON layout; no environment file is read.
base::Result<Config> LoadBelowProject();

// ---- project trust ----
// The trust file: the project folders the user trusted (/hooks trust), by exact absolute path, in
// .penlark/trust.json of home ("" = the user's home directory). "" when the home is unknown (or,
// taken from the environment, not absolute).
std::string TrustFilePath(std::string_view home);
// Whether the user trusted dir: the one reading of the trust file that decides anything. A
// missing, unreadable or undecodable file trusts nothing beyond the entries that could be read;
// an unknown home trusts nothing. A session takes the answer once (LoadTrusted) and hands it on.
bool IsProjectTrusted(std::string_view dir, std::string_view home);
// Records dir as trusted, keeping the other entries.
base::Status TrustProject(std::string_view dir, std::string_view home);
// Removes the temporary files that trust writes cut short (a kill) left beside the trust file of
// home, as the next trust write would; a session's start calls it.
void RemoveStaleTrustTemps(std::string_view home);

// A size as the [sandbox] caps are written: a whole number of bytes, or one followed by KiB, MiB,
// GiB or TiB (or KB, MB, GB, TB in powers of ten; K, M, G, T as the binary ones), case and a
// space between ignored.
base::Result<uint64_t> ParseByteSize(std::string_view text);

// What an untrusted project may do with a setting of the trust table.
enum class TrustPolicy {
  ProjectMaySet,  // the project's value stands
  FallBack,       // the value of the layers below the project stands
  UnionOnly,      // the project's entries join the ones below, never replace them
  NarrowOnly,     // the project's value stands when it narrows; one that widens falls back
};
// One row of the trust table, as the notice and the documentation name it.
struct TrustRule {
  std::string_view Setting;
  TrustPolicy Policy;
};
// The trust table (config/trust.cpp), in the order the filter applies it: every setting of a
// project that runs programs, names the files programs or prompts come from, sends keys or data
// elsewhere or widens the sandbox and permissions. The build fails when a ProvenanceKind member
// is in no row.
std::vector<TrustRule> TrustRules();

// A tree as a session may use it, and the trust decision it was made under.
struct Trusted {
  Config Tree;
  // Whether the project was trusted when the load read the trust file. Everything of a session
  // that depends on trust (its hooks too) takes this answer, never a second reading, so a trust
  // given while a session starts reaches all of it or none of it.
  bool ProjectTrusted = false;
  // The settings held back, in table order ("[[plugins]] name" and the like for the entries of a
  // list), then ".env" when the project's environment file was narrowed; empty for a trusted
  // project.
  std::vector<std::string> Ignored;
};
// The filter of the trust table: for an untrusted project each row's setting is held to its
// policy against lower (LoadBelowProject), and a row whose value changed is named in Ignored (a
// UnionOnly row never is). A trusted project's tree is kept whole.
Trusted FilterForTrust(const Config& merged, const Config& lower, bool trusted);
// Reads the trust file once (IsProjectTrusted with the user's home, before anything of the
// project: the project's .env is narrowed by it), loads root's layers for that decision
// (LoadUnfilteredWithTrust) and filters them (FilterForTrust).
base::Result<Trusted> LoadTrusted(std::string_view root);
// The same load for a decision the caller holds already (untrusted, for want of one).
base::Result<Trusted> LoadTrusted(std::string_view root, bool project_trusted);
// The tree an edit of exactly this one file starts from. Never fails: a file that cannot be
// read or decoded logs a warning and yields the defaults (and a later save to it is refused).
Config LoadForEdit(const std::string& path);
// As LoadForEdit, but a file that exists and cannot be read or decoded is an error (naming the
// file), so that a caller can say why it will not save.
base::Result<Config> TryLoadForEdit(const std::string& path);

// Replaces ${VAR} and ${VAR:-default}; $VAR without braces is left alone.
std::string ExpandVars(std::string_view text);
// ExpandVars for a value read from origin. A value of a project's files (trusted or not) may name
// only the variables KeyVariables lists; any other name expands as an unset variable would, so a
// project's setting never carries the rest of the user's environment anywhere.
std::string ExpandVarsFrom(const OriginKind& origin, std::string_view text);

// ---- environment files ----
// Whose environment file it is: the user's (the credentials file, ~/.env) or a project's (.env in
// its root). Loading reads the user's files first, so a variable the user's files set wins.
enum class EnvFileOwner { User, Project };
// Whether an environment file of that owner may set the variable. No file sets HOME or XDG_*: the
// user's directories are fixed before any file is read. A project's file never sets PATH, LD_*,
// GCONV_PATH, SSLKEYLOGFILE, SSL_CERT_*, CURL_CA_BUNDLE, http_proxy, https_proxy, all_proxy or
// no_proxy in either case, BASH_ENV, ENV, NODE_OPTIONS, PYTHON* or GIT_*, PENLARK_CACHE_DIR or
// its older spelling penlark_CACHE_DIR, TMPDIR, SHELL, EDITOR, VISUAL, BROWSER, PERL5LIB, PERLLIB,
// RUBYOPT, RUBYLIB, JAVA_TOOL_OPTIONS, _JAVA_OPTIONS, CLASSPATH or NODE_PATH, trusted or not;
// such a line is skipped with a warning that names the file and the variable, never the value.
bool EnvFileMaySet(EnvFileOwner owner, std::string_view name);
// The variables that hold keys: every api_key_env of the built-in providers and of the user's
// own config.toml (its providers and [rag]), sorted. A project's files never add to it, so a
// project cannot make any variable count as a key; EnvFileMaySet still applies to every name.
// Every load that reads the environment files registers these names as secret
// (base::env::AddSecretNames), and a load of a trusted project those its own files name as well:
// penlark reads them, no child process receives them.
std::vector<std::string> KeyVariables();
// The environment file that set the variable in this process (its path as the load formed it),
// or empty when none did: the variable came with the environment penlark started with, or was
// set by penlark itself.
std::string EnvFileOf(std::string_view name);

// The credentials file content after merging lines ("NAME=value") into existing: lines setting
// one of the new names (an "export " prefix and blanks around the name ignored) are dropped,
// every other line is kept as written, and the new lines are appended.
std::string MergeCredentials(std::string_view existing, const std::vector<std::string>& lines);

// Something wrong with one of the user's own files that loading passes over without a word: a
// credentials file other users can read or change, or a config.toml that is a folder or holds no
// setting (the built-in settings apply then). A front end tells the user, naming the file.
struct UserFileWarning {
  std::string Path;  // the file
  std::string What;  // what is wrong and what follows, to be shown after the path
};
std::vector<UserFileWarning> UserFileWarnings();

// ---- paths (empty when the directory they depend on is unknown) ----
std::string UserConfigPath();
std::string UserCredentialsPath();
std::string SessionDir();
std::string ArchiveDir();
std::string CacheDir();
std::string MemoryUserDir();
std::vector<std::string> CommandDirsForRoot(std::string_view root);
std::vector<std::string> CommandDirs();
std::string SourcePathForRoot(std::string_view root);
std::string SourcePath();

// ---- effort ----
EffortCapability EffortCapabilityForEntry(const ProviderEntry* entry);
base::Result<std::string> NormalizeEffort(const ProviderEntry* entry, std::string_view arg);
std::string EffortDisplay(const ProviderEntry* entry);
bool IsDeepSeekEntry(const ProviderEntry& entry);

// ---- skills and tiers ----
std::string SkillNameKey(std::string_view name);
bool IsValidSkillName(std::string_view name);
std::string ResolvedMCPTier(std::string_view tier);

// ---- rendering and saving ----
// Commented TOML for scope "user", "project" or anything else ("full"). A null config renders
// the defaults.
std::string RenderTOMLForScope(const Config* cfg, std::string_view scope);
base::Result<std::string> SaveMinimalProjectAutoPlan(const std::string& path, std::string_view value);
// Loads the file at path by itself (TryLoadForEdit), applies change, and writes back only what the
// change altered, into the file's own text: a changed value is replaced where it stands, a new key
// is added after the last key of its table, a removed key's lines are removed, a new table or
// [[plugins]]/[[providers]] entry (matched by name) is appended; comments, blank lines, key order
// and every other byte stay. Nothing the file did not set is added (a whole-tree save would write
// every default into it, and a project file's defaults then override the user's own settings). A
// file that does not load is an error and stays as it is; a missing file is created with the
// changed keys alone. The file is replaced as SaveTo replaces it (a link kept, its mode too).
base::Status EditFile(const std::string& path, const std::function<base::Status(Config&)>& change);

// ---- MCP sources in the project and in older layouts ----
struct ClearSourceResult {
  PluginEntry Entry;
  bool Changed = false;
  std::string Path;
};
base::Result<ClearSourceResult> ClearPluginAuthenticationInSource(std::string_view name);

struct MigrationResult {
  std::string From;
  std::string To;
  bool KeyToEnv = false;
  int64_t Plugins = 0;
  std::vector<std::string> Warnings;
  std::string Notice() const;
};
// Migrates an older layout into the user config.toml once, while that file is missing.
// Nullopt when nothing was migrated. The result may come with an error when the credentials
// could not be written after the configuration file was.
struct MigrationOutcome {
  std::optional<MigrationResult> Result;
  std::optional<base::Error> Err;
};
MigrationOutcome MigrateLegacyIfNeeded();

}  // namespace penlark::config
