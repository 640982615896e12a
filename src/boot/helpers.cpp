// The pieces of assembly that the editor server reuses: the provider with the session's proxy,
// tool-server specs, the start-up failure notice, the language-server table and the saving of
// always-allow rules.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "boot/boot.h"
#include "boot/internal.h"
#include "provider/anthropic/anthropic.h"
#include "provider/openai/openai.h"
#include "tool/builtin/read_scope.h"

namespace penlark::boot {

void RegisterProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    provider::openai::Register();
    provider::anthropic::Register();
  });
}

base::Result<std::shared_ptr<provider::Provider>> NewProviderWithProxy(const config::ProviderEntry& entry,
                                                                       const netclient::ProxySpec& proxy) {
  RegisterProviders();
  provider::Config cfg;
  cfg.Name = entry.Name;
  cfg.BaseURL = entry.BaseUrl;
  cfg.Model = entry.Model;
  cfg.APIKey = entry.ApiKeyEnv.empty() ? std::string() : base::env::Getenv(entry.ApiKeyEnv);
  cfg.Extra.emplace("api_key_env", entry.ApiKeyEnv);
  cfg.Extra.emplace("thinking", entry.Thinking);
  cfg.Extra.emplace("effort", entry.Effort);
  cfg.Extra.emplace("proxy_spec", proxy);
  if (entry.BodyIdleTimeout > 0) {
    // A year at most: beyond it the deadline would overflow the clock.
    const int64_t secs = std::min<int64_t>(entry.BodyIdleTimeout, int64_t{366} * 24 * 3600);
    cfg.Extra.emplace("body_idle_timeout", base::Duration(std::chrono::seconds(secs)));
  }
  return provider::New(entry.Kind, cfg);
}

std::vector<plugin::Spec> PluginSpecs(const std::vector<config::PluginEntry>& entries) {
  std::vector<plugin::Spec> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(plugin::SpecFromEntry(e));
  return out;
}

StartupNotice MCPStartupNotice(const std::vector<plugin::Failure>& failures) {
  if (failures.empty()) return {};
  constexpr size_t kNamed = 3;
  std::string names;
  for (size_t i = 0; i < failures.size() && i < kNamed; ++i) {
    if (i > 0) names += ", ";
    names += failures[i].Name;
  }
  std::string more;
  if (failures.size() > kNamed) more = base::Sprintf(" (+%d more)", failures.size() - kNamed);
  return {.Text = base::Sprintf("%d MCP server(s) failed to start: %s%s — run /mcp for details",
                                failures.size(), names, more),
          .Show = true};
}

lsp::SpecTable LSPSpecs(bool /*enabled*/, const std::map<std::string, config::LSPServer>& servers) {
  config::LSPConfig cfg;
  cfg.Servers = servers;
  return lsp::OverlaySpecs(lsp::DefaultSpecs(), cfg);
}

namespace {

// Whether a rule grants reading one path: "tool=" and an absolute path.
bool grantsPathRead(std::string_view rule) {
  const size_t eq = rule.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view subject = rule.substr(eq + 1);
  return subject.starts_with("/") && subject.find_first_of(" \t\n") == std::string_view::npos;
}

}  // namespace

std::string RememberPermissionConfigPath(std::string_view workspace_root, std::string_view rule,
                                         bool project_trusted) {
  if (!project_trusted && grantsPathRead(rule)) {
    if (std::string user = config::UserConfigPath(); !user.empty()) return user;
  }
  const std::string_view root = base::strings::TrimSpace(workspace_root);
  if (!root.empty()) return base::path::Join(std::string(root), "penlark.toml");
  std::string found = config::SourcePathForRoot(".");
  return found.empty() ? std::string("penlark.toml") : found;
}

void RememberPermissionRule(std::string_view workspace_root, const std::string& rule, bool project_trusted) {
  // Load, change and save are one step: two answers at once (parallel calls, several editor
  // sessions) would otherwise each save the file without the other's rule.
  static std::mutex mu;
  std::lock_guard lock(mu);
  const std::string target = RememberPermissionConfigPath(workspace_root, rule, project_trusted);
  // Only the rule is written: a project file holding the defaults would override the user's own
  // settings.
  base::Status added = base::Ok();
  auto st = config::EditFile(target, [&](config::Config& cfg) {
    added = cfg.AddPermissionRule("allow", rule);
    return added;
  });
  if (!added) {
    base::log::Warn("persist permission rule", {{"rule", rule}, {"err", added.error().Message()}});
  } else if (!st) {
    base::log::Warn("save config after permission rule", {{"err", st.error().Message()}});
  }
}

