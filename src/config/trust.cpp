// The settings an untrusted project may not choose: each falls back to the value the layers below
// the project give it.
#include <algorithm>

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

class Filter {
 public:
  Filter(Config& tree, const Config& lower) : tree_(tree), lower_(lower) {}

  // A single setting: when the project chose it, it takes the lower value; named when that differs.
  template <typename T>
  void single(T& value, OriginKind& origin, const T& lower_value, const OriginKind& lower_origin,
              std::string_view name) {
    if (!FromProject(origin)) return;
    if (value != lower_value) ignored_.emplace_back(name);
    value = lower_value;
    origin = lower_origin;
  }

  void plugins() {
    bool any = false;
    for (const auto& p : tree_.Plugins) {
      if (!FromProject(p.Origin)) continue;
      any = true;
      auto below = std::find_if(lower_.Plugins.begin(), lower_.Plugins.end(),
                                [&](const PluginEntry& l) { return l.Name == p.Name; });
      if (below != lower_.Plugins.end() && *below == p) continue;
      std::string_view where = p.Origin.Layer == LayerKind::MCPJSON ? ".mcp.json" : "[[plugins]]";
      ignored_.push_back(std::string(where) + " " + p.Name);
    }
    // The project's entries replace the user's of the same name and take names from the older
    // layout's, so the whole lower list comes back.
    if (any) tree_.Plugins = lower_.Plugins;
  }

