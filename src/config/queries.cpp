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

// The accepted theme_style names. Anything else normalizes to an empty string.
const std::vector<std::string_view> kPalettes = {"graphite",  "ember",     "aurora", "midnight",
                                                 "sandstone", "porcelain", "linen",  "glacier"};

std::string palette(std::string_view v) {
  std::string s = ToLower(TrimSpace(v));
  // The comparison ignores case and surrounding blanks, so " Ember " gives "ember".
  return std::find(kPalettes.begin(), kPalettes.end(), s) != kPalettes.end() ? s : "";
}

// Provider names joined with ", ", used to list the configured providers in Validate's error.
std::string joinNames(const std::vector<ProviderEntry>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += entries[i].Name;
  }
  return out;
}

}  // namespace

// ---- provider entries ----

std::vector<std::string> ProviderEntry::ModelList() const {
  // A non-empty Models list takes precedence, and Model is then ignored entirely.
  if (!Models.empty()) return Models;
  if (!Model.empty()) return {Model};
  return {};
}

bool ProviderEntry::HasModel(std::string_view m) const {
  if (!Models.empty()) return std::find(Models.begin(), Models.end(), m) != Models.end();
  // Matches Model only when Models is empty, the same precedence as ModelList.
  return !Model.empty() && Model == m;
}

std::string ProviderEntry::DefaultModel() const {
  // An explicit Default wins even when it is not in the model list.
  if (!Default.empty()) return Default;
  auto list = ModelList();
  return list.empty() ? "" : list.front();
}

std::string ProviderEntry::APIKey() const {
  // The key is read from the environment on every call, so a key set after loading is still seen.
  if (ApiKeyEnv.empty()) return "";
  return base::env::Getenv(ApiKeyEnv);
}

// Tries three readings in turn. First "provider/model", when that provider lists the model. Then
// the whole ref as a provider name, taking its default model. Then the first provider that lists
// ref as a model. For example, "p/m" where p lacks m falls through to the later steps, so a model
// literally named "p/m" can still match.
std::optional<ProviderEntry> Config::ResolveModel(std::string_view ref) const {
  if (ref.empty()) return std::nullopt;
  if (size_t slash = ref.find('/'); slash != std::string_view::npos) {
    std::string_view name = ref.substr(0, slash);
    std::string_view model = ref.substr(slash + 1);
    if (const ProviderEntry* e = Provider(name); e != nullptr && e->HasModel(model)) {
      ProviderEntry out = *e;
      // The Model field is set on a copy; the configuration itself never changes.
      out.Model = model;
      return out;
    }
  }
  if (const ProviderEntry* e = Provider(ref); e != nullptr) {
    ProviderEntry out = *e;
    out.Model = e->DefaultModel();
    return out;
  }
  for (const auto& e : Providers) {
    if (e.HasModel(ref)) {
      ProviderEntry out = e;
      out.Model = ref;
      return out;
    }
  }
  return std::nullopt;
}

ProviderEntry* Config::Provider(std::string_view name) {
  auto it = std::find_if(Providers.begin(), Providers.end(),
                         [&](const ProviderEntry& e) { return e.Name == name; });
  return it == Providers.end() ? nullptr : &*it;
}

const ProviderEntry* Config::Provider(std::string_view name) const {
  // The const overload reuses the mutable lookup; the lookup itself does not modify anything.
  return const_cast<Config*>(this)->Provider(name);
}

base::Status Config::Validate(std::string_view ref) const {
  // The checks run in a fixed order: unknown model, missing kind, missing base_url, then an empty
  // API key. Only the first failure is reported, quoting the ref as given.
  auto e = ResolveModel(ref);
  if (!e) return base::Fail(base::Sprintf("unknown model %q (configured: %s)", ref, joinNames(Providers)));
  if (e->Kind.empty()) return base::Fail(base::Sprintf("provider %q: kind is required", ref));
  if (e->BaseUrl.empty()) return base::Fail(base::Sprintf("provider %q: base_url is required", ref));
  if (e->APIKey().empty()) return base::Fail(base::Sprintf("provider %q: missing env %s", ref, e->ApiKeyEnv));
  return base::Ok();
}

base::Result<std::string> Config::ResolveSystemPrompt() const {
  // A prompt file takes precedence over the inline prompt, and its text is trimmed. A read failure
  // is returned rather than falling back to the prompt.
  if (!Agent.SystemPromptFile.empty()) {
    auto text = base::fs::ReadRegularFile(Agent.SystemPromptFile, base::fs::kConfigFileCap);
    if (!text) return base::Fail(base::Errorf("system_prompt_file: %w", text.error()));
    return std::string(TrimSpace(*text));
  }
  // A blank inline prompt means the built-in one. A non-blank prompt is returned untrimmed.
  if (TrimSpace(Agent.SystemPrompt).empty()) return std::string(kBuiltinSystemPrompt);
  return Agent.SystemPrompt;
}

