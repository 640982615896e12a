// What starting a child costs penlark itself: the CPU time of this process (all its threads, not
// the child's) for one short program started, read to its end and waited for, and then for a
// pass that writes to every eighth page of the heap, as a session's work between two shell lines
// does. The process holds nine threads and a heap of 256 MiB, as a long session's does. Each
// iteration starts the program the old way (fork and exec, in a minimal copy kept here for the
// comparison) and through base::RunProcess, one after the other, so the counters compare them
// under the same load: the start itself (fork_start_cpu_ms, spawn_start_cpu_ms), the pass after
// it (fork_after_cpu_ms, spawn_after_cpu_ms: after a fork every page written takes a fault), and
// spawn_vs_fork, the ratio of the two totals (under 1: the way base::Process starts children
// costs less).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"

extern char** environ;

namespace {

constexpr size_t kHeapBytes = size_t{256} << 20;
constexpr size_t kPage = 4096;
constexpr size_t kPassStride = 8 * kPage;
constexpr int kOtherThreads = 8;

double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Eight threads that wait for the end of the run, beside the benchmark's own.
class IdleThreads {
 public:
  IdleThreads() {
    for (int i = 0; i < kOtherThreads; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return done_; });
      });
    }
  }
  ~IdleThreads() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// One byte written in every eighth page of the heap: the pages a session's work touches.
void touch(char* heap, unsigned char value) {
  for (size_t at = 0; at < kHeapBytes; at += kPassStride) heap[at] = static_cast<char>(value);
  benchmark::ClobberMemory();
}

// The way children were started before: fork, then in the child the signal mask and SIGPIPE
// reset, the standard descriptors set, every other one marked close-on-exec, and exec.
bool forkAndExec(const char* program) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  char* argv[] = {const_cast<char*>(program), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::syscall(SYS_close_range, 3U, ~0U, 1U << 2);
    ::execve(program, argv, environ);
    ::_exit(127);
  }
  ::close(null_in);
  ::close(out[1]);
  char buf[512];
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool spawn(const char* program) {
  penlark::base::ProcessOptions opts;
  opts.Argv = {program};
  opts.StdinNull = true;
  auto r = penlark::base::RunProcess(penlark::base::Context::Background(), opts);
  return r && r->ExitCode == 0;
}

void BM_ShellCallCost(benchmark::State& state) {
  const char* program = "/bin/true";
  IdleThreads others;
  std::unique_ptr<char[]> heap(new char[kHeapBytes]);
  std::memset(heap.get(), 1, kHeapBytes);
  double fork_start = 0, fork_after = 0, spawn_start = 0, spawn_after = 0;
  unsigned char value = 0;
  for (auto _ : state) {
    const double t0 = cpuSeconds();
    const bool forked = forkAndExec(program);
    const double t1 = cpuSeconds();
    touch(heap.get(), ++value);
    const double t2 = cpuSeconds();
    const bool spawned = spawn(program);
    const double t3 = cpuSeconds();
    touch(heap.get(), ++value);
    const double t4 = cpuSeconds();
    if (!forked || !spawned) {
      state.SkipWithError("the program did not run");
      return;
    }
    fork_start += t1 - t0;
    fork_after += t2 - t1;
    spawn_start += t3 - t2;
    spawn_after += t4 - t3;
  }
  const auto ms = [&](double total) { return total / static_cast<double>(state.iterations()) * 1e3; };
  state.counters["fork_start_cpu_ms"] = ms(fork_start);
  state.counters["fork_after_cpu_ms"] = ms(fork_after);
  state.counters["spawn_start_cpu_ms"] = ms(spawn_start);
  state.counters["spawn_after_cpu_ms"] = ms(spawn_after);
  state.counters["spawn_vs_fork"] = (spawn_start + spawn_after) / (fork_start + fork_after);
}
BENCHMARK(BM_ShellCallCost)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
