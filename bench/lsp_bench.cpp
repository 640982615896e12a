// Language servers. Frames: reading one 1 MiB and one 32 MiB frame from a pipe (a writer task
// feeds it), reported as time per MiB (it should not grow with the frame: linear time) and the
// growth of the peak resident size while one frame is read, in frames (about one, not many).
// Synchronisation: a repeated query's sync of an unchanged file (a file status, nothing sent),
// against a sync after each change (the whole text sent), through the scripted test server; the
// counter sent_after_first counts the messages the repeated syncs sent (0).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/fdreader.h"
#include "base/fs.h"
#include "bench/peak_memory.h"
#include "lsp/client.h"
#include "lsp/conn.h"

namespace {

namespace stdfs = std::filesystem;
namespace lsp = penlark::lsp;


void BM_ReadFrame(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  const std::string frame = lsp::EncodeFrame(R"({"jsonrpc":"2.0","id":1,"result":")" +
                                             std::string((mib << 20) - 40, 'x') + R"("})");
  double peak_over_frame = 0;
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
    std::thread writer = penlark::bench::FeedAndClose(p[1], frame);
    {
      penlark::base::FdReader r(p[0]);
      auto body = lsp::ReadFrame(r);
      if (!body) state.SkipWithError(body.error().Message().c_str());
      benchmark::DoNotOptimize(body);
    }
    writer.join();
    ::close(p[0]);
    elapsed_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    peak_over_frame = std::max(peak_over_frame, (penlark::bench::StatusKB("VmHWM") - before) * 1024 / static_cast<double>(mib << 20));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.counters["frame_MiB"] = static_cast<double>(mib);
  // Growth of the resident size while one frame is read, in frames: the body and the reader's
  // buffer, with the body's own growth on the way.
  state.counters["peak_per_frame"] = peak_over_frame;
  if (state.iterations() > 0) {
    state.counters["ms_per_MiB"] = elapsed_ms / static_cast<double>(state.iterations()) / static_cast<double>(mib);
  }
}

BENCHMARK(BM_ReadFrame)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

std::string fakeServer() {
  return (stdfs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/lsp/lsp_fake_server").string();
}

size_t countSyncs(const std::string& log) {
  auto text = penlark::base::fs::ReadFile(log);
  if (!text) return 0;
  size_t n = 0;
  for (const char* m : {R"("method":"textDocument/didOpen")", R"("method":"textDocument/didChange")"}) {
    for (size_t at = text->find(m); at != std::string::npos; at = text->find(m, at + 1)) ++n;
  }
  return n;
}

void sync(benchmark::State& state, bool changed) {
  std::string dir = (stdfs::temp_directory_path() / "penlark-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string file = dir + "/main.cpp";
  const std::string log = dir + "/log";
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "int value_" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  (void)penlark::base::fs::WriteFile(file, text);
  auto c = lsp::Client::Start(penlark::base::Context::Background(),
                              lsp::ClientOptions{fakeServer(), {"serve"}, {{"FAKE_LOG", log}}, "cpp", dir});
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    stdfs::remove_all(dir);
    return;
  }
  const std::string uri = lsp::PathToURI(file);
  (void)(*c)->EnsureSynced(uri, file);
  int64_t stamp = 1000;
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      struct timespec times[2] = {{++stamp, 0}, {stamp, 0}};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
      state.ResumeTiming();
    }
    if (auto st = (*c)->EnsureSynced(uri, file); !st) state.SkipWithError(st.error().Message().c_str());
  }
  (*c)->Close();
  const size_t sent = countSyncs(log);
  state.counters["sent_after_first"] = static_cast<double>(sent > 0 ? sent - 1 : 0);
  c->reset();
  stdfs::remove_all(dir);
}

void BM_SyncUnchanged(benchmark::State& state) { sync(state, false); }
void BM_SyncChanged(benchmark::State& state) { sync(state, true); }

BENCHMARK(BM_SyncUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyncChanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