// ---- normalised settings ----

std::string Config::UITheme() const {
  // Unknown or empty values give "auto" here; the desktop theme below defaults to "dark" instead.
  std::string t = ToLower(TrimSpace(Ui.Theme));
  return t == "dark" || t == "light" ? t : "auto";
}

std::string Config::UIThemeStyle() const { return palette(Ui.ThemeStyle); }

std::string Config::DesktopTheme() const {
  std::string t = ToLower(TrimSpace(Desktop.Theme));
  return t == "auto" || t == "dark" || t == "light" ? t : "dark";
}

std::string Config::DesktopThemeStyle() const { return palette(Desktop.ThemeStyle); }

std::string Config::DesktopLanguage() const {
  std::string l = ToLower(TrimSpace(Desktop.Language));
  return l == "en" || l == "zh" ? l : "";
}

std::string Config::DesktopCloseBehavior() const {
  // A blank desktop value falls back to the ui value. "exit" and "quit" map to "quit", and every
  // other value, empty included, maps to "background".
  std::string_view v = TrimSpace(Desktop.CloseBehavior).empty() ? Ui.CloseBehavior : Desktop.CloseBehavior;
  std::string b = ToLower(TrimSpace(v));
  return b == "exit" || b == "quit" ? "quit" : "background";
}

std::string Config::NetworkProxyMode() const { return netclient::NormalizeMode(Network.ProxyMode); }

netclient::ProxySpec Config::NetworkProxySpec() const {
  netclient::ProxySpec s;
  s.Mode = Network.ProxyMode;
  const auto& pv = Provenance;
  // Each string field is expanded using the provenance recorded for it.
  s.URL = ExpandVarsFrom(pv.NetworkProxyUrl, Network.ProxyUrl);
  s.NoProxy = ExpandVarsFrom(pv.NetworkNoProxy, Network.NoProxy);
  s.Type = Network.Proxy.Type;
  s.Server = ExpandVarsFrom(pv.NetworkProxyServer, Network.Proxy.Server);
  s.Port = Network.Proxy.Port;
  s.Username = ExpandVarsFrom(pv.NetworkProxyUsername, Network.Proxy.Username);
  s.Password = ExpandVarsFrom(pv.NetworkProxyPassword, Network.Proxy.Password);
  // Hosts of providers marked NoProxy become direct hosts, each added once. A base URL that fails
  // to parse or has no host adds nothing.
  for (const auto& e : Providers) {
    if (!e.NoProxy) continue;
    auto u = netclient::ParseURL(TrimSpace(e.BaseUrl));
    if (!u || u->Host.empty()) continue;
    if (std::find(s.DirectHosts.begin(), s.DirectHosts.end(), u->Host) == s.DirectHosts.end()) {
      s.DirectHosts.push_back(u->Host);
    }
  }
  return s;
}

// Only the exact value "off" disables enforcement; "Off" or " off " still give "enforce".
std::string Config::BashMode() const { return Sandbox.Bash == "off" ? "off" : "enforce"; }

// Reads leading digits, then an optional unit that may follow a space and is case-insensitive. For
// example, "2GiB" gives 2,147,483,648, "2 gb" gives 2,000,000,000, "1.5G" fails as an unknown unit
// ".5g", and "-1" fails with no digits.
base::Result<uint64_t> ParseByteSize(std::string_view text) {
  const std::string_view t = internal::TrimSpace(text);
  size_t i = 0;
  uint64_t n = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    // This rejects n*10+d before it can pass UINT64_MAX, since n*10+d fits exactly when n ≤
    // (UINT64_MAX−d)/10.
    if (n > (UINT64_MAX - static_cast<uint64_t>(t[i] - '0')) / 10) return base::Fail(base::Sprintf("size %q is too large", t));
    n = n * 10 + static_cast<uint64_t>(t[i] - '0');
  }
  if (i == 0) return base::Fail(base::Sprintf("size %q: expected a number of bytes, or one like \"2GiB\"", t));
  const std::string unit = internal::ToLower(internal::TrimSpace(t.substr(i)));
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"", 1},           {"b", 1},
      {"k", 1ull << 10}, {"kib", 1ull << 10}, {"kb", 1000ull},
      {"m", 1ull << 20}, {"mib", 1ull << 20}, {"mb", 1000ull * 1000},
      {"g", 1ull << 30}, {"gib", 1ull << 30}, {"gb", 1000ull * 1000 * 1000},
      {"t", 1ull << 40}, {"tib", 1ull << 40}, {"tb", 1000ull * 1000 * 1000 * 1000}};
  for (const auto& [name, scale] : kUnits) {
    if (unit != name) continue;
    // The product is checked in the same way, so "17179869184TiB" is refused rather than wrapped
    // around.
    if (n > UINT64_MAX / scale) return base::Fail(base::Sprintf("size %q is too large", t));
    return n * scale;
  }
  return base::Fail(base::Sprintf("size %q: unknown unit (use KiB, MiB, GiB or TiB)", t));
}

