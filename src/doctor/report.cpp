/*
 * Gathers a diagnostic report of the running build, its configuration, the sandbox, the network,
 * permissions, providers, key variables, plugins and saved sessions, and renders it as JSON or as
 * text. Collect fills a Report from the configuration given or, when none is given, from one it
 * loads itself, passing every path through RedactHome. ToJSON writes fixed keys but leaves out
 * empty text and list fields through putText and putList. RenderText prints the same data for
 * sharing; it gives how many key variables are set and where from, and their names appear only in
 * the JSON.
 */
#include "doctor/report.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "agent/save.h"
#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "codegraph/codegraph.h"
#include "netclient/netclient.h"
#include "sandbox/sandbox.h"

namespace penlark::doctor {

namespace {

// A value that is empty or only whitespace is replaced by the fallback; any other value is
// returned untrimmed.
std::string orText(std::string_view value, std::string_view fallback) {
  return base::strings::TrimSpace(value).empty() ? std::string(fallback) : std::string(value);
}

const char* yesNo(bool b) { return b ? "true" : "false"; }

// An empty list gives an empty string; {"a", "b"} gives "a, b".
std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Adds key: value unless the value is empty (the report's omitted fields).
void putText(base::json::Value& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
// Same rule as putText: an empty list leaves the key out.
void putList(base::json::Value& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}

// The key variables that are set: those of the user's configuration and the defaults, and those
// of the configuration reported, each once, sorted.
std::vector<KeyReport> collectKeys(const config::Config& cfg) {
  // A set removes duplicates and sorts, so a variable named by several providers is reported once.
  std::set<std::string> names;
  for (auto& n : config::KeyVariables()) names.insert(std::move(n));
  for (const auto& e : cfg.Providers) names.insert(e.ApiKeyEnv);
  names.insert(cfg.Rag.ApiKeyEnv);
  std::vector<KeyReport> out;
  for (const auto& n : names) {
    // Skips blank names and variables that are unset or empty, so only keys that are actually set
    // are listed.
    if (base::strings::TrimSpace(n).empty() || base::env::Getenv(n).empty()) continue;
    const std::string file = config::EnvFileOf(n);
    // An empty file name is reported as "environment"; otherwise the file's path is given with the
    // home directory redacted.
    out.push_back({n, file.empty() ? std::string("environment") : RedactHome(file)});
  }
  return out;
}

}  // namespace

// Chosen at compile time from the compiler's predefined platform macros, so it reports the build
// target and not the machine the program runs on.
std::string_view BuildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Replaces a leading home directory with "~", but only at a path component boundary. With home
// /home/u, "/home/u" gives "~" and "/home/u/x" gives "~/x", while "/home/user2" is left unchanged
// because the byte after the prefix is not '/'. When the home directory is unknown or empty, the
// path is returned as is.
std::string RedactHome(std::string_view path) {
  if (path.empty()) return {};
  auto home = base::fs::HomeDir();
  if (!home || home->empty()) return std::string(path);
  const std::string& h = *home;
  if (path == h) return "~";
  if (path.size() > h.size() && path.starts_with(h) && path[h.size()] == '/') {
    return "~" + std::string(path.substr(h.size()));
  }
  return std::string(path);
}

std::vector<std::string> RedactHomeAll(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(RedactHome(p));
  return out;
}

// Keeps only the host, plus the port through HostPort when one is given, and drops the scheme, the
// path and the rest of the URL; an unparsable URL or one with no host gives an empty string.
std::string HostOnly(std::string_view url) {
  auto u = netclient::ParseURL(url);
  if (!u || u->Host.empty()) return {};
  return u->Port.empty() ? u->Host : u->HostPort();
}

// A URL plugin reports only its host and a command plugin only the command's file name without its
// directories; with neither, the result is empty and the text view shows "(redacted)".
std::string PluginTarget(const config::PluginEntry& p) {
  if (!p.Url.empty()) return HostOnly(p.Url);
  if (!p.Command.empty()) return std::filesystem::path(p.Command).filename().string();
  return {};
}

// The count comes from agent::ListSessions; the bytes come from a separate recursive walk that
// adds up the sizes of regular ".jsonl" files. An empty dir gives an empty report with no error.
SessionsReport CollectSessions(const std::string& dir) {
  SessionsReport r;
  if (dir.empty()) return r;
  r.Dir = dir;
  if (auto list = agent::ListSessions(dir)) {
    r.Count = static_cast<int64_t>(list->size());
  } else {
    // A listing error is recorded but the walk still runs, and a later walk error replaces this
    // message.
    r.Error = list.error().Message();
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    // A missing directory adds no error of its own; the report keeps a count and bytes of 0.
    if (ec != std::errc::no_such_file_or_directory) r.Error = ec.message();
    return r;
  }
  // increment(ec) reports errors instead of throwing, and the loop stops at the first one.
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    // symlink_status does not follow links, so symbolic links are skipped and never counted, even
    // when they point to a .jsonl file.
    if (sec || !fs::is_regular_file(st)) continue;
    if (!it->path().filename().string().ends_with(".jsonl")) continue;
    auto size = it->file_size(sec);
    // A file whose size cannot be read is skipped without an error.
    if (!sec) r.Bytes += static_cast<int64_t>(size);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) r.Error = ec.message();
  return r;
}

Report Collect(std::string_view version, const config::Config* given) {
  Report r;
  r.Version = std::string(version);
  r.OS = std::string(BuildOS());
  r.Arch = std::string(BuildArch());

  config::Config loaded;
  const config::Config* cfg = given;
  // cfg points either at the caller's configuration or at the local `loaded`, which stays valid
  // until Collect returns.
  if (cfg == nullptr) {
    // Without the caller's word on the project's trust, the project counts as untrusted.
    if (auto c = config::LoadTrusted(".", false)) {
      loaded = std::move(c->Tree);
    } else {
      // A load failure becomes a warning and the defaults are reported, so Collect still returns a
      // full report.
      r.Warnings.push_back(c.error().Message());
      loaded = config::Default();
    }
    cfg = &loaded;
  }
  for (const auto& w : config::UserFileWarnings()) r.Warnings.push_back(RedactHome(w.Path) + " " + w.What);

  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // If the working directory cannot be read, CWD stays empty and is left out of both views.
  if (!ec) r.CWD = RedactHome(cwd.string());

  r.Config.SourcePath = RedactHome(config::SourcePathForRoot("."));
  r.Config.UserPath = RedactHome(config::UserConfigPath());
  r.Config.DefaultModel = cfg->DefaultModel;

  r.Codegraph.Enabled = cfg->Codegraph.Enabled;
  r.Codegraph.AutoInstall = cfg->Codegraph.AutoInstall;
  r.Codegraph.Version = std::string(kCodegraphVersion);
  r.Codegraph.CacheDir = RedactHome(codegraph::CacheDir());
  // Resolved and Path are set only when a launcher is found; otherwise they keep false and an
  // empty path.
  if (auto launcher = codegraph::Resolve(cfg->Codegraph.Path)) {
    r.Codegraph.Resolved = true;
    r.Codegraph.Path = RedactHome(*launcher);
  }

  r.LSP.Enabled = cfg->Lsp.Enabled;
  r.LSP.Servers = static_cast<int64_t>(cfg->Lsp.Servers.size());

  r.Sessions = CollectSessions(config::SessionDir());
  // The directory is redacted only after CollectSessions has walked it, since the walk needs the
  // real path.
  r.Sessions.Dir = RedactHome(r.Sessions.Dir);

  r.Sandbox.Bash = cfg->BashMode();
  r.Sandbox.Network = cfg->Sandbox.Network;
  r.Sandbox.WriteRoots = RedactHomeAll(cfg->WriteRootsForRoot("."));
  r.Sandbox.Available = sandbox::Available();
  // Missing is filled only when the sandbox is unavailable; RenderText reads it in that case.
  if (!r.Sandbox.Available) r.Sandbox.Missing = sandbox::WhyUnavailable();
  r.Sandbox.Strict = sandbox::StrictWorks(sandbox::Spec{
      .Mode = r.Sandbox.Bash == "enforce" ? "enforce" : "off", .WriteRoots = cfg->WriteRootsForRoot(".")});

  r.Network.ProxyMode = netclient::NormalizeMode(cfg->Network.ProxyMode);
  r.Network.Proxy = netclient::Summary(cfg->NetworkProxySpec());
  // Only whether a no-proxy list is set is reported, not its value.
  r.Network.NoProxy = !base::strings::TrimSpace(cfg->Network.NoProxy).empty();

  r.Permission.Mode = cfg->Permissions.Mode;
  r.Permission.AllowRules = static_cast<int64_t>(cfg->Permissions.Allow.size());
  r.Permission.AskRules = static_cast<int64_t>(cfg->Permissions.Ask.size());
  r.Permission.DenyRules = static_cast<int64_t>(cfg->Permissions.Deny.size());

  for (const auto& e : cfg->Providers) {
    ProviderReport p;
    p.Name = e.Name;
    p.Kind = e.Kind;
    p.BaseURLHost = HostOnly(e.BaseUrl);
    p.Model = e.Model;
    p.Models = e.ModelList();
    p.APIKeyEnv = e.ApiKeyEnv;
    // Records only whether the provider's key is non-empty; the key itself is not copied into the
    // report.
    p.KeyPresent = !e.APIKey().empty();
    p.IsDefault = e.Name == cfg->DefaultModel;
    p.ContextWindow = e.ContextWindow;
    r.Providers.push_back(std::move(p));
  }
  r.Keys = collectKeys(*cfg);
  for (const auto& e : cfg->Plugins) {
    PluginReport p;
    p.Name = e.Name;
    // An empty plugin type is reported as "stdio".
    p.Transport = e.Type.empty() ? "stdio" : e.Type;
    p.AutoStart = e.ShouldAutoStart();
    p.Target = PluginTarget(e);
    r.Plugins.push_back(std::move(p));
  }
  return r;
}

base::json::Value ToJSON(const Report& r) {
  using base::json::Value;
  Value o = Value::object();
  o["version"] = r.Version;
  o["os"] = r.OS;
  o["arch"] = r.Arch;
  putText(o, "cwd", r.CWD);

  Value c = Value::object();
  putText(c, "source_path", r.Config.SourcePath);
  putText(c, "user_path", r.Config.UserPath);
  c["default_model"] = r.Config.DefaultModel;
  o["config"] = std::move(c);

  // Unlike keys, plugins and warnings, which are left out when empty, "providers" is always
  // written and is null when there are none.
  if (r.Providers.empty()) {
    o["providers"] = nullptr;
  } else {
    Value list = Value::array();
    for (const auto& p : r.Providers) {
      Value e = Value::object();
      e["name"] = p.Name;
      e["kind"] = p.Kind;
      putText(e, "base_url_host", p.BaseURLHost);
      putText(e, "model", p.Model);
      putList(e, "models", p.Models);
      putText(e, "api_key_env", p.APIKeyEnv);
      e["key_present"] = p.KeyPresent;
      e["is_default"] = p.IsDefault;
      // A context window of 0 is left out.
      if (p.ContextWindow != 0) e["context_window"] = p.ContextWindow;
      list.push_back(std::move(e));
    }
    o["providers"] = std::move(list);
  }

  if (!r.Keys.empty()) {
    Value list = Value::array();
    for (const auto& k : r.Keys) list.push_back(Value{{"name", k.Name}, {"from", k.From}});
    o["keys"] = std::move(list);
  }

  if (!r.Plugins.empty()) {
    Value list = Value::array();
    for (const auto& p : r.Plugins) {
      Value e = Value::object();
      e["name"] = p.Name;
      e["transport"] = p.Transport;
      e["auto_start"] = p.AutoStart;
      putText(e, "target", p.Target);
      list.push_back(std::move(e));
    }
    o["plugins"] = std::move(list);
  }

  Value cg = Value::object();
  cg["enabled"] = r.Codegraph.Enabled;
  cg["auto_install"] = r.Codegraph.AutoInstall;
  cg["version"] = r.Codegraph.Version;
  putText(cg, "cache_dir", r.Codegraph.CacheDir);
  cg["resolved"] = r.Codegraph.Resolved;
  putText(cg, "path", r.Codegraph.Path);
  o["codegraph"] = std::move(cg);

  o["lsp"] = Value{{"enabled", r.LSP.Enabled}, {"servers", r.LSP.Servers}};

  Value s = Value::object();
  putText(s, "dir", r.Sessions.Dir);
  s["count"] = r.Sessions.Count;
  s["bytes"] = r.Sessions.Bytes;
  putText(s, "error", r.Sessions.Error);
  o["sessions"] = std::move(s);

  Value sb = Value::object();
  sb["bash"] = r.Sandbox.Bash;
  sb["network"] = r.Sandbox.Network;
  putList(sb, "write_roots", r.Sandbox.WriteRoots);
  sb["available"] = r.Sandbox.Available;
  sb["strict"] = r.Sandbox.Strict;
  o["sandbox"] = std::move(sb);

  o["network"] =
      Value{{"proxy_mode", r.Network.ProxyMode}, {"proxy", r.Network.Proxy}, {"no_proxy", r.Network.NoProxy}};
  o["permission"] = Value{{"mode", r.Permission.Mode},
                          {"allow_rules", r.Permission.AllowRules},
                          {"ask_rules", r.Permission.AskRules},
                          {"deny_rules", r.Permission.DenyRules}};
  putList(o, "warnings", r.Warnings);
  return o;
}

std::string RenderText(const Report& r) {
  using base::Sprintf;
  std::string b;
  b += Sprintf("penlark %s doctor\n", r.Version);
  b += Sprintf("  system       %s/%s\n", r.OS, r.Arch);
  if (!r.CWD.empty()) b += Sprintf("  cwd          %s\n", r.CWD);
  b += Sprintf("  config       %s\n", orText(r.Config.SourcePath, "not found - using defaults"));
  b += Sprintf("  user config  %s\n", orText(r.Config.UserPath, "unavailable"));
  b += Sprintf("  model        %s\n", orText(r.Config.DefaultModel, "(none)"));
  for (const auto& w : r.Warnings) b += Sprintf("  warning: %s\n", w);

  b += "\nproviders\n";
  for (const auto& p : r.Providers) {
    // Fixed-width columns line up the providers; the host falls back to "(no host)" and " default"
    // marks the default model.
    b += Sprintf("  %-16s %-8s %-24s key:%s%s\n", p.Name, p.Kind, orText(p.BaseURLHost, "(no host)"),
                 p.KeyPresent ? "present" : "missing", p.IsDefault ? " default" : "");
  }

  // How many key variables are set and where from, never which: the text is meant to be shared,
  // and the names are in the JSON view.
  b += "\nkeys\n";
  if (r.Keys.empty()) b += "  none set\n";
  std::vector<std::pair<std::string, int>> sources;
  for (const auto& k : r.Keys) {
    // Groups the keys by source in order of first appearance; Keys is sorted by name, so the
    // sources follow their first key's name. With A from the environment, B from a file and C from
    // the environment, this prints "2 set from environment" and then "1 set from" the file.
    auto it = std::find_if(sources.begin(), sources.end(), [&](const auto& s) { return s.first == k.From; });
    if (it == sources.end()) {
      sources.emplace_back(k.From, 1);
    } else {
      ++it->second;
    }
  }
  for (const auto& [from, count] : sources) b += Sprintf("  %d set from %s\n", count, from);
  b +=
      "  child processes get none of them, nor any variable with a word KEY, TOKEN, SECRET, PASSWORD, PASSWD,\n"
      "  PASS, PAT, JWT, DSN, CREDENTIAL(S) or AUTH in its name or a URL with a password in its value; a line\n"
      "  that runs unasked gets only the basics (PATH, HOME, locale, terminal, git settings); your own ! lines\n"
      "  and the hooks of ~/.penlark/settings.json get everything\n";

  b += "\nplugins\n";
  if (r.Plugins.empty()) b += "  none configured\n";
  for (const auto& p : r.Plugins) {
    b += Sprintf("  %-16s %-8s %s\n", p.Name, p.Transport, orText(p.Target, "(redacted)"));
  }

  b += "\ncodegraph\n";
  b += Sprintf("  enabled      %s\n", yesNo(r.Codegraph.Enabled));
  b += Sprintf("  auto_install %s\n", yesNo(r.Codegraph.AutoInstall));
  b += Sprintf("  version      %s\n", r.Codegraph.Version);
  b += Sprintf("  resolved     %s\n", r.Codegraph.Resolved ? "resolved" : "missing");

  b += "\nlsp\n";
  b += Sprintf("  enabled      %s\n", yesNo(r.LSP.Enabled));
  b += Sprintf("  servers      %d configured overrides\n", r.LSP.Servers);

  b += "\nsessions\n";
  b += Sprintf("  dir          %s\n", orText(r.Sessions.Dir, "unavailable"));
  b += Sprintf("  saved        %d\n", r.Sessions.Count);
  b += Sprintf("  bytes        %d\n", r.Sessions.Bytes);
  if (!r.Sessions.Error.empty()) b += Sprintf("  warning      %s\n", r.Sessions.Error);

  b += "\nsandbox\n";
  b += Sprintf("  bash         %s", r.Sandbox.Bash);
  // Built from the bash mode by the same rule as in Collect, so the note and the strict reason
  // match the probe that was run.
  const sandbox::Spec mode{.Mode = r.Sandbox.Bash == "enforce" ? "enforce" : "off"};
  // The inactive note is added only when enforcement is asked for and the sandbox cannot run.
  if (mode.Enforce() && !r.Sandbox.Available) {
    b += Sprintf(" (inactive: %s — a shell line you allow runs unconfined; to sandbox it, %s)",
                 r.Sandbox.Missing.What, r.Sandbox.Missing.Fix);
  }
  b += "\n";
  b += Sprintf("  network      %s\n", yesNo(r.Sandbox.Network));
  b += Sprintf("  write_roots  %s\n", joinComma(r.Sandbox.WriteRoots));
  // When the strict sandbox does not start, NoStrictReason gives the cause from the mode, the
  // availability and what is missing.
  b += Sprintf("  strict       %s\n",
               r.Sandbox.Strict ? std::string("works: a shell line that only reads runs in it without asking")
                                : "does not start: " +
                                      sandbox::NoStrictReason(mode, r.Sandbox.Available, r.Sandbox.Missing));

  b += "\nnetwork\n";
  b += Sprintf("  proxy_mode   %s\n", r.Network.ProxyMode);
  b += Sprintf("  proxy        %s\n", r.Network.Proxy);
  b += Sprintf("  no_proxy     %s\n", yesNo(r.Network.NoProxy));

  b += "\npermissions\n";
  // An empty permission mode is shown as "ask".
  b += Sprintf("  mode         %s\n", orText(r.Permission.Mode, "ask"));
  b += Sprintf("  rules        allow:%d ask:%d deny:%d\n", r.Permission.AllowRules, r.Permission.AskRules,
               r.Permission.DenyRules);
  return b;
}

}  // namespace penlark::doctor
