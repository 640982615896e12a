// The checkpoint store under a turn that touches 200 files of 100 KB: the checkpoint file is
// rewritten whole (and flushed) after every snapshot, so the last snapshots of such a turn are the
// dearest. Measured: a snapshot once 199 files are recorded, on disk and in memory only; the
// counters give the time the first 199 snapshots took together and the checkpoint file's size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/format.h"
#include "base/fs.h"
#include "checkpoint/checkpoint.h"

namespace {

namespace checkpoint = penlark::checkpoint;
namespace stdfs = std::filesystem;

constexpr int kFiles = 200;
constexpr size_t kFileSize = 100 * 1024;

// A chapter of 100 KB, mixed Chinese and ASCII lines, padded with ASCII to the exact size.
std::string chapter(int n) {
  std::string text;
  for (int line = 0;; ++line) {
    std::string next = line % 2 == 0
                           ? penlark::base::Sprintf("Chapter %d, line %d: the river runs past the mill.\n", n, line)
                           : std::string("她沿着河岸走去，风从北方吹来，芦苇低下了头。\n");
    if (text.size() + next.size() > kFileSize) break;
    text += next;
  }
  text.resize(kFileSize, '.');
  return text;
}

penlark::diff::Change modify(int n, const std::string& text) {
  return penlark::diff::Change{
      .Path = penlark::base::Sprintf("ch%d.md", n), .Kind = std::string(penlark::diff::kKindModify), .OldText = text};
}

void snapshotOfAFullTurn(benchmark::State& state, bool on_disk) {
  // On the project's disk, not a memory file system, so the flushes cost what they cost.
  std::string tmpl = (stdfs::temp_directory_path() / "penlark-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string ws = tmpl + "/ws";
  const std::string dir = tmpl + "/session.ckpt";
  const int extra = static_cast<int>(state.max_iterations);
  stdfs::create_directories(ws);
  std::vector<std::string> texts;
  for (int i = 0; i < kFiles + extra; ++i) {
    texts.push_back(chapter(i));
    (void)penlark::base::fs::WriteFile(ws + penlark::base::Sprintf("/ch%d.md", i), texts.back());
  }

  auto store = checkpoint::New(on_disk ? dir : "", ws);
  store->Begin(0, "revise every chapter", 1);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFiles - 1; ++i) store->Snapshot(modify(i, texts[i]));
  const std::chrono::duration<double> first = std::chrono::steady_clock::now() - start;

  // Each round records one more file, so with few rounds they all measure about the 200th.
  int n = kFiles - 1;
  for (auto _ : state) {
    store->Snapshot(modify(n, texts[n]));
    ++n;
  }
  state.counters["first199_s"] = first.count();
  if (on_disk) {
    state.counters["file_MB"] = static_cast<double>(stdfs::file_size(dir + "/turn-0.json")) / 1e6;
  }
  stdfs::remove_all(tmpl);
}

void BM_Snapshot200thOnDisk(benchmark::State& state) { snapshotOfAFullTurn(state, true); }
void BM_Snapshot200thInMemory(benchmark::State& state) { snapshotOfAFullTurn(state, false); }

BENCHMARK(BM_Snapshot200thOnDisk)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot200thInMemory)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
