// The trust table: what an untrusted project may do with each setting that runs a program, names
// where programs or prompts come from, sends keys or data elsewhere or widens the sandbox and
// permissions; the filter it drives and the load that decides trust once.
#include <algorithm>
#include <array>
#include <utility>

#include "config/config.h"
#include "config/internal.h"

namespace penlark::config {
namespace {

// Whether a provider entry names an address of its own.
bool setsAddress(const ProviderEntry& e) {
  return !internal::TrimSpace(e.BaseUrl).empty() || !internal::TrimSpace(e.BalanceUrl).empty() ||
         !internal::TrimSpace(e.ModelsUrl).empty();
}

// What decides where an entry's requests go and which key goes with them.
bool sameRoute(const ProviderEntry& a, const ProviderEntry& b) {
  return a.Kind == b.Kind && a.BaseUrl == b.BaseUrl && a.ModelsUrl == b.ModelsUrl && a.BalanceUrl == b.BalanceUrl &&
         a.ApiKeyEnv == b.ApiKeyEnv && a.NoProxy == b.NoProxy;
}

const ProviderEntry* named(const std::vector<ProviderEntry>& list, std::string_view name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const ProviderEntry& e) { return e.Name == name; });
  return it == list.end() ? nullptr : &*it;
}

// The rules of both lists, the lower ones first, each once.
std::vector<std::string> unionOf(const std::vector<std::string>& lower, const std::vector<std::string>& project) {
  std::vector<std::string> out;
  for (const auto* list : {&lower, &project}) {
    for (const auto& r : *list) {
      if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    }
  }
  return out;
}

// ---- the entries of lists, each with its own Origin -----------------------------------------

void plugins(Config& tree, const Config& lower, std::vector<std::string>& ignored) {
  bool any = false;
  for (const auto& p : tree.Plugins) {
    if (!FromProject(p.Origin)) continue;
    any = true;
    auto below = std::find_if(lower.Plugins.begin(), lower.Plugins.end(),
                              [&](const PluginEntry& l) { return l.Name == p.Name; });
    if (below != lower.Plugins.end() && *below == p) continue;
    std::string_view where = p.Origin.Layer == LayerKind::MCPJSON ? ".mcp.json" : "[[plugins]]";
    ignored.push_back(std::string(where) + " " + p.Name);
  }
  // The project's entries replace the user's of the same name and take names from the older
  // layout's, so the whole lower list comes back.
  if (any) tree.Plugins = lower.Plugins;
}

void lspServers(Config& tree, const Config& lower, std::vector<std::string>& ignored) {
  for (auto& [name, server] : tree.Lsp.Servers) {
    if (!FromProject(server.Origin)) continue;
    LSPServer below;
    if (auto it = lower.Lsp.Servers.find(name); it != lower.Lsp.Servers.end()) below = it->second;
    if (server.Command != below.Command || server.Args != below.Args || server.Env != below.Env) {
      ignored.push_back("[lsp.servers." + name + "]");
    }
    server.Command = below.Command;
    server.Args = below.Args;
    server.Env = below.Env;
  }
}

// A project entry may describe the user's (or a preset) entry of its name, but not change where
// its requests go or which key they carry, nor add an address of its own. When one does, the
// project's list gives way to the lower one whole (it would have replaced it whole), so the
// user's entries stay in force.
void providers(Config& tree, const Config& lower, std::vector<std::string>& ignored) {
  const std::vector<ProviderEntry> presets = Default().Providers;
  std::vector<std::string> held;
  for (const auto& e : tree.Providers) {
    if (!FromProject(e.Origin)) continue;
    const ProviderEntry* below = named(lower.Providers, e.Name);
    if (below == nullptr) below = named(presets, e.Name);
    if (below != nullptr ? !sameRoute(e, *below) : setsAddress(e)) held.push_back("[[providers]] " + e.Name);
  }
  if (held.empty()) return;
  tree.Providers = lower.Providers;
  ignored.insert(ignored.end(), held.begin(), held.end());
}

// ---- single settings ----------------------------------------------------------------------------

// Only switching the sandbox off or its network on, or allowing every call, widens; a project may
// narrow all three.
bool sandboxSwitchedOff(const Config& tree, const Config& lower) {
  return tree.BashMode() == "off" && lower.BashMode() != "off";
}
bool sandboxNetworkOn(const Config& tree, const Config& lower) {
  return tree.Sandbox.Network && !lower.Sandbox.Network;
}
// A cap widens when the project's is larger than the one below it, or none where that has one.
template <uint64_t sandbox::Caps::*Member>
bool capRaised(const Config& tree, const Config& lower) {
  const uint64_t mine = tree.SandboxCaps().*Member, below = lower.SandboxCaps().*Member;
  return below != 0 && (mine == 0 || mine > below);
}
bool allowMode(const Config& tree, const Config&) {
  return internal::ToLower(internal::TrimSpace(tree.Permissions.Mode)) == "allow";
}

using Origin = OriginKind ProvenanceKind::*;
using Widens = bool (*)(const Config& tree, const Config& lower);

