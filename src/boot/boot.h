// Runtime assembly: one ready session (provider, system prompt, tools, gate, hooks, runner and
// the Controller) built from the configuration, with the project's trust applied; and the pieces
// the editor server reuses for its reduced sessions.
//
// Every front end loads its configuration through config::LoadTrusted, so an untrusted project
// never chooses a program penlark runs, an address its keys go to, or a wider sandbox or
// permission than the user's own settings give; Build takes that load's trust decision for the
// hooks as well.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "control/control.h"
#include "event/event.h"
#include "lsp/manager.h"
#include "netclient/netclient.h"
#include "permission/permission.h"
#include "plugin/plugin.h"
#include "provider/provider.h"
#include "sandbox/sandbox.h"
#include "tool/tool.h"

namespace penlark::boot {

// The model a session was asked for is not configured; the error that names it wraps this.
extern const base::Error ErrUnknownModel;

// The info notice for the ignored names; empty when there are none.
std::string UntrustedNotice(const std::vector<std::string>& ignored);

// What a saved effort setting gives once the configuration is loaded again.
struct EffortCheck {
  bool Applied = false;          // the resolved entry carries the saved effort
  std::string Effective{};       // the effort the resolved entry carries
  std::string OverridingFile{};  // the project file whose provider list replaced it; empty when applied
};

// Writes a provider's effort into the configuration file at path (the user's config.toml), changing
// only that entry: the entry is added when the file's list lacks it, and an Anthropic-style entry
// that has no thinking setting gets "adaptive" with any effort but auto.
base::Status SaveEffort(const std::string& path, const config::ProviderEntry& entry,
                        const std::string& effort);

// Reloads the configuration for root through config::LoadTrusted under the session's trust
// decision, resolves provider_name and compares the entry's effort with the one just saved. A
// project file that defines its own [[providers]] replaces the user's list, so an effort saved in
// the user file may never reach the session.
base::Result<EffortCheck> CheckEffort(std::string_view root, bool project_trusted,
                                      std::string_view provider_name, std::string_view effort);

// What a front end hands Build.
struct Options {
  // A provider name, or provider and model joined by "/"; empty: default_model.
  std::string Model{};
  // Step limit of the agent and of the task tool; 0 or less: max_steps of [agent].
  int64_t MaxSteps = 0;
  // Set: the configuration must validate for the model (a missing key fails the assembly).
  // Clear: a missing key only raises a notice.
  bool RequireKey = false;
  // Receives every event of the session, serialised; null: events are dropped.
  std::shared_ptr<event::Sink> Sink{};
  // Replaces the resolved entry's effort.
  std::optional<std::string> EffortOverride{};
  // Receives the notices of work that goes on beside the session, the code-intelligence install
  // (its end may come in the middle of a turn); null: Sink.
  std::shared_ptr<event::Sink> Aside{};
  // Where warning lines go (null: standard error); also the tool servers' standard error and the
  // skill store's warnings. It must outlive the session.
  std::ostream* Stderr = nullptr;
  // The project root; empty: the working directory. Its raw value decides where always-allow
  // rules are saved.
  std::string WorkspaceRoot{};
  // Set: receives the configuration as Build loaded it, with the project's trust applied, and the
  // trust decision the session was built under, so that the front end reads the same tree and
  // decision without loading them again.
  std::shared_ptr<config::Trusted> Loaded{};
  // The trust decision of the session this build takes over (a switch of model or effort): the
  // trust file is not read again, so one session keeps one decision from its start to its end.
  // Unset: the trust file decides now.
  std::optional<bool> ProjectTrusted{};
  // Set: no one answers questions (penlark run), so a call the rules ask about runs; what the
  // session tells of its sandbox says so.
  bool Unattended = false;
};

// Assembles one session. ctx is the lifetime of the session's tool servers (the background
// context, or one of the front end's). Nothing it started outlives a failure.
base::Result<std::shared_ptr<control::Controller>> Build(const base::Context& ctx, Options opts);

// Puts the model clients into the provider registry; later calls do nothing.
void RegisterProviders();

// Fills the catalogue of built-in tools; later calls do nothing. Build calls both; a program
// that needs them earlier calls these rather than the modules' own Register.
void RegisterBuiltinTools();

// A provider for a resolved entry: its key read from api_key_env now, the proxy spec handed to
// the client.
base::Result<std::shared_ptr<provider::Provider>> NewProviderWithProxy(const config::ProviderEntry& entry,
                                                                       const netclient::ProxySpec& proxy);

// One server spec per entry, same order, values expanded; no directory, stderr or read-only
// names.
std::vector<plugin::Spec> PluginSpecs(const std::vector<config::PluginEntry>& entries);

// The main agent's options from the [agent] settings and the model entry: step limit, temperature,
// prices, gate, context window, compaction ratios and the folder compaction archives to.
agent::Options AgentOptions(const config::AgentConfig& agent_cfg, const config::ProviderEntry& entry,
                            int64_t max_steps, std::shared_ptr<const provider::Pricing> price,
                            std::shared_ptr<agent::Gate> gate, std::string archive_dir);

// Starts the servers at once, in parallel (8 at a time, 5 s each); a failed start is recorded in
// the result, never an error of the whole.
base::Result<plugin::StartResult> StartServers(const base::Context& ctx,
                                               const std::vector<plugin::Spec>& specs);

// The warn notice for failed tool-server starts (at most three names); Show is false when none
// failed.
struct StartupNotice {
  std::string Text{};
  bool Show = false;
};
StartupNotice MCPStartupNotice(const std::vector<plugin::Failure>& failures);

// The language-server table: the built-in rows with the configured servers laid over them.
lsp::SpecTable LSPSpecs(bool enabled, const std::map<std::string, config::LSPServer>& servers);

// The file an always-allow rule is saved to: penlark.toml in the trimmed workspace root when
// one is given, else the configuration file found for the working directory, else penlark.toml
// there. A rule that grants reading one path ("tool=<absolute path>", what answering always to
// a read outside the project saves) goes to the user's config.toml when the project is not
// trusted: the allow rules of such a project's penlark.toml are not read, so it would do nothing.
std::string RememberPermissionConfigPath(std::string_view workspace_root, std::string_view rule = "",
                                         bool project_trusted = true);

// Saves rule as an "allow" rule into RememberPermissionConfigPath(workspace_root, rule,
// project_trusted). Failures are only logged. Callers in one process are serialised, so two
// answers given at once both land.
void RememberPermissionRule(std::string_view workspace_root, const std::string& rule,
                            bool project_trusted = true);

// The permission policy of a session in the workspace root: the configured mode and rules;
// relative paths and "~" of calls and shell lines taken from the root (made absolute) and the
// pinned home; and reads the model names outside the root and the other roots given (the write
// roots) made decisions of their own, and so are reads in the places of secrets
// (sandbox::SecretPlaces with cfg's secret_paths); a question about a shell line that reads in
// the user's /tmp says the line will not see it where the sandbox is on. An empty root leaves the
// process's folder in charge and reads unconfined. What a read tool reads is what the tool
// declares (tool::PathReader): the built-in tools' declarations, then those of the session's
// tools in reg.
permission::Policy SessionPolicy(const config::Config& cfg, const std::string& root,
                                 const std::vector<std::string>& roots, const tool::Registry& reg);

// The policy's StrictShellWorks for a session whose shell runs with spec: whether the strict
// sandbox starts (sandbox::StrictWorks); the first time it does not, tell gets what that means for
// the session's lines and how to get one (sandbox::NoStrictNotice; unattended: no one is asked,
// as in penlark run), unless there is nothing to add to the start-up warning.
std::function<bool()> StrictShellCheck(const sandbox::Spec& spec, bool unattended,
                                       std::function<void(const std::string&)> tell);

// What writes cut short by a kill left, seen to as a session starts in the workspace root: the
// temporary files beside the workspace's files and beside the trust file are removed (as the next
// write there would); the old text of a hard-linked file, which penlark never removes, is told to
// the user through sink and queued for the model's next prompt.
void SweepInterruptedWrites(const std::string& root, event::Sink& sink, control::Controller& controller);

// A model failure while the project's providers were held back, with the untrusted-project
// sentence that says why; any other error unchanged.
base::Error WithTrustNote(base::Error err, const std::vector<std::string>& ignored);

// The runner of a session and its label: the executor and the entry's model, or, with a
// planner_model of another model, the planner coordinator around the executor and
// "<model> + planner <planner model>".
struct Planned {
  std::shared_ptr<agent::Runner> Runner{};
  std::string Label{};
};
base::Result<Planned> PlannerRunner(const config::Config& cfg, const config::ProviderEntry& entry,
                                    const netclient::ProxySpec& proxy, std::shared_ptr<agent::Agent> executor,
                                    std::shared_ptr<event::Sink> sink);

}  // namespace penlark::boot
