#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/eintr.h"
#include "base/env.h"
#include "base/format.h"

namespace penlark::base {

namespace {

using internal::RetryEintr;

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Owns descriptors until they are handed over, so every early return closes them.
struct FdGuard {
  std::vector<int*> Fds;
  ~FdGuard() {
    for (int* fd : Fds) closeFd(*fd);
  }
};

// Moves a descriptor above the standard ones, so that arranging 0, 1 and 2 in the child never
// overwrites a descriptor that is still needed. Only matters when the parent runs with one of
// its standard descriptors closed.
Status liftFd(int& fd) {
  if (fd < 0 || fd > 2) return Ok();
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(ErrnoError("fcntl", errno));
  ::close(fd);
  fd = moved;
  return Ok();
}

// The spawn's settings, released however Start returns.
struct SpawnSettings {
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attr;
  SpawnSettings() {
    posix_spawn_file_actions_init(&Actions);
    posix_spawnattr_init(&Attr);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attr);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

// Whether the working directory asked for is what the start failed on: one the child cannot
// enter. Asked only after a failed start, whose error alone does not say which step failed.
bool cannotEnter(const char* dir) {
  struct stat st {};
  return dir != nullptr && (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || ::access(dir, X_OK) != 0);
}

// The file a child runs, as the caller named it.
const std::string& programName(const ProcessOptions& opts) {
  return opts.Program.empty() ? opts.Argv.front() : opts.Program;
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::string path = env::LookupEnv("PATH").value_or("/bin:/usr/bin");
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string_view dir = std::string_view(path).substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string full(dir);
    if (full.back() != '/') full += '/';
    full += name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
  }
  return std::nullopt;
}

Result<Process> Process::Start(const ProcessOptions& opts) {
  if (opts.Argv.empty() || opts.Argv.front().empty()) return Fail("exec: no command");
  // A bare name is found here, before the start, through the absolute PATH entries only.
  std::string program = programName(opts);
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) {
      return Fail(Error::Wrap(Sprintf("exec: %q: executable file not found in $PATH", program), ErrNotExist));
    }
    program = std::move(*found);
  }

