// Read-only questions asked of a loaded configuration.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "config/config.h"
#include "config/internal.h"
#include "netclient/netclient.h"

namespace penlark::config {

using internal::ToLower;
using internal::TrimSpace;

namespace {

const std::vector<std::string_view> kPalettes = {"graphite",  "ember",     "aurora", "midnight",
                                                 "sandstone", "porcelain", "linen",  "glacier"};

std::string palette(std::string_view v) {
  std::string s = ToLower(TrimSpace(v));
  return std::find(kPalettes.begin(), kPalettes.end(), s) != kPalettes.end() ? s : "";
}

std::string joinNames(const std::vector<ProviderEntry>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += entries[i].name;
  }
  return out;
}

}  // namespace

// ---- provider entries ----

std::vector<std::string> ProviderEntry::ModelList() const {
  if (!models.empty()) return models;
  if (!model.empty()) return {model};
  return {};
}

bool ProviderEntry::HasModel(std::string_view m) const {
  if (!models.empty()) return std::find(models.begin(), models.end(), m) != models.end();
  return !model.empty() && model == m;
}

std::string ProviderEntry::DefaultModel() const {
  if (!default_.empty()) return default_;
  auto list = ModelList();
  return list.empty() ? "" : list.front();
}

std::string ProviderEntry::APIKey() const {
  if (api_key_env.empty()) return "";
  return base::env::Getenv(api_key_env);
}

std::optional<ProviderEntry> Config::ResolveModel(std::string_view ref) const {
  if (ref.empty()) return std::nullopt;
  if (size_t slash = ref.find('/'); slash != std::string_view::npos) {
    std::string_view name = ref.substr(0, slash);
    std::string_view model = ref.substr(slash + 1);
    if (const ProviderEntry* e = Provider(name); e != nullptr && e->HasModel(model)) {
      ProviderEntry out = *e;
      out.model = model;
      return out;
    }
  }
  if (const ProviderEntry* e = Provider(ref); e != nullptr) {
    ProviderEntry out = *e;
    out.model = e->DefaultModel();
    return out;
  }
  for (const auto& e : providers) {
    if (e.HasModel(ref)) {
      ProviderEntry out = e;
      out.model = ref;
      return out;
    }
  }
  return std::nullopt;
}

ProviderEntry* Config::Provider(std::string_view name) {
  auto it = std::find_if(providers.begin(), providers.end(),
                         [&](const ProviderEntry& e) { return e.name == name; });
  return it == providers.end() ? nullptr : &*it;
}

const ProviderEntry* Config::Provider(std::string_view name) const {
  return const_cast<Config*>(this)->Provider(name);
}

base::Status Config::Validate(std::string_view ref) const {
  auto e = ResolveModel(ref);
  if (!e) return base::Fail(base::Sprintf("unknown model %q (configured: %s)", ref, joinNames(providers)));
  if (e->kind.empty()) return base::Fail(base::Sprintf("provider %q: kind is required", ref));
  if (e->base_url.empty()) return base::Fail(base::Sprintf("provider %q: base_url is required", ref));
  if (e->APIKey().empty())
    return base::Fail(base::Sprintf("provider %q: missing env %s", ref, e->api_key_env));
  return base::Ok();
}

base::Result<std::string> Config::ResolveSystemPrompt() const {
  if (!agent.system_prompt_file.empty()) {
    auto text = base::fs::ReadFile(agent.system_prompt_file);
    if (!text) return base::Fail(base::Errorf("system_prompt_file: %w", text.error()));
    return std::string(TrimSpace(*text));
  }
  if (TrimSpace(agent.system_prompt).empty()) return std::string(kBuiltinSystemPrompt);
  return agent.system_prompt;
}

// ---- normalised settings ----

std::string Config::UITheme() const {
  std::string t = ToLower(TrimSpace(ui.theme));
  return t == "dark" || t == "light" ? t : "auto";
}

std::string Config::UIThemeStyle() const { return palette(ui.theme_style); }

