// Whole-process start-up: times many runs of `<penlark> version` and of /bin/true, alternating,
// and reports the median of each and their ratio. The ratio is the figure to compare between
// machines; the absolute times depend on the machine's load.
//
//   process_start <path to penlark> [runs]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs argv with output to /dev/null; returns the wall time in microseconds, or -1 on failure.
double runOnce(const std::vector<std::string>& argv, char** envp) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <penlark binary> [runs]\n", argv[0]);
    return 2;
  }
  const std::string penlark = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 300;

  // The child runs in a temporary home so that nothing reads or writes the user's files.
  char tmpl[] = "/tmp/penlark-start-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string home = tmpl;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("XDG_CACHE_HOME="))
      continue;
    env.emplace_back(kv);
  }
  env.push_back("HOME=" + home);
  env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
  env.push_back("XDG_CACHE_HOME=" + home + "/.cache");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::vector<std::string> pl = {penlark, "version"};
  const std::vector<std::string> tr = {"/bin/true"};
  for (int i = 0; i < 10; ++i) {  // warm the page cache
    if (runOnce(pl, envp.data()) < 0 || runOnce(tr, envp.data()) < 0) {
      std::fprintf(stderr, "process_start: %s version or /bin/true failed\n", penlark.c_str());
      std::filesystem::remove_all(home);
      return 1;
    }
  }
  std::vector<double> t_pl, t_true;
  for (int i = 0; i < runs; ++i) {
    t_pl.push_back(runOnce(pl, envp.data()));
    t_true.push_back(runOnce(tr, envp.data()));
  }
  std::filesystem::remove_all(home);
  const double m_pl = median(t_pl), m_true = median(t_true);
  std::printf(
      "process start (%d runs each, median): penlark version %.0f us, /bin/true %.0f us, ratio %.2f\n", runs,
      m_pl, m_true, m_pl / m_true);
  return 0;
}
