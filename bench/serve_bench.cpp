// The event stream under load on loopback: 16 browser-like clients read GET /events while one
// more client connects and never reads. 10,000 events are emitted per run: text deltas with an
// approval request every 100 and the end of a turn every 500. Reported per run:
//   emit_ns        time of one Emit (encoding once, offering to every queue): the fan-out cost;
//   emit_max_us    the slowest Emit: the stalled client must never make it wait;
//   p50_us, p99_us latency from Emit to a client reading the payload;
//   delivered      share of text deltas the live clients received (a lagging reader may lose some);
//   control_ok     1 when every live client got every approval and turn end, in order;
//   rss_growth_kb  resident memory after the run less before it (bounded: queues hold 64 payloads).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/control.h"
#include "serve/broadcaster.h"
#include "serve/server.h"

namespace {

using namespace penlark;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr int kEvents = 10000;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

long rssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct ClientLog {
  std::vector<int64_t> Latencies;
  std::vector<int> Control;  // sequence numbers of approvals and turn ends, as read
  int Texts = 0;
  std::atomic<bool> Connected{false};
};

// Parses the stream: each payload's text is "<seq>:<emit ns>".
void readStream(int port, const std::string& token, ClientLog& log, std::atomic<bool>& stop) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(60, 0);
  std::string buf;
  cli.Get(("/events?token=" + token).c_str(), [&](const char* data, size_t n) {
    const int64_t at = nowNs();
    buf.append(data, n);
    log.Connected = true;
    size_t end;
    while ((end = buf.find("\n\n")) != std::string::npos) {
      std::string frame = buf.substr(0, end);
      buf.erase(0, end + 2);
      if (frame.rfind("data: ", 0) != 0) continue;
      const size_t t = frame.find("\"text\":\"");
      if (t == std::string::npos) continue;
      const size_t colon = frame.find(':', t + 8);
      const int seq = std::stoi(frame.substr(t + 8, colon - t - 8));
      const int64_t sent = std::stoll(frame.substr(colon + 1));
      log.Latencies.push_back(at - sent);
      if (frame.find("\"kind\":\"text\"") != std::string::npos) {
        ++log.Texts;
      } else {
        log.Control.push_back(seq);
      }
    }
    return !stop.load();
  });
}

void BM_EventStreamLoad(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto bc = serve::NewBroadcaster();
    auto ctrl = control::New(control::Options{});
    auto srv = serve::New(ctrl, bc, serve::Options{.LoadTitleProvider = false});
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    std::promise<int> bound;
    auto port_f = bound.get_future();
    auto run = std::async(std::launch::async, [&, ctx = ctx] {
      return srv->RunGraceful(ctx, "127.0.0.1", 0, [&](int p) { bound.set_value(p); });
    });
    const int port = port_f.get();
    std::atomic<bool> stop{false};
    std::vector<ClientLog> logs(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients - 1; ++i) {
      clients.emplace_back([&, i] { readStream(port, srv->Token(), logs[i], stop); });
    }
    // The stalled client: asks for the stream and never reads a byte.
    int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) state.SkipWithError("connect");
    const std::string req = "GET /events?token=" + srv->Token() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(port) + "\r\n\r\n";
    (void)!::write(stalled, req.data(), req.size());
    const auto wait_until = Clock::now() + std::chrono::seconds(10);
    while (bc->Subscribers() < static_cast<size_t>(kClients) && Clock::now() < wait_until) std::this_thread::yield();
    const long rss_before = rssKb();
    state.ResumeTiming();

    int64_t emit_total = 0;
    int64_t emit_max = 0;
    for (int i = 0; i < kEvents; ++i) {
      event::Event e;
      e.Kind = i % 500 == 499 ? event::Kind::TurnDone
               : i % 100 == 99 ? event::Kind::ApprovalRequest
                               : event::Kind::Text;
      e.Text = std::to_string(i) + ":" + std::to_string(nowNs());
      const int64_t t0 = nowNs();
      bc->Emit(e);
      const int64_t d = nowNs() - t0;
      emit_total += d;
      emit_max = std::max(emit_max, d);
      if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::microseconds(500));  // a model's pace
    }

    state.PauseTiming();
    // Wait (bounded) for the live clients to read the last control event.
    const auto drain_until = Clock::now() + std::chrono::seconds(20);
    auto done = [&] {
      for (int i = 0; i < kClients - 1; ++i) {
        if (logs[i].Control.empty() || logs[i].Control.back() != kEvents - 1) return false;
      }
      return true;
    };
    while (!done() && Clock::now() < drain_until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const long rss_after = rssKb();
    stop = true;
    cancel();
    (void)run.get();
    for (auto& t : clients) t.join();
    ::close(stalled);

    std::vector<int> want;
    for (int i = 0; i < kEvents; ++i) {
      if (i % 100 == 99) want.push_back(i);
    }
    bool control_ok = true;
    std::vector<int64_t> lat;
    int64_t texts = 0;
    for (int i = 0; i < kClients - 1; ++i) {
      control_ok = control_ok && logs[i].Control == want;
      lat.insert(lat.end(), logs[i].Latencies.begin(), logs[i].Latencies.end());
      texts += logs[i].Texts;
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[static_cast<size_t>(p * (lat.size() - 1))] / 1000.0; };
    state.counters["emit_ns"] = static_cast<double>(emit_total) / kEvents;
    state.counters["emit_max_us"] = emit_max / 1000.0;
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["delivered"] =
        static_cast<double>(texts) / ((kClients - 1) * static_cast<double>(kEvents - static_cast<int>(want.size())));
    state.counters["control_ok"] = control_ok ? 1 : 0;
    state.counters["rss_growth_kb"] = static_cast<double>(rss_after - rss_before);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_EventStreamLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
