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

#include "spawn_timing.h"

extern char** environ;

namespace {

using penlark::bench::Median;
using penlark::bench::SpawnMicros;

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
    if (SpawnMicros(pl, envp.data()) < 0 || SpawnMicros(tr, envp.data()) < 0) {
      std::fprintf(stderr, "process_start: %s version or /bin/true failed\n", penlark.c_str());
      std::filesystem::remove_all(home);
      return 1;
    }
  }
  std::vector<double> t_pl, t_true;
  for (int i = 0; i < runs; ++i) {
    t_pl.push_back(SpawnMicros(pl, envp.data()));
    t_true.push_back(SpawnMicros(tr, envp.data()));
  }
  std::filesystem::remove_all(home);
  const double m_pl = Median(t_pl), m_true = Median(t_true);
  std::printf(
      "process start (%d runs each, median): penlark version %.0f us, /bin/true %.0f us, ratio %.2f\n", runs,
      m_pl, m_true, m_pl / m_true);
  return 0;
}
