// Running one hook command.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/eintr.h"
#include "base/process.h"
#include "base/strings.h"
#include "hook/hook.h"

namespace penlark::hook {

namespace {

using Clock = std::chrono::steady_clock;

struct Captured {
  bool Killed = false;  // ctx ended and the group was killed
  int ExitCode = -1;    // -1 when a signal ended it
  std::string Stdout, Stderr;
  bool Truncated = false;
};

// Runs a started-once child to its end: input written while both outputs drain into buffers
// capped at kOutputCap (the rest is read and dropped, so the child never stalls), the child's
// group killed when ctx ends, and once the child has exited or was killed, at most kCloseWait
// more of reading before the pipes are closed, so a background child holding them cannot hold
// the call. Waiting for the child itself goes on until it has exited, also after it closed its
// outputs, so the kill on ctx always applies.
//
// The hook's own run loop: unlike base::RunProcess it keeps what the hook wrote before a kill (a
// timed-out hook's partial output is reported) and tells an exit status from a signal.
base::Result<Captured> runCapped(const base::Context& ctx, base::ProcessOptions opts, std::string_view input) {
  base::IgnoreSigpipe();
  opts.PipeStdin = true;
  opts.PipeStdout = true;
  opts.PipeStderr = true;
  opts.NewSession = true;
  PL_ASSIGN_OR_RETURN(auto proc, base::Process::Start(opts));
  const pid_t pid = proc.Pid();
  // Readable once the child has exited; without it (old kernels) the loop looks every 20 ms.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  struct FdGuard {
    int Fd;
    ~FdGuard() {
      if (Fd >= 0) ::close(Fd);
    }
  } pidfd_guard{pidfd};

  Captured out;
  std::atomic<bool> killed{false};
  base::DoneRegistration reg = ctx.OnDone([&] {
    killed.store(true);
    proc.Kill();  // not reaped before the registration is released, so the pid is still ours
  });

  ::fcntl(proc.StdinFd(), F_SETFL, ::fcntl(proc.StdinFd(), F_GETFL) | O_NONBLOCK);
  if (input.empty()) proc.CloseStdin();

  bool exited = false;
  siginfo_t info{};
  Clock::time_point close_by{};
  char buf[65536];
  auto check_exit = [&] {
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) {
      exited = true;
      info = si;
      close_by = Clock::now() + kCloseWait;
      proc.CloseStdin();
    }
  };
  auto drain = [&](int fd, std::string& sink, void (base::Process::*close)()) {
    ssize_t n = base::internal::RetryEintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n > 0) {
      size_t room = kOutputCap - sink.size();
      if (static_cast<size_t>(n) > room) out.Truncated = true;
      sink.append(buf, std::min(static_cast<size_t>(n), room));
    } else if (n == 0 || errno != EAGAIN) {
      (proc.*close)();
    }
  };

  for (;;) {
    int timeout_ms = -1;
    if (exited) {
      if (proc.StdoutFd() < 0 && proc.StderrFd() < 0) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(close_by - Clock::now()).count();
      if (left <= 0) break;
      timeout_ms = static_cast<int>(left);
    } else if (pidfd < 0) {
      timeout_ms = 20;
    }
    pollfd fds[4];
    nfds_t nfds = 0;
    int in_idx = -1, out_idx = -1, err_idx = -1, pid_idx = -1;
    if (proc.StdinFd() >= 0) {
      in_idx = static_cast<int>(nfds);
      fds[nfds++] = {proc.StdinFd(), POLLOUT, 0};
    }
    if (proc.StdoutFd() >= 0) {
      out_idx = static_cast<int>(nfds);
      fds[nfds++] = {proc.StdoutFd(), POLLIN, 0};
    }
    if (proc.StderrFd() >= 0) {
      err_idx = static_cast<int>(nfds);
      fds[nfds++] = {proc.StderrFd(), POLLIN, 0};
    }
    if (!exited && pidfd >= 0) {
      pid_idx = static_cast<int>(nfds);
      fds[nfds++] = {pidfd, POLLIN, 0};
    }
    if (::poll(fds, nfds, timeout_ms) < 0 && errno != EINTR) {
      int err = errno;
      reg.Release();
      proc.Kill();
      (void)proc.Wait();
      return base::Fail(base::ErrnoError("poll", err));
    }
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      ssize_t n = ::write(proc.StdinFd(), input.data(), input.size());
      if (n > 0) {
        input.remove_prefix(static_cast<size_t>(n));
        if (input.empty()) proc.CloseStdin();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        proc.CloseStdin();  // EPIPE: the hook does not read its input, which is no error
      }
    }
    if (out_idx >= 0 && fds[out_idx].revents != 0) drain(proc.StdoutFd(), out.Stdout, &base::Process::CloseStdout);
    if (err_idx >= 0 && fds[err_idx].revents != 0) drain(proc.StderrFd(), out.Stderr, &base::Process::CloseStderr);
    if (!exited && (pidfd < 0 || (pid_idx >= 0 && fds[pid_idx].revents != 0))) check_exit();
  }

  // After Release the kill callback can no longer run, so reaping cannot race with it.
  reg.Release();
  proc.CloseStdout();
  proc.CloseStderr();
  (void)proc.Wait();
  // A child that exited on its own before the kill reached it keeps its exit code.
  out.ExitCode = info.si_code == CLD_EXITED ? info.si_status : -1;
  out.Killed = killed.load() && info.si_code != CLD_EXITED;
  return out;
}

}  // namespace

SpawnResult DefaultSpawner(const base::Context& ctx, const SpawnInput& in) {
  SpawnResult r;
  auto [limited, cancel] = ctx.WithTimeout(in.Timeout);
  base::ProcessOptions opts;
  opts.Argv = {"sh", "-c", in.Command};
  opts.Dir = in.Cwd;
  auto run = runCapped(limited, opts, in.Stdin);
  cancel();
  if (!run) {
    r.SpawnErr = run.error();
    return r;
  }
  r.Stdout = std::string(base::strings::TrimSpace(run->Stdout));
  r.Stderr = std::string(base::strings::TrimSpace(run->Stderr));
  r.Truncated = run->Truncated;
  if (run->Killed) {
    if (auto err = ctx.Err()) {
      r.SpawnErr = *err;
    } else {
      r.TimedOut = true;
    }
    return r;
  }
  r.ExitCode = run->ExitCode;
  return r;
}

}  // namespace penlark::hook
