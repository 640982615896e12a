// The diagnostics report: a redacted summary of the local installation, meant to be shared when
// asking for help. Paths under the home directory are shown with "~", URLs only by host and port,
// keys never (only whether their variable is set).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "sandbox/probe.h"

namespace penlark::doctor {

struct ConfigReport {
  std::string SourcePath{};
  std::string UserPath{};
  std::string DefaultModel{};
};

struct ProviderReport {
  std::string Name{};
  std::string Kind{};
  std::string BaseURLHost{};
  std::string Model{};
  std::vector<std::string> Models{};
  std::string APIKeyEnv{};
  bool KeyPresent = false;
  bool IsDefault = false;
  int64_t ContextWindow = 0;
};

// A key variable that is set: its name and where its value came from ("environment", or the
// environment file that set it, home shown as "~"). Penlark uses it; no child process gets it.
struct KeyReport {
  std::string Name{};
  std::string From{};
};

struct PluginReport {
  std::string Name{};
  std::string Transport{};
  bool AutoStart = true;
  std::string Target{};
};

struct CodegraphReport {
  bool Enabled = false;
  bool AutoInstall = false;
  std::string Version{};
  std::string CacheDir{};
  bool Resolved = false;
  std::string Path{};
};

struct LSPReport {
  bool Enabled = false;
  int64_t Servers = 0;
};

struct SessionsReport {
  std::string Dir{};
  int64_t Count = 0;
  int64_t Bytes = 0;
  std::string Error{};
};

struct SandboxReport {
  std::string Bash{};
  bool Network = false;
  std::vector<std::string> WriteRoots{};
  bool Available = false;
  // Where it is not available: what is missing and what to do (sandbox::WhyUnavailable).
  sandbox::Absence Missing{};
  // The strict profile, in which a reading shell line runs without asking, starts here.
  bool Strict = false;
};

struct NetworkReport {
  std::string ProxyMode{};
  std::string Proxy{};
  bool NoProxy = false;
};

struct PermissionReport {
  std::string Mode{};
  int64_t AllowRules = 0;
  int64_t AskRules = 0;
  int64_t DenyRules = 0;
};

struct Report {
  std::string Version{};
  std::string OS{};
  std::string Arch{};
  std::string CWD{};
  ConfigReport Config{};
  std::vector<ProviderReport> Providers{};
  std::vector<KeyReport> Keys{};
  std::vector<PluginReport> Plugins{};
  CodegraphReport Codegraph{};
  LSPReport LSP{};
  SessionsReport Sessions{};
  SandboxReport Sandbox{};
  NetworkReport Network{};
  PermissionReport Permission{};
  std::vector<std::string> Warnings{};
};

// The pinned code-intelligence runtime version the report names.
inline constexpr std::string_view kCodegraphVersion = "v0.9.7";

// The report for this installation. Without a configuration, the one for "." is loaded; a load
// failure becomes a warning and the defaults are reported.
Report Collect(std::string_view version, const config::Config* cfg = nullptr);

// The sectioned text view (leaves out cache and launcher paths, model lists, key variable names,
// context windows and auto-start values; of the key variables that are set it tells how many came
// from each place, never their names or values).
std::string RenderText(const Report& r);

// The JSON object of the report, fields in the documented order, empty optional fields left out.
base::json::Value ToJSON(const Report& r);

// The operating system and processor names of this build ("linux", "darwin"; "amd64", "arm64").
std::string_view BuildOS();
std::string_view BuildArch();

// Saved sessions in dir: how many the session listing finds, and the bytes of every ".jsonl"
// file below dir (sub-directories too).
SessionsReport CollectSessions(const std::string& dir);

// path with the home directory shown as "~" (only the directory itself or a path below it).
std::string RedactHome(std::string_view path);
std::vector<std::string> RedactHomeAll(const std::vector<std::string>& paths);

// The host, or host ":" port, of an absolute URL; empty when it has no host part. Never the
// user information, path or query.
std::string HostOnly(std::string_view url);

// What a tool server entry reaches: its URL's host, else the last element of its command.
std::string PluginTarget(const config::PluginEntry& p);

}  // namespace penlark::doctor
