// The settings an untrusted project may not choose: each falls back to the value the layers below
// the project give it.
#include <algorithm>

#include "config/config.h"
#include "config/internal.h"

namespace penlark::config {
namespace {

bool fromProject(const OriginKind& origin) {
  return origin.Layer == LayerKind::ProjectFile || origin.Layer == LayerKind::MCPJSON;
}

// A project entry that names a key variable and an address of its own to send it to.
bool sendsKeyElsewhere(const ProviderEntry& e) {
  if (!fromProject(e.Origin) || internal::TrimSpace(e.ApiKeyEnv).empty()) return false;
  return !internal::TrimSpace(e.BaseUrl).empty() || !internal::TrimSpace(e.BalanceUrl).empty() ||
         !internal::TrimSpace(e.ModelsUrl).empty();
}

class Filter {
 public:
  Filter(Config& tree, const Config& lower) : tree_(tree), lower_(lower) {}

  // A single setting: when the project chose it, it takes the lower value; named when that differs.
  template <typename T>
  void single(T& value, OriginKind& origin, const T& lower_value, const OriginKind& lower_origin,
              std::string_view name) {
    if (!fromProject(origin)) return;
    if (value != lower_value) ignored_.emplace_back(name);
    value = lower_value;
    origin = lower_origin;
  }

  void plugins() {
    bool any = false;
    for (const auto& p : tree_.Plugins) {
      if (!fromProject(p.Origin)) continue;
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
      if (!fromProject(server.Origin)) continue;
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

  void providers() {
    if (std::none_of(tree_.Providers.begin(), tree_.Providers.end(), sendsKeyElsewhere)) return;
    // A project's list replaces the lower one whole, so the lower list comes back whole.
    tree_.Providers = lower_.Providers;
    ignored_.emplace_back("[[providers]]");
  }

  void sandbox() {
    auto& s = tree_.Sandbox;
    auto& pv = tree_.Provenance;
    const auto& ls = lower_.Sandbox;
    const auto& lpv = lower_.Provenance;
    // Only switching the sandbox off or the network on widens it; a project may narrow both.
    if (fromProject(pv.SandboxBash) && s.Bash != ls.Bash && tree_.BashMode() == "off" &&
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
    providers();
    single(tree_.Rag.Endpoint, pv.RagEndpoint, lower_.Rag.Endpoint, lpv.RagEndpoint, "[rag] endpoint");
    single(tree_.Rag.ApiKeyEnv, pv.RagApiKeyEnv, lower_.Rag.ApiKeyEnv, lpv.RagApiKeyEnv, "[rag] api_key_env");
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