permission::Policy SessionPolicy(const config::Config& cfg, const std::string& root,
                                 const std::vector<std::string>& roots, const tool::Registry& reg) {
  permission::Policy p =
      permission::New(cfg.Permissions.Mode, cfg.Permissions.Allow, cfg.Permissions.Ask, cfg.Permissions.Deny);
  // The user's own file: its rules hold in every project, trusted or not.
  p.RulesFile = config::UserConfigPath();
  // An approved shell line runs in the sandbox when it is on and bubblewrap runs here; the question
  // about one that will run with none says so.
  p.ShellSandboxed = [enforce = cfg.BashMode() == "enforce"] { return enforce && sandbox::Available(); };
  // A reading line asked for want of the strict sandbox: the question says why, for this setting
  // and host.
  const sandbox::Spec mode{.Mode = cfg.BashMode()};
  p.NoStrictReason =
      sandbox::NoStrictReason(mode, mode.Enforce() && sandbox::Available(), sandbox::WhyUnavailable());
  if (auto home = base::fs::HomeDir()) p.Home = *home;
  if (root.empty()) return p;
  p.WorkDir = base::fs::AbsClean(root);
  std::vector<std::string> read_roots = {p.WorkDir};
  read_roots.insert(read_roots.end(), roots.begin(), roots.end());
  // The built-in readers come first: a shell line's reads are judged as read_file's, whether or
  // not the session offers read_file.
  RegisterBuiltinTools();
  std::vector<std::shared_ptr<tool::Tool>> tools = tool::Builtins();
  for (const auto& name : reg.Names()) tools.push_back(reg.Get(name));
  auto scope = std::make_shared<const tool::builtin::ReadScope>(
      tool::builtin::BindReadScope(p.WorkDir, read_roots, tools, sandbox::SecretPlaces(cfg.SecretPaths())));
  p.OutsideRead = [scope](std::string_view tool, std::string_view args) {
    return tool::builtin::OutsideRead(*scope, tool, args);
  };
  p.HoldsSecrets = [scope](std::string_view real) { return tool::builtin::HoldsSecrets(*scope, real); };
  p.SecretBelow = [scope](std::string_view real) { return tool::builtin::SecretBelow(*scope, real); };
  p.PrivateTmp = [on = cfg.BashMode() == "enforce",
                  spec = cfg.SandboxSpec(read_roots)](std::string_view real) {
    return on && sandbox::Available() && sandbox::ApprovedTmpHides(spec, real);
  };
  return p;
}

std::function<bool()> StrictShellCheck(const sandbox::Spec& spec, bool unattended,
                                       std::function<void(const std::string&)> tell) {
  auto told = std::make_shared<std::atomic<bool>>(false);
  return [spec, unattended, tell = std::move(tell), told] {
    const bool works = sandbox::StrictWorks(spec);
    if (!works && tell && !told->exchange(true)) {
      const bool available = spec.Enforce() && sandbox::Available();
      const std::string text =
          sandbox::NoStrictNotice(spec, available, sandbox::WhyUnavailable(), unattended);
      if (!text.empty()) tell(text);
    }
    return works;
  };
}

std::vector<std::string> SubagentModelKeys(std::string_view skill_name) {
  const std::string name(base::strings::TrimSpace(skill_name));
  std::string underscored = name;
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  std::string dashed = name;
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  std::vector<std::string> keys;
  for (auto& k : {name, underscored, dashed}) {
    if (k.empty() || std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
    keys.push_back(k);
  }
  return keys;
}

std::string SubagentModelRef(const config::AgentConfig& agent, std::string_view skill_name,
                             std::string_view skill_model) {
  for (const auto& key : SubagentModelKeys(skill_name)) {
    auto it = agent.SubagentModels.find(key);
    if (it == agent.SubagentModels.end()) continue;
    const std::string_view v = base::strings::TrimSpace(it->second);
    if (!v.empty()) return std::string(v);
  }
  const std::string_view own = base::strings::TrimSpace(skill_model);
  if (!own.empty()) return std::string(own);
  return std::string(base::strings::TrimSpace(agent.SubagentModel));
}

int64_t SubagentStepLimit(int64_t session_limit) {
  if (session_limit <= 0) return session_limit;
  return std::max<int64_t>(session_limit / 2, 5);
}

}  // namespace penlark::boot