  void lspServers() {
    for (auto& [name, server] : tree_.Lsp.Servers) {
      if (!FromProject(server.Origin)) continue;
      LSPServer below;
      if (auto it = lower_.Lsp.Servers.find(name); it != lower_.Lsp.Servers.end()) below = it->second;
      if (server.Command != below.Command || server.Args != below.Args || server.Env != below.Env) {
        ignored_.push_back("[lsp.servers." + name + "]");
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
  void providers() {
    const std::vector<ProviderEntry> presets = Default().Providers;
    std::vector<std::string> held;
    for (const auto& e : tree_.Providers) {
      if (!FromProject(e.Origin)) continue;
      const ProviderEntry* below = named(lower_.Providers, e.Name);
      if (below == nullptr) below = named(presets, e.Name);
      if (below != nullptr ? !sameRoute(e, *below) : setsAddress(e)) held.push_back("[[providers]] " + e.Name);
    }
    if (held.empty()) return;
    tree_.Providers = lower_.Providers;
    ignored_.insert(ignored_.end(), held.begin(), held.end());
  }

  void network() {
    auto& pv = tree_.Provenance;
    if (!FromProject(pv.Network)) return;
    if (tree_.Network != lower_.Network) ignored_.emplace_back("[network]");
    tree_.Network = lower_.Network;
    const auto& lpv = lower_.Provenance;
    pv.Network = lpv.Network;
    pv.NetworkProxyUrl = lpv.NetworkProxyUrl;
    pv.NetworkNoProxy = lpv.NetworkNoProxy;
    pv.NetworkProxyServer = lpv.NetworkProxyServer;
    pv.NetworkProxyUsername = lpv.NetworkProxyUsername;
    pv.NetworkProxyPassword = lpv.NetworkProxyPassword;
  }

  void sandbox() {
    auto& s = tree_.Sandbox;
    auto& pv = tree_.Provenance;
    const auto& ls = lower_.Sandbox;
    const auto& lpv = lower_.Provenance;
    // Only switching the sandbox off or the network on widens it; a project may narrow both.
    if (FromProject(pv.SandboxBash) && s.Bash != ls.Bash && tree_.BashMode() == "off" &&
        lower_.BashMode() != "off") {
      single(s.Bash, pv.SandboxBash, ls.Bash, lpv.SandboxBash, "[sandbox] bash");
    }
    single(s.WorkspaceRoot, pv.SandboxWorkspaceRoot, ls.WorkspaceRoot, lpv.SandboxWorkspaceRoot,
           "[sandbox] workspace_root");
    single(s.AllowWrite, pv.SandboxAllowWrite, ls.AllowWrite, lpv.SandboxAllowWrite, "[sandbox] allow_write");
    if (s.Network && !ls.Network)
      single(s.Network, pv.SandboxNetwork, ls.Network, lpv.SandboxNetwork, "[sandbox] network");
  }

  void permissions() {
    auto& p = tree_.Permissions;
    auto& pv = tree_.Provenance;
    const auto& lpv = lower_.Provenance;
    single(p.Allow, pv.PermissionsAllow, lower_.Permissions.Allow, lpv.PermissionsAllow,
           "[permissions] allow");
    if (internal::ToLower(internal::TrimSpace(p.Mode)) == "allow") {
      single(p.Mode, pv.PermissionsMode, lower_.Permissions.Mode, lpv.PermissionsMode, "[permissions] mode");
    }
    // Ask and deny rules only narrow: the project's come on top of the lower ones, never instead.
    if (FromProject(pv.PermissionsAsk)) p.Ask = unionOf(lower_.Permissions.Ask, p.Ask);
    if (FromProject(pv.PermissionsDeny)) p.Deny = unionOf(lower_.Permissions.Deny, p.Deny);
  }

  void all() {
    auto& pv = tree_.Provenance;
    const auto& lpv = lower_.Provenance;
    plugins();
    lspServers();
    single(tree_.Tools.Search.RgPath, pv.SearchRgPath, lower_.Tools.Search.RgPath, lpv.SearchRgPath,
           "[tools.search] rg_path");
    single(tree_.Codegraph.Path, pv.CodegraphPath, lower_.Codegraph.Path, lpv.CodegraphPath,
           "[codegraph] path");
    single(tree_.Codegraph.ReleaseUrl, pv.CodegraphReleaseUrl, lower_.Codegraph.ReleaseUrl,
           lpv.CodegraphReleaseUrl, "[codegraph] release_url");
    providers();
    network();
    // Files whose content goes to a model.
    single(tree_.Agent.SystemPromptFile, pv.AgentSystemPromptFile, lower_.Agent.SystemPromptFile,
           lpv.AgentSystemPromptFile, "[agent] system_prompt_file");
    single(tree_.Rag.Endpoint, pv.RagEndpoint, lower_.Rag.Endpoint, lpv.RagEndpoint, "[rag] endpoint");
    single(tree_.Rag.ApiKeyEnv, pv.RagApiKeyEnv, lower_.Rag.ApiKeyEnv, lpv.RagApiKeyEnv, "[rag] api_key_env");
    single(tree_.Rag.LocalPath, pv.RagLocalPath, lower_.Rag.LocalPath, lpv.RagLocalPath, "[rag] local_path");
    sandbox();
    permissions();
    single(tree_.Statusline.Command, pv.StatuslineCommand, lower_.Statusline.Command, lpv.StatuslineCommand,
           "[statusline] command");
  }

  std::vector<std::string> take() { return std::move(ignored_); }

 private:
  Config& tree_;
  const Config& lower_;
  std::vector<std::string> ignored_;
};

}  // namespace

TrustFiltered FilterForTrust(const Config& merged, const Config& lower, bool trusted) {
  TrustFiltered out{merged, {}};
  if (trusted) return out;
  Filter f(out.Tree, lower);
  f.all();
  out.Ignored = f.take();
  return out;
}

base::Result<TrustedConfig> ApplyTrust(Config cfg, bool trusted) {
  if (trusted) return TrustedConfig{std::move(cfg), {}};
  PL_ASSIGN_OR_RETURN(Config lower, LoadBelowProject());
  auto filtered = FilterForTrust(cfg, lower, false);
  return TrustedConfig{std::move(filtered.Tree), std::move(filtered.Ignored)};
}

base::Result<TrustedConfig> LoadTrusted(std::string_view root, bool trusted) {
  PL_ASSIGN_OR_RETURN(auto loaded, LoadForRootWithTrust(root, trusted));
  PL_ASSIGN_OR_RETURN(TrustedConfig out, ApplyTrust(std::move(loaded.Tree), trusted));
  if (loaded.EnvRestricted) out.Ignored.emplace_back(".env");
  return out;
}

}  // namespace penlark::config