  // Everything the child needs is built before it starts.
  std::vector<char*> argv;
  argv.reserve(opts.Argv.size() + 1);
  for (const auto& a : opts.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Without a list of its own the child gets penlark's environment minus its secrets, never the
  // environment as it stands.
  std::vector<std::string> inherited;
  if (!opts.Env) inherited = env::Environ();
  const std::vector<std::string>& env_list = opts.Env ? *opts.Env : inherited;
  std::vector<char*> envp;
  envp.reserve(env_list.size() + 1);
  for (const auto& e : env_list) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int in_r = -1, in_w = -1, out_r = -1, out_w = -1, err_r = -1, err_w = -1, null_fd = -1, null_err = -1;
  FdGuard guard{{&in_r, &in_w, &out_r, &out_w, &err_r, &err_w, &null_fd, &null_err}};
  auto make_pipe = [](int& r, int& w) -> Status {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
    r = p[0];
    w = p[1];
    PL_RETURN_IF_ERROR(liftFd(r));
    return liftFd(w);
  };
  if (opts.PipeStdin) {
    PL_RETURN_IF_ERROR(make_pipe(in_r, in_w));
  } else if (opts.StdinNull) {
    null_fd = RetryEintr([] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); });
    if (null_fd < 0) return Fail(ErrnoError("open /dev/null", errno));
    PL_RETURN_IF_ERROR(liftFd(null_fd));
  }
  if (opts.PipeStdout) PL_RETURN_IF_ERROR(make_pipe(out_r, out_w));
  if (opts.PipeStderr && !opts.MergeStderr) {
    PL_RETURN_IF_ERROR(make_pipe(err_r, err_w));
  } else if (opts.StderrNull && !opts.MergeStderr) {
    null_err = RetryEintr([] { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); });
    if (null_err < 0) return Fail(ErrnoError("open /dev/null", errno));
    PL_RETURN_IF_ERROR(liftFd(null_err));
  }

  const int child_in = in_r >= 0 ? in_r : null_fd;
  const int child_out = out_w;
  const int child_err =
      opts.MergeStderr ? (out_w >= 0 ? out_w : STDOUT_FILENO) : (err_w >= 0 ? err_w : null_err);
  const char* dir = opts.Dir.empty() ? nullptr : opts.Dir.c_str();

  // The child is started without a copy of penlark's memory (posix_spawn shares it until the
  // exec, with the parent thread waiting), so a large heap and many threads cost nothing here and
  // leave no copy-on-write faults behind. In the child, in this order: its own session when asked
  // for; the standard descriptors; every other descriptor closed, so only 0, 1 and 2 reach the
  // program even when another part of the process opened one without O_CLOEXEC; the working
  // directory. penlark ignores SIGPIPE and its threads may block signals; neither reaches the
  // program (an empty mask, SIGPIPE at its default), or it would not stop when its reader goes
  // away. A handler of penlark's becomes the default before any signal can reach the child.
  SpawnSettings spawn;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.NewSession) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, to_default;
  sigemptyset(&none);
  sigemptyset(&to_default);
  sigaddset(&to_default, SIGPIPE);
  int rc = posix_spawnattr_setflags(&spawn.Attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&spawn.Attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&spawn.Attr, &to_default);
  if (rc == 0 && child_in >= 0) rc = posix_spawn_file_actions_adddup2(&spawn.Actions, child_in, STDIN_FILENO);
  if (rc == 0 && child_out >= 0)
    rc = posix_spawn_file_actions_adddup2(&spawn.Actions, child_out, STDOUT_FILENO);
  if (rc == 0 && child_err >= 0)
    rc = posix_spawn_file_actions_adddup2(&spawn.Actions, child_err, STDERR_FILENO);
  // A passed descriptor is copied above those the child arranges first, then put on 3.
  int pass_fd = -1;
  FdGuard pass_guard{{&pass_fd}};
  if (rc == 0 && opts.PassFd >= 0) {
    pass_fd = ::fcntl(opts.PassFd, F_DUPFD_CLOEXEC, 10);
    rc = pass_fd < 0 ? errno : posix_spawn_file_actions_adddup2(&spawn.Actions, pass_fd, 3);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&spawn.Actions, pass_fd >= 0 ? 4 : 3);
  if (rc == 0 && dir != nullptr) rc = posix_spawn_file_actions_addchdir_np(&spawn.Actions, dir);
  if (rc != 0) return Fail(ErrnoError(Sprintf("start %s", programName(opts)), rc));

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &spawn.Actions, &spawn.Attr, argv.data(), envp.data());
  if (rc == ENOEXEC) {
    // A script without "#!" runs through /bin/sh, as the C library's exec functions that search
    // do for such a file.
    std::vector<char*> sh_argv;
    sh_argv.reserve(argv.size() + 1);
    sh_argv.push_back(const_cast<char*>("/bin/sh"));
    sh_argv.push_back(program.data());
    sh_argv.insert(sh_argv.end(), argv.begin() + 1, argv.end());
    rc = ::posix_spawn(&pid, "/bin/sh", &spawn.Actions, &spawn.Attr, sh_argv.data(), envp.data());
  }
  if (rc != 0) {
    if (cannotEnter(dir)) return Fail(ErrnoError(Sprintf("chdir %s", opts.Dir), rc));
    const std::string& prog = programName(opts);
    if (rc == ENOENT && prog.find('/') == std::string::npos) {
      return Fail(Error::Wrap(Sprintf("exec: %q: executable file not found in $PATH", prog), ErrNotExist));
    }
    return Fail(ErrnoError(Sprintf("exec %s", prog), rc));
  }

  // Parent: the child's ends are closed here so that EOF arrives when the child (and anything it
  // started) is done with them.
  closeFd(in_r);
  closeFd(out_w);
  closeFd(err_w);
  closeFd(null_fd);
  closeFd(null_err);

  Process p;
  p.pid_ = pid;
  p.new_session_ = opts.NewSession;
  p.stdin_fd_ = in_w;
  p.stdout_fd_ = out_r;
  p.stderr_fd_ = err_r;
  in_w = out_r = err_r = -1;
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      new_session_(std::exchange(o.new_session_, false)),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      stderr_fd_(std::exchange(o.stderr_fd_, -1)),
      status_(std::exchange(o.status_, std::nullopt)),
      term_signal_(std::exchange(o.term_signal_, 0)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    new_session_ = std::exchange(o.new_session_, false);
    stdin_fd_ = std::exchange(o.stdin_fd_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    stderr_fd_ = std::exchange(o.stderr_fd_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
    term_signal_ = std::exchange(o.term_signal_, 0);
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  // The pipes first: a child blocked writing to a full pipe then sees EPIPE rather than waiting.
  closeFd(stdin_fd_);
  closeFd(stdout_fd_);
  closeFd(stderr_fd_);
  if (pid_ > 0 && !status_) {
    Kill();
    (void)Wait();
  }
  pid_ = -1;
  new_session_ = false;
  status_.reset();
  term_signal_ = 0;
}

void Process::CloseStdin() { closeFd(stdin_fd_); }
void Process::CloseStdout() { closeFd(stdout_fd_); }
void Process::CloseStderr() { closeFd(stderr_fd_); }

Status Process::Signal(int sig, bool group) {
  if (pid_ <= 0) return Fail("os: process not initialized");
  if (group) {
    // The group id outlives the leader while members remain, and the kernel does not hand out a
    // pid that is still a group id, so the group can be signalled even after the leader was
    // reaped (its children may still be running).
    if (::kill(-pid_, sig) != 0) {
      if (errno == ESRCH && status_) return Fail("os: process already finished");
      return Fail(ErrnoError("kill", errno));
    }
    return Ok();
  }
  // Once reaped the pid may belong to another program: never signal it.
  if (status_) return Fail("os: process already finished");
  if (::kill(pid_, sig) != 0) return Fail(ErrnoError("kill", errno));
  return Ok();
}

void Process::Kill() {
  // Once reaped, the pid may already belong to another program.
  if (pid_ <= 0 || status_) return;
  // A child still unreaped keeps its pid, so its group id cannot have been handed out again.
  const bool leader = new_session_ || ::getpgid(pid_) == pid_;
  (void)Signal(SIGKILL, leader);
}

Result<int> Process::Wait() {
  if (status_) return *status_;
  // waitpid(-1) would reap any child of penlark's.
  if (pid_ <= 0) return Fail("os: process not initialized");
  int status = 0;
  pid_t r = RetryEintr([&] { return ::waitpid(pid_, &status, 0); });
  if (r < 0) return Fail(ErrnoError("wait", errno));
  status_ = decodeStatus(status);
  if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
  return *status_;
}

std::optional<int> Process::TryWait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r = RetryEintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
  if (r <= 0) return std::nullopt;
  status_ = decodeStatus(status);
  if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
  return status_;
}

namespace {

// A descriptor that becomes readable when the child exits, without reaping it (so its pid, and
// its group id, stay its own until Wait); -1 when the kernel has no pidfd.
int openExitFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#endif
  (void)pid;
  return -1;
}

// Whether the child has exited, without reaping it.
bool exitedNoReap(pid_t pid) {
  siginfo_t info{};
  if (RetryEintr(
          [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT); }) < 0) {
    return true;  // not our child any more: nothing to wait for
  }
  return info.si_pid == pid;
}

