// Which shell runs a command, the argument vector that runs it (wrapped in bubblewrap when the
// sandbox is on), and the Invocation that runs it to its end and kills what it started on cancel.
#include "sandbox/sandbox.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "sandbox/internal.h"

namespace penlark::sandbox {

namespace {

namespace stdfs = std::filesystem;

// The processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = base::fs::ReadRegularFile("/proc/" + name + "/stat", 4096);
    if (!stat) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int64_t ppid = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %*c %ld", &ppid) == 1 && ppid == pid) {
      out.push_back(static_cast<pid_t>(std::stoll(name)));
    }
  }
  return out;
}

// Whether the program (looked up on PATH when it has no slash) is set-user-ID: no_new_privs, which
// the Landlock scope needs, would take its privileges away.
bool setuidProgram(const std::string& program) {
  std::string path = program;
  if (path.find('/') == std::string::npos) {
    auto found = base::LookPath(path);
    if (!found) return false;
    path = *found;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_ISUID) != 0;
}

}  // namespace

std::string_view String(ShellKind k) { return k == ShellKind::PowerShell ? "powershell" : "bash"; }

bool Shell::SupportsChaining() const {
  if (Kind != ShellKind::PowerShell) return true;
  size_t cut = Path.find_last_of("/\\");
  std::string base = base::strings::ToLower(cut == std::string::npos ? Path : Path.substr(cut + 1));
  return base == "pwsh" || base == "pwsh.exe";
}

Shell ResolveShell() {
  if (auto p = base::LookPath("bash")) return {ShellKind::Bash, *p};
  return {ShellKind::Bash, "bash"};
}

base::Result<Invocation> WrapWith(const Spec& spec, std::vector<std::string> argv, bool available,
                                  const std::string& bwrap) {
  Invocation inv;
  inv.Argv = std::move(argv);
  inv.Strict = spec.Strict;
  // A strict command runs in the strict profile or not at all: it was allowed only because of it.
  if (spec.Strict && (!spec.Enforce() || !available)) {
    StrictFailed();
    return base::Fail(std::string(kStrictDidNotStart) + " (no bubblewrap to start)");
  }
  if (!spec.Enforce() || !available) return inv;
  PL_ASSIGN_OR_RETURN(BwrapSetup setup, BwrapOptions(spec));
  std::vector<std::string> wrapped;
  if (spec.Strict) {
    inv.Group = CapsGroup::Make(spec.Limits);
    wrapped = inv.Group.JoinWrapper();
  }
  wrapped.push_back(bwrap);
  wrapped.insert(wrapped.end(), setup.Options.begin(), setup.Options.end());
  if (spec.Strict) {
    PL_ASSIGN_OR_RETURN(inv.Filter, StrictSocketFilter());
    wrapped.insert(wrapped.end(), {"--seccomp", "3"});
  } else {
    inv.ScopeSockets = AbstractSocketScopeAvailable() && !setuidProgram(bwrap);
  }
  wrapped.emplace_back("--");
  if (spec.Strict) {
    const std::vector<std::string> caps = CapsWrapper(spec.Limits);
    wrapped.insert(wrapped.end(), caps.begin(), caps.end());
  }
  wrapped.insert(wrapped.end(), inv.Argv.begin(), inv.Argv.end());
  inv.Argv = std::move(wrapped);
  inv.Placeholders = std::move(setup.Placeholders);
  inv.Wrapped = true;
  if (!spec.Strict && !spec.Tmp.empty() && isDir(spec.Tmp)) {
    inv.Tmp = spec.Tmp;
    inv.TmpBytes = spec.Limits.TmpBytes;
  }
  return inv;
}

base::Result<Invocation> Wrap(const Spec& spec, std::vector<std::string> argv) {
  if (!spec.Enforce()) return WrapWith(spec, std::move(argv), false);
  // Whether the strict profile starts is told by its real start (StrictWorks, and each strict
  // run), never by the probe of the process's start.
  if (spec.Strict) {
    const auto bwrap = base::LookPath("bwrap");
    return WrapWith(spec, std::move(argv), bwrap.has_value(), bwrap.value_or(""));
  }
  const std::string bwrap = AvailableBwrap();
  return WrapWith(spec, std::move(argv), !bwrap.empty(), bwrap);
}

namespace {

std::vector<std::string> shellArgv(const Shell& shell, std::string_view command) {
  if (shell.Kind == ShellKind::PowerShell) {
    return {shell.Path.empty() ? "powershell" : shell.Path, "-NoProfile", "-NonInteractive", "-Command",
            "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;" + std::string(command)};
  }
  return {shell.Path.empty() ? "bash" : shell.Path, "-c", std::string(command)};
}

}  // namespace