// One row of the table. Origins are the Provenance members the row governs: the first tells
// whether the project set the setting, the others come back with it. A list whose entries carry
// their own Origin has none and its own Entries step instead.
struct Row {
  std::string_view Setting;
  TrustPolicy Policy;
  std::array<Origin, 6> Origins{};
  Widens Widening = nullptr;  // NarrowOnly: the project's value widens
  bool (*Differs)(const Config& tree, const Config& lower) = nullptr;  // the value is not the lower one
  void (*Take)(Config& tree, const Config& lower) = nullptr;           // the lower value, or the union
  void (*Entries)(Config& tree, const Config& lower, std::vector<std::string>& ignored) = nullptr;
};

// The setting a chain of members reaches from the tree: (tree.*First).*Second and so on.
template <auto... Path>
struct At {
  template <typename C>
  static auto& in(C& c) {
    return (c.*....*Path);
  }
  static bool differs(const Config& tree, const Config& lower) { return in(tree) != in(lower); }
  static void take(Config& tree, const Config& lower) { in(tree) = in(lower); }
  static void join(Config& tree, const Config& lower) { in(tree) = unionOf(in(lower), in(tree)); }
};

template <auto... Path>
constexpr Row fallBack(std::string_view setting, std::array<Origin, 6> origins) {
  return Row{.Setting = setting,
             .Policy = TrustPolicy::FallBack,
             .Origins = origins,
             .Differs = &At<Path...>::differs,
             .Take = &At<Path...>::take};
}

template <auto... Path>
constexpr Row narrowOnly(std::string_view setting, Origin origin, Widens widens) {
  Row r = fallBack<Path...>(setting, {origin});
  r.Policy = TrustPolicy::NarrowOnly;
  r.Widening = widens;
  return r;
}

template <auto... Path>
constexpr Row unionOnly(std::string_view setting, Origin origin) {
  return Row{
      .Setting = setting, .Policy = TrustPolicy::UnionOnly, .Origins = {origin}, .Take = &At<Path...>::join};
}

constexpr Row entries(std::string_view setting,
                      void (*step)(Config& tree, const Config& lower, std::vector<std::string>& ignored)) {
  return Row{.Setting = setting, .Policy = TrustPolicy::FallBack, .Entries = step};
}

using C = Config;
using P = ProvenanceKind;

// The trust table, in the order the filter applies it and the notice names the settings. A new
// setting that runs a program, names where programs or prompts come from, sends a key or data
// elsewhere, or widens what penlark may do gets a Provenance member and a row here.
constexpr std::array kRows = {
    entries("[[plugins]] and .mcp.json servers", &plugins),
    entries("[lsp.servers.*] command, args and env", &lspServers),
    fallBack<&C::Tools, &ToolsConfig::Search, &SearchConfig::RgPath>("[tools.search] rg_path",
                                                                     {&P::SearchRgPath}),
    // Where the code-intelligence runtime and skill prompts come from.
    fallBack<&C::Codegraph, &CodegraphConfig::Path>("[codegraph] path", {&P::CodegraphPath}),
    fallBack<&C::Codegraph, &CodegraphConfig::ReleaseUrl>("[codegraph] release_url",
                                                          {&P::CodegraphReleaseUrl}),
    fallBack<&C::Skills, &SkillsConfig::Paths>("[skills] paths", {&P::SkillsPaths}),
    // An entry that routes elsewhere brings the lower list back whole.
    entries("[[providers]] that route elsewhere", &providers),
    // The whole section, as one setting: any of its keys set by the project.
    fallBack<&C::Network>("[network]",
                          {&P::Network, &P::NetworkProxyUrl, &P::NetworkNoProxy, &P::NetworkProxyServer,
                           &P::NetworkProxyUsername, &P::NetworkProxyPassword}),
    // Files whose content goes to a model, and the knowledge-base service.
    fallBack<&C::Agent, &AgentConfig::SystemPromptFile>("[agent] system_prompt_file",
                                                        {&P::AgentSystemPromptFile}),
    fallBack<&C::Rag, &RAGConfig::Endpoint>("[rag] endpoint", {&P::RagEndpoint}),
    fallBack<&C::Rag, &RAGConfig::ApiKeyEnv>("[rag] api_key_env", {&P::RagApiKeyEnv}),
    fallBack<&C::Rag, &RAGConfig::LocalPath>("[rag] local_path", {&P::RagLocalPath}),
    narrowOnly<&C::Sandbox, &SandboxConfig::Bash>("[sandbox] bash", &P::SandboxBash, &sandboxSwitchedOff),
    fallBack<&C::Sandbox, &SandboxConfig::WorkspaceRoot>("[sandbox] workspace_root",
                                                         {&P::SandboxWorkspaceRoot}),
    fallBack<&C::Sandbox, &SandboxConfig::AllowWrite>("[sandbox] allow_write", {&P::SandboxAllowWrite}),
    // A project may hide more, never show what the user hides.
    unionOnly<&C::Sandbox, &SandboxConfig::SecretPaths>("[sandbox] secret_paths", &P::SandboxSecretPaths),
    narrowOnly<&C::Sandbox, &SandboxConfig::Network>("[sandbox] network", &P::SandboxNetwork,
                                                     &sandboxNetworkOn),
    narrowOnly<&C::Sandbox, &SandboxConfig::Memory>("[sandbox] memory", &P::SandboxMemory,
                                                    &capRaised<&sandbox::Caps::MemoryBytes>),
    narrowOnly<&C::Sandbox, &SandboxConfig::Processes>("[sandbox] processes", &P::SandboxProcesses,
                                                       &capRaised<&sandbox::Caps::Processes>),
    narrowOnly<&C::Sandbox, &SandboxConfig::TmpSize>("[sandbox] tmp_size", &P::SandboxTmpSize,
                                                     &capRaised<&sandbox::Caps::TmpBytes>),
    narrowOnly<&C::Sandbox, &SandboxConfig::FileSize>("[sandbox] file_size", &P::SandboxFileSize,
                                                      &capRaised<&sandbox::Caps::FileBytes>),
    fallBack<&C::Permissions, &PermissionsConfig::Allow>("[permissions] allow", {&P::PermissionsAllow}),
    narrowOnly<&C::Permissions, &PermissionsConfig::Mode>("[permissions] mode", &P::PermissionsMode,
                                                          &allowMode),
    unionOnly<&C::Permissions, &PermissionsConfig::Ask>("[permissions] ask", &P::PermissionsAsk),
    unionOnly<&C::Permissions, &PermissionsConfig::Deny>("[permissions] deny", &P::PermissionsDeny),
    fallBack<&C::Statusline, &StatuslineConfig::Command>("[statusline] command", {&P::StatuslineCommand}),
};