std::string Config::DesktopTheme() const {
  std::string t = ToLower(TrimSpace(desktop.theme));
  return t == "auto" || t == "dark" || t == "light" ? t : "dark";
}

std::string Config::DesktopThemeStyle() const { return palette(desktop.theme_style); }

std::string Config::DesktopLanguage() const {
  std::string l = ToLower(TrimSpace(desktop.language));
  return l == "en" || l == "zh" ? l : "";
}

std::string Config::DesktopCloseBehavior() const {
  std::string_view v = TrimSpace(desktop.close_behavior).empty() ? ui.close_behavior : desktop.close_behavior;
  std::string b = ToLower(TrimSpace(v));
  return b == "exit" || b == "quit" ? "quit" : "background";
}

std::string Config::NetworkProxyMode() const { return netclient::NormalizeMode(network.proxy_mode); }

netclient::ProxySpec Config::NetworkProxySpec() const {
  netclient::ProxySpec s;
  s.Mode = network.proxy_mode;
  s.URL = ExpandVars(network.proxy_url);
  s.NoProxy = ExpandVars(network.no_proxy);
  s.Type = network.proxy.type;
  s.Server = ExpandVars(network.proxy.server);
  s.Port = network.proxy.port;
  s.Username = ExpandVars(network.proxy.username);
  s.Password = ExpandVars(network.proxy.password);
  for (const auto& e : providers) {
    if (!e.no_proxy) continue;
    auto u = netclient::ParseURL(TrimSpace(e.base_url));
    if (!u || u->host.empty()) continue;
    if (std::find(s.DirectHosts.begin(), s.DirectHosts.end(), u->host) == s.DirectHosts.end()) {
      s.DirectHosts.push_back(u->host);
    }
  }
  return s;
}

std::string Config::BashMode() const { return sandbox.bash == "off" ? "off" : "enforce"; }

std::vector<std::string> Config::WriteRootsForRoot(std::string_view root) const {
  std::vector<std::string> out;
  if (!sandbox.workspace_root.empty()) {
    out.push_back(ExpandVars(sandbox.workspace_root));
  } else if (root.empty() || root == ".") {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    out.push_back(ec ? "." : cwd.string());
  } else {
    out.emplace_back(root);
  }
  for (const auto& w : sandbox.allow_write) {
    std::string x = ExpandVars(w);
    if (!x.empty()) out.push_back(std::move(x));
  }
  return out;
}

// ---- skills ----

bool IsValidSkillName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::string SkillNameKey(std::string_view name) {
  auto t = TrimSpace(name);
  return IsValidSkillName(t) ? std::string(t) : "";
}

std::vector<std::string> Config::SkillCustomPaths() const {
  std::vector<std::string> out;
  for (const auto& p : skills.paths) {
    std::string x = ExpandVars(p);
    if (!TrimSpace(x).empty()) out.push_back(std::move(x));
  }
  return out;
}

std::vector<std::string> Config::DisabledSkillNames() const {
  std::vector<std::string> out;
  for (const auto& s : skills.disabled_skills) {
    std::string t(TrimSpace(s));
    if (!IsValidSkillName(t)) continue;
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

bool Config::IsSkillDisabled(std::string_view name) const {
  std::string key = SkillNameKey(name);
  if (key.empty()) return false;
  auto names = DisabledSkillNames();
  return std::find(names.begin(), names.end(), key) != names.end();
}

// ---- MCP servers and tiers ----

std::string ResolvedMCPTier(std::string_view tier) {
  std::string t = ToLower(TrimSpace(tier));
  return t == "eager" || t == "background" ? t : "lazy";
}

std::string PluginEntry::ResolvedTier() const { return ResolvedMCPTier(tier); }
std::string CodegraphConfig::ResolvedTier() const { return ResolvedMCPTier(tier); }

std::vector<PluginEntry> Config::AutoStartPlugins() const {
  std::vector<PluginEntry> out;
  for (const auto& p : plugins) {
    if (p.ShouldAutoStart()) out.push_back(p);
  }
  return out;
}

}  // namespace penlark::config
