// The one way penlark starts a child program.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace penlark::base {

struct ProcessOptions {
  std::vector<std::string> argv;                 // argv[0] is looked up in PATH when it has no slash
  std::string dir;                               // working directory; empty = inherit
  std::optional<std::vector<std::string>> env;   // "K=V" entries; nullopt = inherit
  bool new_session = false;                      // setsid(): own session and process group
  bool stdin_null = false;                       // standard input from /dev/null
  bool pipe_stdin = false;                       // a pipe for standard input (Process::Stdin)
  bool pipe_stdout = true;                       // otherwise inherited
  bool pipe_stderr = true;                       // otherwise inherited
  bool merge_stderr = false;                     // standard error into the standard-output pipe
};

// A started child. Descriptors not named here are closed in the child (close-on-exec).
class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& opts);
  ~Process();  // closes pipes; does not kill or wait

  pid_t Pid() const { return pid_; }
  int StdinFd() const { return stdin_fd_; }
  int StdoutFd() const { return stdout_fd_; }
  int StderrFd() const { return stderr_fd_; }
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();

  // Sends a signal to the process, or to its whole process group when group is true.
  Status Signal(int sig, bool group = false);

  // Waits for exit; returns the exit code, or 128+signal when killed by a signal.
  Result<int> Wait();
  // Non-blocking: the exit code when the child has exited.
  std::optional<int> TryWait();

 private:
  Process() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs a program to completion: writes `input` to its standard input while draining its outputs
// (poll), so a large input never deadlocks and a child that exits without reading is no error.
// When ctx ends, the child (its group when new_session) is killed with SIGKILL and the context's
// error is returned.
Result<RunResult> RunProcess(const Context& ctx, ProcessOptions opts, std::string_view input = {});

// Ignores SIGPIPE process-wide (called once at start-up; idempotent).
void IgnoreSigpipe();

}  // namespace penlark::base