// ---- the build fails when a Provenance member is in no row ------------------------------------

// Whether T can be built from N origins: true up to the number of its members (all OriginKind).
template <typename T, size_t... I>
constexpr bool takesOrigins(std::index_sequence<I...>) {
  return requires { T{((void)I, OriginKind{})...}; };
}

template <typename T, size_t N = 0>
constexpr size_t originMembers() {
  if constexpr (takesOrigins<T>(std::make_index_sequence<N + 1>{})) {
    return originMembers<T, N + 1>();
  } else {
    return N;
  }
}

// The distinct members the rows govern.
template <size_t N>
constexpr size_t governed(const std::array<Row, N>& rows) {
  std::array<Origin, N * 6> seen{};
  size_t n = 0;
  for (const Row& r : rows) {
    for (Origin o : r.Origins) {
      if (o != nullptr && std::find(seen.begin(), seen.begin() + n, o) == seen.begin() + n) seen[n++] = o;
    }
  }
  return n;
}

static_assert(
    originMembers<ProvenanceKind>() == governed(kRows),
    "a member of ProvenanceKind is in no row of the trust table (kRows in config/trust.cpp): say what "
    "an untrusted project may do with it");

void applyRow(const Row& r, Config& tree, const Config& lower, std::vector<std::string>& ignored) {
  if (r.Entries != nullptr) {
    r.Entries(tree, lower, ignored);
    return;
  }
  if (r.Policy == TrustPolicy::ProjectMaySet || !FromProject(tree.Provenance.*r.Origins[0])) return;
  if (r.Policy == TrustPolicy::UnionOnly) {
    r.Take(tree, lower);
    return;
  }
  if (r.Policy == TrustPolicy::NarrowOnly && !r.Widening(tree, lower)) return;
  if (r.Differs(tree, lower)) ignored.emplace_back(r.Setting);
  r.Take(tree, lower);
  for (Origin o : r.Origins) {
    if (o != nullptr) tree.Provenance.*o = lower.Provenance.*o;
  }
}

std::vector<std::string> filter(Config& tree, const Config& lower) {
  std::vector<std::string> ignored;
  for (const Row& r : kRows) applyRow(r, tree, lower, ignored);
  return ignored;
}

}  // namespace

std::vector<TrustRule> TrustRules() {
  std::vector<TrustRule> out;
  out.reserve(kRows.size());
  for (const Row& r : kRows) out.push_back({r.Setting, r.Policy});
  return out;
}

Trusted FilterForTrust(const Config& merged, const Config& lower, bool trusted) {
  Trusted out{.Tree = merged, .ProjectTrusted = trusted, .Ignored = {}};
  if (!trusted) out.Ignored = filter(out.Tree, lower);
  return out;
}

base::Result<Trusted> LoadTrusted(std::string_view root, bool project_trusted) {
  PL_ASSIGN_OR_RETURN(UnfilteredLoad loaded, LoadUnfilteredWithTrust(root, project_trusted));
  Trusted out{.Tree = std::move(loaded.Tree), .ProjectTrusted = project_trusted, .Ignored = {}};
  if (!project_trusted) {
    PL_ASSIGN_OR_RETURN(Config lower, LoadBelowProject());
    out.Ignored = filter(out.Tree, lower);
  }
  if (loaded.EnvRestricted) out.Ignored.emplace_back(".env");
  return out;
}

base::Result<Trusted> LoadTrusted(std::string_view root) {
  return LoadTrusted(root, IsProjectTrusted(root, ""));
}

}  // namespace penlark::config
