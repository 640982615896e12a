// The editor server. Updates: text chunks through the session's update sink and the connection
// into a pipe that a reader task drains, reported as notifications per second (the aim is at
// least 200,000 on one core). Reading: one request line of 1 MiB and one of 32 MiB through
// Conn::Serve from a pipe, reported as time per MiB (it should not grow with the line: linear
// time) and the growth of the peak resident size while the line is read, in lines (about one).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "acp/acp.h"
#include "acp/conn.h"
#include "base/fs.h"
#include "bench/peak_memory.h"

namespace {

namespace acp = penlark::acp;


void BM_TextChunksThroughTheSink(benchmark::State& state) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::thread drain([fd = p[0]] {
    char buf[1 << 16];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  {
    acp::Conn conn(-1, p[1]);
    acp::UpdateSink sink(conn, "3f0e3c1a-7a4e-4b8e-9a51-0c2d3e4f5a6b");
    penlark::event::Event e;
    e.Kind = penlark::event::Kind::Text;
    e.Text = "a few words of the answer ";
    for (auto _ : state) sink.Emit(e);
  }
  ::close(p[1]);
  drain.join();
  ::close(p[0]);
  state.counters["notifications_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_TextChunksThroughTheSink)->UseRealTime();

void BM_ReadLongLine(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"len","params":")";
  const std::string line = head + std::string((mib << 20) - head.size() - 3, 'x') + "\"}\n";
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  double peak_over_line = 0;
  double elapsed_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    penlark::bench::ResetPeak();
    const double before = penlark::bench::StatusKB("VmRSS");
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    std::thread writer = penlark::bench::FeedAndClose(p[1], line);
    {
      acp::Conn conn(p[0], null_fd);
      conn.Handle("len", [](const penlark::base::Context&, std::string_view params)
                             -> penlark::base::Result<penlark::base::json::Value> { return params.size(); });
      auto st = conn.Serve(penlark::base::Context::Background());
      if (!st) state.SkipWithError(st.error().Message().c_str());
    }
    writer.join();
    ::close(p[0]);
    elapsed_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    peak_over_line = std::max(peak_over_line, (penlark::bench::StatusKB("VmHWM") - before) * 1024 / static_cast<double>(mib << 20));
    state.ResumeTiming();
  }
  ::close(null_fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  state.counters["line_MiB"] = static_cast<double>(mib);
  state.counters["peak_per_line"] = peak_over_line;
  if (state.iterations() > 0) {
    state.counters["ms_per_MiB"] = elapsed_ms / static_cast<double>(state.iterations()) / static_cast<double>(mib);
  }
}

BENCHMARK(BM_ReadLongLine)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
