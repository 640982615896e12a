// Hooks: shell commands of the user's own, run at ten points of a session. Each gets a JSON
// description of the event on its standard input and answers with its exit code: 0 passes, 2
// blocks where the event can be blocked, anything else warns. They are configured in
// .penlark/settings.json of the project and of the user's home; a project's hooks load only
// when the user has trusted the project, a decision the caller makes (config::LoadTrusted) and
// passes to Load.
//
// A project's hooks run with penlark's environment without its secrets; the user's own (global)
// hooks get the whole environment, as the user's own shell would.
//
// When the home directory cannot be determined there are no global hooks. A hook's standard
// output and standard error are each kept to their first 256 KiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace penlark::hook {

// One of the ten event names, in the order each settings file is resolved.
using Event = std::string;
inline constexpr std::string_view kPreToolUse = "PreToolUse";
inline constexpr std::string_view kPostToolUse = "PostToolUse";
inline constexpr std::string_view kUserPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view kStop = "Stop";
inline constexpr std::string_view kPostLLMCall = "PostLLMCall";
inline constexpr std::string_view kSessionStart = "SessionStart";
inline constexpr std::string_view kSessionEnd = "SessionEnd";
inline constexpr std::string_view kSubagentStop = "SubagentStop";
inline constexpr std::string_view kNotification = "Notification";
inline constexpr std::string_view kPreCompact = "PreCompact";
inline constexpr std::string_view kEvents[] = {kPreToolUse,   kPostToolUse,  kUserPromptSubmit, kStop,
                                               kPostLLMCall,  kSessionStart, kSessionEnd,       kSubagentStop,
                                               kNotification, kPreCompact};

// PreToolUse and UserPromptSubmit: a hook can stop them.
bool IsBlocking(std::string_view event);

// Where a hook was configured: "project" or "global".
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeGlobal = "global";

// One entry of a settings file.
struct HookConfig {
  std::string Match{};        // tool-name expression (PreToolUse, PostToolUse only); "" or "*" = every tool
  std::string Command{};      // shell command line; blank entries are ignored
  std::string Description{};  // free text for listings
  int64_t Timeout = 0;        // milliseconds; 0 or less means the event's default
  std::string Cwd{};          // working directory as written; "" = the project directory
};

// A configured hook with where it came from.
struct ResolvedHook : HookConfig {
  std::string Event{};  // a hook::Event
  std::string Scope{};
  std::string Source{};  // the settings file
};

// What a hook reads on its standard input. Empty fields (and a turn of 0) are left out.
struct Payload {
  std::string Event{};  // a hook::Event
  std::string Cwd{};
  std::string ToolName{};
  std::string ToolArgs{};  // raw JSON, embedded as JSON
  std::string ToolResult{};
  std::string Prompt{};
  std::string LastAssistant{};
  int64_t Turn = 0;
  std::string Message{};
  std::string Trigger{};
  std::string Reasoning{};

  // The compact JSON object and a line feed; the line feed alone when the tool arguments are
  // not valid JSON.
  std::string Encode() const;
};

struct SpawnInput {
  std::string Command{};
  std::string Cwd{};
  std::string Stdin{};
  base::Duration Timeout{};
  // A hook of the user's own settings gets the user's whole environment (the user wrote it, and
  // may hand it a token); any other command gets the environment without its secrets.
  bool WholeEnvironment = false;
};

struct SpawnResult {
  int ExitCode = -1;  // -1 when there is none (killed, ended by a signal, not started)
  std::string Stdout{};
  std::string Stderr{};
  bool TimedOut = false;
  std::optional<base::Error> SpawnErr{};
  bool Truncated = false;  // a stream went over its cap
};

using Spawner = std::function<SpawnResult(const base::Context&, const SpawnInput&)>;

// The cap on each captured stream, and how long the output may stay open after the hook exited
// or was killed (a background child holding the pipe).
inline constexpr size_t kOutputCap = 256u << 10;
inline constexpr base::Duration kCloseWait = std::chrono::milliseconds(500);

// Runs the command with `sh -c` in its own process group (killed whole when the time limit or
// ctx ends), the input on its standard input, both outputs captured up to kOutputCap.
SpawnResult DefaultSpawner(const base::Context& ctx, const SpawnInput& in);

// "pass", "warn", "block" or "error".
using Decision = std::string;

// One hook run.
struct Outcome {
  ResolvedHook Hook{};
  std::string Decision{};  // a hook::Decision
  int ExitCode = -1;
  std::string Stdout{};
  std::string Stderr{};
  bool TimedOut = false;
  bool Truncated = false;
  base::Duration Duration{};
};

// The runs of one event; a block stops the hooks after it.
struct RunResult {
  std::string Event{};  // a hook::Event
  std::vector<Outcome> Outcomes{};
  bool Blocked = false;
};

// The hooks of the settings files: a trusted project's (when dir is not empty), then the global
// ones of home ("" = the user's home directory). A missing or malformed file adds nothing.
std::vector<ResolvedHook> Load(std::string_view dir, std::string_view home, bool trusted);
// The project's settings file holds at least one usable entry.
bool ProjectDefinesHooks(std::string_view dir);

std::string ProjectSettingsPath(std::string_view dir);
// "" when home is "" and the user's home directory cannot be determined.
std::string GlobalSettingsPath(std::string_view home);

// Whether the hook applies to a call of that tool (always for the events without tools).
bool MatchesTool(const ResolvedHook& h, std::string_view tool);

// Runs the hooks of the payload's event that match its tool, one after another; a null spawner
// means DefaultSpawner.
RunResult Run(const base::Context& ctx, const std::vector<ResolvedHook>& hooks, const Payload& p,
              const Spawner& spawner);

// "hook [scope/Event] command — decision[ (output truncated)][: detail]".
std::string FormatOutcome(const Outcome& o);

}  // namespace penlark::hook
