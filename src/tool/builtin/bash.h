// The bash tool and the shell runner behind it (also what the chat's "!" command uses): one
// command in its own session with no input, its output interleaved, bounded and streamed in
// coalesced chunks, its process group killed on cancel and time-out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sandbox/sandbox.h"
#include "tool/tool.h"

namespace penlark::tool::builtin {

class LeftoverWatch;

// The output a shell run keeps: head and tail, so that the text with its marker and the error
// line still passes the agent's own shortening unchanged.
inline constexpr size_t kShellKeepBytes = 16384 - 512;
// How long a run waits for the output to close after the command exited or was killed.
inline constexpr std::chrono::seconds kShellCloseWait{5};

struct ShellCommand {
  std::string Command{};
  sandbox::Shell Shell{};   // an empty Path is resolved when the command runs
  sandbox::Spec Sandbox{};  // an empty spec runs the command unconfined; Strict: the strict profile
  std::string Dir{};        // empty: the current directory
  std::optional<std::vector<std::string>> Env{};  // nullopt: BashCommandEnv of the context
  // Called with the output as it arrives, in chunks coalesced over at most 100 ms, from the
  // running call's tasks, never after RunShell returned.
  std::function<void(std::string_view)> OnOutput{};
};

struct ShellOutcome {
  // Standard output and error as written, interleaved; head and tail around a marker when it
  // was longer than twice kShellKeepBytes.
  std::string Output{};
  // A failure to start, the exit ("exit status 3"), or the context's error when it ended the run.
  std::optional<base::Error> Err{};
  // What the sandbox's caps reported of the command (sandbox::CapReason decides from it).
  sandbox::CapsSeen Caps{};
};

ShellOutcome RunShell(const base::Context& ctx, const ShellCommand& cmd);

// The bash tool's settings.
struct BashConfig {
  sandbox::Spec Sandbox{};
  sandbox::Shell Shell{};                                    // an empty Path: resolved on each call
  std::string WorkDir{};                                     // empty: the current directory
  std::chrono::milliseconds Limit{std::chrono::minutes(2)};  // the foreground limit
  // The watch over what approved commands leave for git (leftovers.h), shared with the session's
  // last look; null: the tool makes its own for WorkDir.
  std::shared_ptr<LeftoverWatch> Watch{};
};

std::shared_ptr<tool::Tool> NewBash(BashConfig cfg);

// The sandbox one line of the bash tool runs in: cfg's, and, for a line allowed without asking
// because it only reads (read_only), the strict profile, shown the repository that holds the
// working folder (read-only) so that git works in a folder of a larger repository or in a linked
// worktree. Should the verdict be wrong, such a line can still write nothing, reach no network and
// read no secrets.
sandbox::Spec LineSandbox(const BashConfig& cfg, bool read_only);

// The label of a background command: one line, at most 48 characters and "…".
std::string CommandPreview(std::string_view command);

}  // namespace penlark::tool::builtin