sandbox::Caps Config::SandboxCaps() const {
  const SandboxConfig defaults;
  // An invalid configured size falls back to the default's value. The default strings are assumed
  // to be valid sizes.
  auto bytes = [](const std::string& value, const std::string& fallback) {
    auto parsed = ParseByteSize(value);
    return parsed ? *parsed : *ParseByteSize(fallback);
  };
  return {.MemoryBytes = bytes(Sandbox.Memory, defaults.Memory),
          .Processes = static_cast<uint64_t>(Sandbox.Processes < 0 ? defaults.Processes : Sandbox.Processes),
          .TmpBytes = bytes(Sandbox.TmpSize, defaults.TmpSize),
          .FileBytes = bytes(Sandbox.FileSize, defaults.FileSize)};
}

sandbox::Spec Config::SandboxSpec(std::vector<std::string> roots) const {
  return {.Mode = BashMode(),
          .WriteRoots = std::move(roots),
          .Network = Sandbox.Network,
          .Strict = false,
          .ReadRoots = {},
          .Limits = SandboxCaps(),
          .Tmp = {},
          .SecretPaths = SecretPaths()};
}

std::vector<std::string> Config::WriteRootsForRoot(std::string_view root) const {
  // The first root is the configured workspace root. Without one it is the current directory for
  // an empty or "." root, or "." if that cannot be read, and otherwise the root as passed.
  // Allow-write entries follow, with empty expansions dropped.
  std::vector<std::string> out;
  if (!Sandbox.WorkspaceRoot.empty()) {
    out.push_back(ExpandVarsFrom(Provenance.SandboxWorkspaceRoot, Sandbox.WorkspaceRoot));
  } else if (root.empty() || root == ".") {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    out.push_back(ec ? "." : cwd.string());
  } else {
    out.emplace_back(root);
  }
  for (const auto& w : Sandbox.AllowWrite) {
    std::string x = ExpandVarsFrom(Provenance.SandboxAllowWrite, w);
    if (!x.empty()) out.push_back(std::move(x));
  }
  return out;
}

std::vector<std::string> Config::SecretPaths() const {
  std::vector<std::string> out;
  // Entries that expand to empty strings are dropped.
  for (const auto& p : Sandbox.SecretPaths) {
    std::string x = ExpandVarsFrom(Provenance.SandboxSecretPaths, p);
    if (!x.empty()) out.push_back(std::move(x));
  }
  return out;
}

// ---- skills ----

bool IsValidSkillName(std::string_view name) {
  // A valid name is 1 to 64 ASCII characters and starts with a letter or digit; after that, ".",
  // "_" and "-" are also allowed. So "a.b-c" passes, while ".hidden" and "a/b" fail.
  if (name.empty() || name.size() > 64) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::string SkillNameKey(std::string_view name) {
  // Blanks around the name are trimmed before the check. An invalid name gives an empty key.
  auto t = TrimSpace(name);
  return IsValidSkillName(t) ? std::string(t) : "";
}

std::vector<std::string> Config::SkillCustomPaths() const {
  std::vector<std::string> out;
  for (const auto& p : Skills.Paths) {
    std::string x = ExpandVarsFrom(Provenance.SkillsPaths, p);
    if (!TrimSpace(x).empty()) out.push_back(std::move(x));
  }
  return out;
}

std::vector<std::string> Config::DisabledSkillNames() const {
  std::vector<std::string> out;
  // Invalid names are skipped and repeats removed, keeping the first occurrence's order.
  for (const auto& s : Skills.DisabledSkills) {
    std::string t(TrimSpace(s));
    if (!IsValidSkillName(t)) continue;
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

bool Config::IsSkillDisabled(std::string_view name) const {
  // The match is case-sensitive after trimming, and a name that is not valid is never disabled.
  std::string key = SkillNameKey(name);
  if (key.empty()) return false;
  auto names = DisabledSkillNames();
  return std::find(names.begin(), names.end(), key) != names.end();
}

// ---- MCP servers and tiers ----

std::string ResolvedMCPTier(std::string_view tier) {
  // Unknown or empty tiers resolve to "lazy".
  std::string t = ToLower(TrimSpace(tier));
  return t == "eager" || t == "background" ? t : "lazy";
}

std::string PluginEntry::ResolvedTier() const { return ResolvedMCPTier(Tier); }
std::string CodegraphConfig::ResolvedTier() const { return ResolvedMCPTier(Tier); }

std::vector<PluginEntry> Config::AutoStartPlugins() const {
  std::vector<PluginEntry> out;
  for (const auto& p : Plugins) {
    // Copies every plugin whose ShouldAutoStart holds, in configuration order.
    if (p.ShouldAutoStart()) out.push_back(p);
  }
  return out;
}

}  // namespace penlark::config
