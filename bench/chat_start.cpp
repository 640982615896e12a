// The chat on a pseudo-terminal: time from `penlark chat` to its first frame (an empty project, no
// tool servers), the same for resuming a session of 10,000 messages, and ten seconds of idling
// after the first frame: bytes written, CPU time used, and the resident set, new and resumed.
//
//   chat_start <path to penlark> [runs]
//
// A scratch home holds a configuration with one provider (never called) and a dark theme, so no
// background query waits on the terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "spawn_timing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Child {
  pid_t Pid = -1;
  int Master = -1;
  Clock::time_point Started{};  // just before the spawn
};

// Starts `penlark chat` (or `chat -c`) on a new pseudo-terminal of 120x40 as its controlling
// terminal, with posix_spawn like `penlark version` is started, so that both figures carry the same
// cost of starting a process: a fork of this program would add its own copy-on-write faults to
// the chat's figure alone.
Child start(const std::string& penlark, const std::string& home, const std::string& project, bool resume) {
  Child c;
  c.Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (c.Master < 0 || grantpt(c.Master) != 0 || unlockpt(c.Master) != 0) return c;
  char slave[128];
  if (ptsname_r(c.Master, slave, sizeof slave) != 0) return c;
  winsize ws{};
  ws.ws_col = 120;
  ws.ws_row = 40;
  ioctl(c.Master, TIOCSWINSZ, &ws);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("TERM=") ||
        kv.starts_with("BENCH_KEY=")) {
      continue;
    }
    env.emplace_back(kv);
  }
  env.push_back("HOME=" + home);
  env.push_back("TERM=xterm-256color");
  env.push_back("BENCH_KEY=sk-bench");
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{penlark, "chat"};
  if (resume) args.push_back("-c");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A new session, then the terminal opened in it: the first terminal a session leader opens
  // becomes its controlling terminal.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, project.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, slave, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  c.Started = Clock::now();
  if (posix_spawn(&c.Pid, penlark.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) c.Pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return c;
}

// Reads until the output holds marker or the time runs out; returns the bytes read.
size_t readUntil(int fd, const std::string& marker, std::chrono::milliseconds limit, std::string& seen) {
  const auto end = Clock::now() + limit;
  size_t total = 0;
  char buf[65536];
  while (Clock::now() < end) {
    if (!marker.empty() && seen.find(marker) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    seen.append(buf, static_cast<size_t>(n));
    if (seen.size() > (1u << 20)) seen.erase(0, seen.size() - (1u << 19));
  }
  return total;
}

// utime + stime of the process in milliseconds.
double cpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> f;
  std::string cur;
  for (char ch : s.substr(close + 2)) {
    if (ch == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  // Fields after the command: state is 0, utime 11, stime 12.
  if (f.size() < 13) return -1;
  return (std::stod(f[11]) + std::stod(f[12])) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double rssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

void stop(Child& c) {
  if (c.Pid > 0) {
    kill(c.Pid, SIGTERM);
    int status = 0;
    waitpid(c.Pid, &status, 0);
  }
  if (c.Master >= 0) close(c.Master);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: chat_start <penlark> [runs]\n");
    return 2;
  }
  const std::string penlark = fs::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  char tmpl[] = "/tmp/chat-start-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl, home = root + "/home", project = root + "/project";
  fs::create_directories(home + "/.config/penlark/sessions");
  fs::create_directories(project);
  std::ofstream(home + "/.config/penlark/config.toml") << "default_model = \"bench\"\n\n[ui]\ntheme = \"dark\"\n\n"
                                                          "[[providers]]\nname = \"bench\"\nkind = \"openai\"\n"
                                                          "base_url = \"http://127.0.0.1:9/v1/\"\nmodel = \"m1\"\n"
                                                          "api_key_env = \"BENCH_KEY\"\n\n[codegraph]\nenabled = false\n";

  // `penlark version` runs alternate with the chat starts, so the start figure can be read against
  // the bare process start of the same moment on a loaded machine.
  std::vector<double> fresh, resumed, version;
  for (int i = 0; i < runs; ++i) {
    const double v = penlark::bench::SpawnMicros({penlark, "version"}, environ);
    if (v >= 0) version.push_back(v / 1000.0);
    Child c = start(penlark, home, project, false);
    std::string seen;
    readUntil(c.Master, "penlark chat", std::chrono::seconds(10), seen);
    fresh.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.Started).count());
    stop(c);
    // A new chat saves nothing until a turn; its session file does not disturb the resume case.
  }

  // Idle: ten seconds after the first frame (and a second to settle).
  double idle_cpu = -1, idle_rss_new = -1;
  size_t idle_bytes = 0;
  {
    Child c = start(penlark, home, project, false);
    std::string seen;
    readUntil(c.Master, "penlark chat", std::chrono::seconds(10), seen);
    readUntil(c.Master, "", std::chrono::seconds(1), seen);
    const double cpu0 = cpuMs(c.Pid);
    idle_bytes = readUntil(c.Master, "", std::chrono::seconds(10), seen);
    idle_cpu = cpuMs(c.Pid) - cpu0;
    idle_rss_new = rssMb(c.Pid);
    stop(c);
  }

  // A session of 10,000 messages, the last one a marker the first frame shows.
  {
    std::ofstream s(home + "/.config/penlark/sessions/20260101-000000.000000000-bench.jsonl");
    s << "{\"role\":\"system\",\"content\":\"sys\"}\n";
    for (int i = 1; i < 9999; ++i) {
      s << (i % 2 == 1 ? "{\"role\":\"user\",\"content\":\"question " : "{\"role\":\"assistant\",\"content\":\"answer ")
        << i << " with a few more words in it\"}\n";
    }
    s << "{\"role\":\"assistant\",\"content\":\"LAST-MESSAGE-MARKER\"}\n";
  }
  double idle_rss_resumed = -1;
  for (int i = 0; i < std::max(1, runs / 2); ++i) {
    Child c = start(penlark, home, project, true);
    std::string seen;
    readUntil(c.Master, "LAST-MESSAGE-MARKER", std::chrono::seconds(30), seen);
    resumed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.Started).count());
    if (i == 0) {
      readUntil(c.Master, "", std::chrono::seconds(1), seen);
      idle_rss_resumed = rssMb(c.Pid);
    }
    stop(c);
  }

  const double version_ms = penlark::bench::Median(version);
  std::printf("chat start to first frame (median of %d): %.1f ms (target 50 ms); `penlark version` %.1f ms, "
              "difference %.1f ms\n",
              runs, penlark::bench::Median(fresh), version_ms, penlark::bench::Median(fresh) - version_ms);
  std::printf("resume of 10,000 messages to first frame (median of %d): %.1f ms (target 500 ms)\n",
              static_cast<int>(resumed.size()), penlark::bench::Median(resumed));
  std::printf("10 s idle: %zu bytes written (target 0), %.1f ms CPU (target 10 ms)\n", idle_bytes, idle_cpu);
  std::printf("idle RSS: %.1f MB new (target 25 MB), %.1f MB with 10,000 messages (target 150 MB)\n", idle_rss_new,
              idle_rss_resumed);
  fs::remove_all(root);
  return 0;
}