// How often the child is checked when no exit descriptor is available.
constexpr auto kExitCheckInterval = std::chrono::milliseconds(50);

}  // namespace

Result<RunResult> RunProcess(const Context& ctx, ProcessOptions opts, std::string_view input,
                             const RunOptions& run) {
  // A child that exits without reading its input must give EPIPE, not kill penlark.
  IgnoreSigpipe();
  if (auto err = ctx.Err()) return Fail(*err);
  if (!input.empty()) opts.PipeStdin = true;

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(ErrnoError("eventfd", errno));
  int exit_fd = -1;
  struct FdsGuard {
    int& Wake;
    int& Exit;
    ~FdsGuard() {
      closeFd(Wake);
      closeFd(Exit);
    }
  } fds_guard{wake, exit_fd};

  PL_ASSIGN_OR_RETURN(auto proc, Process::Start(opts));
  if (run.OnStart) run.OnStart(proc.Pid());
  exit_fd = openExitFd(proc.Pid());
  std::atomic<bool> killed{false};
  DoneRegistration reg = ctx.OnDone([&] {
    killed.store(true);
    // The child is not reaped before this registration is released, so its pid is still ours.
    proc.Kill();
    uint64_t one = 1;
    ssize_t ignored = ::write(wake, &one, sizeof one);
    (void)ignored;
  });

  if (proc.StdinFd() >= 0) {
    ::fcntl(proc.StdinFd(), F_SETFL, ::fcntl(proc.StdinFd(), F_GETFL) | O_NONBLOCK);
    if (input.empty()) proc.CloseStdin();
  }

  RunResult result;
  bool exited = false;
  std::optional<SteadyTime> close_by;
  char buf[65536];
  for (;;) {
    const bool was_killed = killed.load();
    if (was_killed && !run.CloseWait) break;
    const bool outputs_open = proc.StdoutFd() >= 0 || proc.StderrFd() >= 0;
    const bool pipes_open = outputs_open || proc.StdinFd() >= 0;
    // Without an exit descriptor the child is looked at when its exit matters: a limit runs from
    // it, or nothing else is left to wait for.
    const bool check_exit = exit_fd < 0 && (run.CloseWait || !pipes_open);
    if (check_exit && !exited) exited = exitedNoReap(proc.Pid());
    if (exited || was_killed) {
      // Nobody reads the input of a child that is gone.
      proc.CloseStdin();
      if (!outputs_open) break;
      if (run.CloseWait && !close_by) close_by = std::chrono::steady_clock::now() + *run.CloseWait;
    }

    int timeout_ms = -1;
    if (close_by) {
      auto left = *close_by - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) break;
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    if (check_exit && !exited) {
      int check = static_cast<int>(kExitCheckInterval.count());
      timeout_ms = timeout_ms < 0 ? check : std::min(timeout_ms, check);
    }

    pollfd fds[5];
    nfds_t nfds = 0;
    int in_idx = -1, out_idx = -1, err_idx = -1, exit_idx = -1;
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
    if (exit_fd >= 0 && !exited) {
      exit_idx = static_cast<int>(nfds);
      fds[nfds++] = {exit_fd, POLLIN, 0};
    }
    // Once killed the wake descriptor stays readable; the flag has been seen by then.
    if (!was_killed) fds[nfds++] = {wake, POLLIN, 0};
    if (::poll(fds, nfds, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      reg.Release();
      proc.Kill();
      (void)proc.Wait();
      return Fail(ErrnoError("poll", err));
    }
    if (exit_idx >= 0 && fds[exit_idx].revents != 0) exited = true;
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      ssize_t n = ::write(proc.StdinFd(), input.data(), input.size());
      if (n > 0) {
        input.remove_prefix(static_cast<size_t>(n));
        if (input.empty()) proc.CloseStdin();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // EPIPE: the child stopped reading. Whatever it did not read is simply not delivered.
        proc.CloseStdin();
      }
    }
    auto drain = [&](int idx, OutputStream which, std::string& text, bool& truncated,
                     void (Process::*close)()) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t n = RetryEintr([&] { return ::read(fds[idx].fd, buf, sizeof buf); });
      if (n > 0) {
        std::string_view chunk(buf, static_cast<size_t>(n));
        if (run.OnChunk) run.OnChunk(which, chunk);
        if (run.MaxOutputBytes > 0) {
          size_t room = run.MaxOutputBytes > text.size() ? run.MaxOutputBytes - text.size() : 0;
          if (chunk.size() > room) {
            chunk = chunk.substr(0, room);
            truncated = true;
          }
        }
        text.append(chunk);
      } else if (n == 0 || errno != EAGAIN) {
        (proc.*close)();
      }
    };
    drain(out_idx, OutputStream::Stdout, result.StdoutText, result.StdoutTruncated, &Process::CloseStdout);
    drain(err_idx, OutputStream::Stderr, result.StderrText, result.StderrTruncated, &Process::CloseStderr);
  }

  // After Release the kill callback can no longer run, so reaping cannot race with it.
  reg.Release();
  proc.CloseStdin();
  proc.CloseStdout();
  proc.CloseStderr();
  auto code = proc.Wait();
  if (killed.load()) {
    result.Canceled = ctx.Err().value_or(ErrCanceled);
    if (!run.KeepOutputOnCancel) return Fail(*result.Canceled);
  }
  if (!code) return Fail(code.error());
  result.ExitCode = *code;
  result.Signal = proc.TermSignal();
  return result;
}

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace penlark::base
