// Shell resolution and the OS sandbox for shell commands: which shell runs a command, the
// argument vector that runs it (Command, Wrap), and, when the sandbox is on, the bubblewrap
// wrapper that keeps the command's writes inside the write directories and, unless allowed, off
// the network; the Invocation that runs it. The module's other headers, included here, hold the
// rest: the settings (spec.h), the probe (probe.h), the profiles (profiles.h), the caps (caps.h),
// the placeholders (book.h), the session's /tmp (session_tmp.h) and the secret places
// (secret_places.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "sandbox/book.h"
#include "sandbox/caps.h"
#include "sandbox/kernel_rules.h"
#include "sandbox/probe.h"
#include "sandbox/profiles.h"
#include "sandbox/secret_places.h"
#include "sandbox/session_tmp.h"
#include "sandbox/spec.h"

namespace penlark::sandbox {

enum class ShellKind { Bash = 0, PowerShell = 1 };

// "powershell" for PowerShell, "bash" for every other value.
std::string_view String(ShellKind k);

struct Shell {
  ShellKind Kind = ShellKind::Bash;
  std::string Path{};  // the executable; empty: resolved when used

  // Whether the shell parses "&&" and "||": bash and pwsh do, Windows PowerShell does not.
  bool SupportsChaining() const;
};

// The shell found on PATH now (nothing is cached): bash there, else bash by name.
Shell ResolveShell();

// How Invocation::Run runs a command.
struct RunSettings {
  std::string Dir{};               // the working directory; empty: the current one
  std::vector<std::string> Env{};  // what the command's environment is made from (Environment)
  bool MergeStderr = true;         // standard error into the standard-output stream
  base::RunOptions Output{};       // how the output is collected and how long it is waited for
  // Called before the command starts with a note for its output: what became of the private /tmp
  // (emptied because it had outgrown its cap, or left full while a background job runs in it).
  std::function<void(const std::string&)> OnNote{};
};

// One command ready to run: its argument vector, and the placeholders to hold until it ended.
struct Invocation {
  std::vector<std::string> Argv{};
  Lease Placeholders{};
  CapsGroup Group{};      // held until the command ended, as the placeholders
  bool Strict = false;    // made for the strict profile
  bool Wrapped = false;   // runs in bubblewrap
  std::string Tmp{};      // the folder bound at /tmp, when the approved profile has one of its own
  uint64_t TmpBytes = 0;  // what that folder may hold before a command (zero: no cap)
  // The strict profile's socket filter (StrictSocketFilter), which bubblewrap reads as descriptor 3:
  // Run hands it over; run otherwise, the sandbox does not start.
  base::UniqueFd Filter{};
  // Run puts the command in a Landlock scope that reaches no abstract socket outside it
  // (ScopeAbstractSockets): the approved profile, where the kernel has the scope.
  bool ScopeSockets = false;

  // The command's environment made from env: for a strict command only the basics of env (PATH,
  // HOME, USER, LOGNAME, SHELL, LANG, LC_*, TERM, COLORTERM, NO_COLOR, TZ, TMPDIR, PWD, and git's
  // settings unless they carry a credential), git kept from the programs a repository names
  // (gitrepo::GitReadEnv) and, in bubblewrap, TMPDIR and go's caches in its private /tmp with go's
  // downloads off; any other command gets env unchanged (a child's environment is already without
  // its secrets: base::env::Environ).
  std::vector<std::string> Environment(std::vector<std::string> env) const;

  // A strict command's run keeps StrictWorks' answer: StrictStarted once it ran, StrictFailed and
  // an error (kStrictDidNotStart with bubblewrap's complaint) when its sandbox did not start.
  // Runs the command to its end in a session of its own with no input, its environment made from
  // how.Env, and its placeholders held until then. When ctx ends, the command is killed with what
  // it started (also what runs in the sandbox's own session). A note for the command's output
  // goes to how.OnNote before it starts; what the caps' mechanism reported of a command that ran,
  // to seen.
  base::Result<base::RunResult> Run(const base::Context& ctx, RunSettings how, CapsSeen* seen = nullptr) &&;
};

// What a strict command that could not start in its sandbox fails with: it did not run.
inline constexpr std::string_view kStrictDidNotStart =
    "the sandbox of lines that only read did not start, so this line did not run; later lines ask "
    "before they run until that sandbox starts again";

// The argument vector for one command: the shell's own, wrapped in bubblewrap when the settings
// enforce the sandbox and Available holds. A strict command is wrapped in the strict profile or
// not made at all (an error, and StrictFailed): never handed back bare; whether bubblewrap is
// there is looked at for it now, and its start decides. An error when the sandbox cannot protect what it must
// (see BwrapOptions): the command must not run then.
base::Result<Invocation> Command(const Spec& spec, const Shell& shell, std::string_view command);
// The same with the sandbox's availability given (bwrap: the program that runs it); a strict spec
// that is not available or does not enforce the sandbox is an error.
base::Result<Invocation> CommandWith(const Spec& spec, const Shell& shell, std::string_view command,
                                     bool available, const std::string& bwrap = "bwrap");
// A program with its arguments (argv) made ready the same way.
base::Result<Invocation> Wrap(const Spec& spec, std::vector<std::string> argv);
base::Result<Invocation> WrapWith(const Spec& spec, std::vector<std::string> argv, bool available,
                                  const std::string& bwrap = "bwrap");

}  // namespace penlark::sandbox
