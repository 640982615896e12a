// read_file on a 200 MB text file: the first page costs reading one page, the last page costs one
// streaming pass over the file, never holding it whole. Counters: the file's size, the growth of
// the process's peak resident size over the run (MB: far below the file's size when the file is
// streamed) and, for the last page, its time against a bare read() pass over the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "base/fs.h"
#include "tool/builtin/files.h"

namespace {

namespace stdfs = std::filesystem;
namespace builtin = penlark::tool::builtin;

constexpr size_t kFileBytes = size_t{200} << 20;

struct BigFile {
  std::string Dir;
  std::string Path;
  int64_t Lines = 0;
};

const BigFile& bigFile() {
  static const BigFile kBig = [] {
    BigFile b;
    std::string tmpl = (stdfs::temp_directory_path() / "penlark-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return b;
    b.Dir = tmpl;
    b.Path = tmpl + "/novel.txt";
    std::string chunk;
    int fd = ::open(b.Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    size_t written = 0;
    while (written < kFileBytes) {
      chunk.clear();
      for (int i = 0; i < 4096; ++i, ++b.Lines) {
        chunk += b.Lines % 2 == 0
                     ? penlark::base::Sprintf("Line %d: the river runs past the mill.\n", b.Lines)
                     : std::string("她沿着河岸走去，风从北方吹来，芦苇低下了头。\n");
      }
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
      written += chunk.size();
    }
    ::close(fd);
    return b;
  }();
  return kBig;
}

double peakMB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double rawPassSeconds(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string buf(1 << 16, '\0');
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void readPage(benchmark::State& state, bool last) {
  const BigFile& f = bigFile();
  if (f.Path.empty()) {
    state.SkipWithError("could not make the file");
    return;
  }
  auto tool = builtin::NewReadFile("");
  const int64_t offset = last ? f.Lines - 2000 : 0;
  const std::string args = penlark::base::Sprintf(R"({"path":%q,"offset":%d})", f.Path, offset);
  const double raw = last ? rawPassSeconds(f.Path) : 0;
  const double before = peakMB();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = tool->Execute(penlark::base::Context::Background(), args);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.Err) state.SkipWithError(r.Err->Message().c_str());
    benchmark::DoNotOptimize(r.Output);
  }
  state.counters["file_MB"] = static_cast<double>(stdfs::file_size(f.Path)) / 1e6;
  state.counters["peak_growth_MB"] = peakMB() - before;
  if (last && state.iterations() > 0) {
    state.counters["vs_raw_read"] = total / static_cast<double>(state.iterations()) / raw;
  }
}

void BM_ReadFirstPage(benchmark::State& state) { readPage(state, false); }
void BM_ReadLastPage(benchmark::State& state) { readPage(state, true); }

BENCHMARK(BM_ReadFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLastPage)->Unit(benchmark::kMillisecond)->Iterations(3);

struct Cleanup {
  ~Cleanup() {
    if (!bigFile().Dir.empty()) stdfs::remove_all(bigFile().Dir);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Cleanup cleanup;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
