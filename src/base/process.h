// The one way penlark starts a child program.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace penlark::base {

struct ProcessOptions {
  std::vector<std::string> Argv;                // argv[0] is looked up with LookPath when it has no slash
  std::string Program;                          // the file run instead of argv[0], which then only names it
  std::string Dir;                              // working directory; empty = inherit
  std::optional<std::vector<std::string>> Env;  // "K=V" entries; nullopt = env::Environ() (no secrets)
  bool NewSession = false;                      // setsid(): own session and process group
  bool StdinNull = false;                       // standard input from /dev/null
  bool PipeStdin = false;                       // a pipe for standard input (Process::Stdin)
  bool PipeStdout = true;                       // otherwise inherited
  bool PipeStderr = true;                       // otherwise inherited
  bool MergeStderr = false;                     // standard error into the standard-output pipe
  bool StderrNull = false;                      // standard error to /dev/null (when neither piped nor merged)
  // A descriptor the program gets as descriptor 3 (open until Start returns); -1: none.
  int PassFd = -1;
};

// The full path of the program name found through the PATH variable, or nullopt. Only absolute
// entries are searched: an empty or relative entry ("", ".", "bin") names a directory under the
// working directory, which a project controls, so it never supplies a program. An unset PATH
// means "/bin:/usr/bin", as for the C library. A name with a slash is not looked up.
std::optional<std::string> LookPath(std::string_view name);

// A started child, owned by exactly one Process: the handle is move-only, and nobody else holds
// the child alive: no other object, task or registry keeps its pid, reaps it or closes its pipes.
// Destroying a Process whose child has not been reaped kills the child (its whole process group
// when it leads one, see Kill) and reaps it, so no child outlives its handle, no zombie is left
// behind and each pipe is closed once. A moved-from or default-constructed Process owns nothing.
// Descriptors not named here are closed in the child (close-on-exec).
//
// One Process is used from one thread at a time, except that Signal and Kill may be called from
// another thread (a cancellation callback) while no Wait runs.
class Process {
 public:
  static Result<Process> Start(const ProcessOptions& opts);

  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;  // ends the child this handle owned first, as ~Process
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Closes the pipes; a child that has not been reaped is killed (Kill) and reaped.
  ~Process();

  pid_t Pid() const { return pid_; }  // -1 when the handle owns nothing
  int StdinFd() const { return stdin_fd_; }
  int StdoutFd() const { return stdout_fd_; }
  int StderrFd() const { return stderr_fd_; }
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();

  // Sends a signal to the process, or to its whole process group when group is true.
  Status Signal(int sig, bool group = false);

  // Sends SIGKILL to the child: to its whole process group when it leads its own group (started
  // with new_session, or it made itself one), so whatever it started goes too; else to the child
  // alone, never to the group it shares with penlark. Does nothing once the child was reaped
  // (its pid may belong to another program by then) or when the handle owns nothing.
  void Kill();

  // Waits for exit; returns the exit code, or 128+signal when killed by a signal.
  Result<int> Wait();
  // Non-blocking: the exit code when the child has exited.
  std::optional<int> TryWait();
  // The signal that ended the child once Wait or TryWait saw it end; 0 when it exited by itself
  // (an exit code of 128+n is then its own) or has not been reaped.
  int TermSignal() const { return term_signal_; }

 private:
  void release();  // kills and reaps an unreaped child, closes the pipes, owns nothing after
  pid_t pid_ = -1;
  bool new_session_ = false;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  std::optional<int> status_;
  int term_signal_ = 0;
};

struct RunResult {
  int ExitCode = 0;  // 128+Signal when a signal ended the child
  int Signal = 0;    // the signal that ended the child; 0 when it exited
  std::string StdoutText;
  std::string StderrText;
  bool StdoutTruncated = false;  // the child wrote more than RunOptions::MaxOutputBytes there
  bool StderrTruncated = false;
  // With RunOptions::KeepOutputOnCancel: the context's error when the context ended while the
  // child ran. The child was killed then, unless it had exited by itself first (Signal is 0).
  std::optional<Error> Canceled{};
};

// One of the child's output streams.
enum class OutputStream { Stdout, Stderr };

// How RunProcess collects the child's output and when it stops waiting for it.
struct RunOptions {
  // The most bytes kept of each output stream (the first ones); 0 keeps everything. The rest is
  // still read, so the child never stalls on a full pipe, and the stream's truncated flag is set.
  size_t MaxOutputBytes = 0;
  // Called on the calling thread with every chunk as it is read, before the cap applies.
  std::function<void(OutputStream, std::string_view)> OnChunk{};
  // How long to go on reading after the child exited or was killed. Past it the pipes are closed
  // and the run returns, so a grandchild that keeps them open cannot hold the call. Without a
  // limit the run reads until the outputs close, and a killed run stops reading at once.
  std::optional<Duration> CloseWait{};
  // When the context ends during the run, still return the RunResult (the output read until
  // then, the exit status, the context's error in Canceled) instead of only the context's error.
  bool KeepOutputOnCancel = false;
  // Called on the calling thread with the child's pid once it started.
  std::function<void(pid_t)> OnStart{};
};

// Runs a program to completion: writes `input` to its standard input while draining its outputs
// (poll), so a large input never deadlocks and a child that exits without reading is no error.
// When ctx ends, the child (its group when new_session) is killed with SIGKILL and the context's
// error is returned (see RunOptions::KeepOutputOnCancel); this holds until the child has exited,
// also after it closed its outputs. A context that is already over starts nothing and returns its
// error.
Result<RunResult> RunProcess(const Context& ctx, ProcessOptions opts, std::string_view input = {},
                             const RunOptions& run = {});

// Ignores SIGPIPE process-wide (called once at start-up; idempotent).
void IgnoreSigpipe();

}  // namespace penlark::base
