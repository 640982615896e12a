// Whole-process timing of the command line's quick forms against `penlark version`: `--help`,
// `penlark` without arguments (no terminal, so the welcome screen's static panel over the
// configuration below), and `run` of a task whose answer is one chunk from a loopback model
// service in this process (no MCP servers, code intelligence off), with the sandbox probe's record
// of an earlier run in place and, for comparison, without one (the first run of a boot). Runs
// alternate; the medians and each form's excess over `version` are reported, the excess being the
// figure to hold (the target is 50 ms at most).
//
//   cli_start <path to penlark> [runs]
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "spawn_timing.h"

extern char** environ;

namespace {

using penlark::bench::Median;
using penlark::bench::SpawnMicros;

// A model service on 127.0.0.1 that answers every request with the same one-chunk stream.
class OneChunkServer {
 public:
  OneChunkServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("cli_start: listen");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneChunkServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  void serve() {
    static const std::string kBody =
        "data: {\"id\":\"b\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":"
        "{\"role\":\"assistant\",\"content\":\"done\"},\"finish_reason\":null}]}\n\n"
        "data: {\"id\":\"b\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{},"
        "\"finish_reason\":\"stop\"}]}\n\n"
        "data: [DONE]\n\n";
    static const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                                      std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + kBody;
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Read the head, then as many body bytes as it announces.
      std::string req;
      char buf[8192];
      size_t need = std::string::npos;
      while (need == std::string::npos || req.size() < need) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        if (need == std::string::npos) {
          size_t end = req.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          size_t body = 0;
          std::string lower = req.substr(0, end);
          std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
          if (size_t p = lower.find("content-length:"); p != std::string::npos) {
            body = std::strtoul(lower.c_str() + p + 15, nullptr, 10);
          }
          need = end + 4 + body;
        }
      }
      (void)!::write(c, kReply.data(), kReply.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <penlark binary> [runs]\n", argv[0]);
    return 2;
  }
  // Absolute: the children start in the project directory.
  const std::string penlark = std::filesystem::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 100;

  OneChunkServer server;
  // The children run in a temporary home and project so that nothing reads the user's files.
  char tmpl[] = "/tmp/penlark-cli-start-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string home = tmpl;
  const std::string project = home + "/project";
  std::filesystem::create_directories(project);
  const std::string config = "default_model = \"bench\"\nlanguage = \"en\"\n\n[[providers]]\nname = \"bench\"\n"
                             "kind = \"openai\"\nbase_url = \"http://127.0.0.1:" +
                             std::to_string(server.Port()) +
                             "/v1/\"\nmodel = \"m\"\napi_key_env = \"PL_BENCH_KEY\"\n\n[codegraph]\nenabled = false\n";
  // Two configuration folders with the same file: "steady" keeps the sandbox probe's record, as
  // a user's does after the first run of a boot; in "unrecorded" its cache folder is a file, so
  // every run probes as the first one of a boot does.
  for (const char* dir : {"/steady/penlark", "/unrecorded/penlark"}) {
    std::filesystem::create_directories(home + dir);
    std::ofstream(home + dir + "/config.toml") << config;
  }
  std::ofstream(home + "/unrecorded/penlark/cache") << "not a folder\n";
  std::vector<std::string> base_env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("XDG_CACHE_HOME="))
      continue;
    base_env.emplace_back(kv);
  }
  base_env.push_back("HOME=" + home);
  base_env.push_back("XDG_CACHE_HOME=" + home + "/.cache");
  base_env.push_back("PL_BENCH_KEY=k");
  std::vector<std::string> steady_env = base_env, unrecorded_env = base_env;
  steady_env.push_back("XDG_CONFIG_HOME=" + home + "/steady");
  unrecorded_env.push_back("XDG_CONFIG_HOME=" + home + "/unrecorded");
  auto pointers = [](std::vector<std::string>& env) {
    std::vector<char*> out;
    for (auto& e : env) out.push_back(e.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> steady = pointers(steady_env), unrecorded = pointers(unrecorded_env);

  struct Form {
    std::string Label;
    std::vector<std::string> Argv;
    char** Env;
  };
  const std::vector<Form> forms = {
      {"version", {penlark, "version"}, steady.data()},
      {"--help", {penlark, "--help"}, steady.data()},
      {"(panel)", {penlark}, steady.data()},
      {"run", {penlark, "run", "say done"}, steady.data()},
      {"run (probing)", {penlark, "run", "say done"}, unrecorded.data()},
  };
  for (int i = 0; i < 5; ++i) {  // warm the page cache
    for (const auto& f : forms) {
      if (SpawnMicros(f.Argv, f.Env, project) < 0) {
        std::fprintf(stderr, "cli_start: penlark %s failed\n", f.Label.c_str());
        std::filesystem::remove_all(home);
        return 1;
      }
    }
  }
  std::vector<std::vector<double>> times(forms.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t f = 0; f < forms.size(); ++f) times[f].push_back(SpawnMicros(forms[f].Argv, forms[f].Env, project));
  }
  std::filesystem::remove_all(home);
  const double base = Median(times[0]);
  std::printf("cli start (%d runs each, median): penlark version %.1f ms\n", runs, base / 1000);
  for (size_t f = 1; f < forms.size(); ++f) {
    const double m = Median(times[f]);
    const double excess = (m - base) / 1000;
    std::printf("  penlark %-14s %.1f ms, %+.1f ms over version (target <= 50 ms)%s\n", forms[f].Label.c_str(),
                m / 1000, excess, excess <= 50 ? "" : "  OVER");
  }
  return 0;
}