base::Result<Invocation> CommandWith(const Spec& spec, const Shell& shell, std::string_view command,
                                     bool available, const std::string& bwrap) {
  return WrapWith(spec, shellArgv(shell, command), available, bwrap);
}

base::Result<Invocation> Command(const Spec& spec, const Shell& shell, std::string_view command) {
  return Wrap(spec, shellArgv(shell, command));
}

base::Result<base::RunResult> Invocation::Run(const base::Context& ctx, RunSettings how, CapsSeen* seen) && {
  base::ProcessOptions opts;
  opts.Argv = std::move(Argv);
  opts.Dir = std::move(how.Dir);
  opts.Env = Environment(std::move(how.Env));
  // In bubblewrap the temporary folder is the private /tmp (the user's own is out of reach).
  if (Wrapped) setEnv(*opts.Env, "TMPDIR", "/tmp");
  // The approved profile's /tmp: kept for the session, emptied when it outgrew its cap (a folder
  // on disk has no size of its own), but never under a command still running in it. The note
  // comes before the command's output.
  std::optional<TmpUse> tmp_use;
  if (!Tmp.empty()) tmp_use.emplace(Tmp, TmpBytes);
  if (tmp_use && tmp_use->State != TmpState::Kept && how.OnNote) {
    how.OnNote(tmp_use->State == TmpState::Emptied
                   ? "note: /tmp held more than " + SizeText(TmpBytes) +
                         ", the most a session's /tmp may hold; it was emptied before this command\n"
                   : "note: /tmp holds more than " + SizeText(TmpBytes) +
                         ", the most a session's /tmp may hold; it is emptied before the first command "
                         "that starts while no background job runs\n");
  }
  opts.NewSession = true;
  opts.StdinNull = true;
  opts.MergeStderr = how.MergeStderr;
  opts.PassFd = Filter.get();
  if (!Wrapped) return base::RunProcess(ctx, std::move(opts), {}, how.Output);
  // The command runs in a session of its own inside the sandbox, so a kill of bubblewrap's group
  // does not reach it: when ctx ends, that session's group goes first, then bubblewrap.
  // The start of a strict command: bubblewrap's own complaint is the first thing it writes.
  std::string first;
  if (Strict) {
    how.Output.OnChunk = [&first, user_chunk = std::move(how.Output.OnChunk)](base::OutputStream stream,
                                                                              std::string_view chunk) {
      if (first.size() < 64) first.append(chunk.substr(0, 64 - first.size()));
      if (user_chunk) user_chunk(stream, chunk);
    };
  }
  std::atomic<pid_t> bwrap{-1};
  auto user_start = how.Output.OnStart;
  how.Output.OnStart = [&](pid_t pid) {
    bwrap.store(pid);
    if (user_start) user_start(pid);
  };
  auto [inner, cancel] = base::Context::Background().WithCancel();
  base::DoneRegistration reg = ctx.OnDone([&, cancel = cancel] {
    if (const pid_t b = bwrap.load(); b > 0) {
      for (pid_t child : childrenOf(b)) ::kill(-child, SIGKILL);
    }
    cancel();
  });
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::optional<base::Result<base::RunResult>> ran;
  if (ScopeSockets) {
    // The scope binds the thread that starts bubblewrap and what it starts: a thread of its own,
    // gone when the command ended.
    std::thread([&] {
      if (const int err = ScopeAbstractSockets(); err != 0) {
        ran = base::Fail(base::ErrnoError("keep the sandbox from the machine's abstract sockets", err));
        return;
      }
      ran = base::RunProcess(inner, std::move(opts), {}, how.Output);
    }).join();
  } else {
    ran = base::RunProcess(inner, std::move(opts), {}, how.Output);
  }
  auto res = std::move(*ran);
  reg.Release();
  if (!res) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return res;
  }
  if (res->Canceled && ctx.Err()) res->Canceled = ctx.Err();
  if (Strict && !res->Canceled) {
    if (res->Signal == 0 && res->ExitCode == 1 && first.starts_with("bwrap: ")) {
      StrictFailed();
      const std::string why(base::strings::TrimSpace(first.substr(0, first.find('\n'))));
      return base::Fail(std::string(kStrictDidNotStart) + " (" + why + ")");
    }
    StrictStarted();
  }
  if (seen != nullptr)
    *seen = {.ExitCode = res->ExitCode, .Signal = res->Signal, .ForksRefused = Group.ForksRefused()};
  return res;
}

}  // namespace penlark::sandbox
