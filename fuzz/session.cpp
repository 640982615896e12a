// Session files: any file either loads or fails with an error; what loads writes back to lines
// that decode to the same messages.
#include "agent/session.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/save.h"
#include "fuzz/fuzz_support.h"

namespace {

// One scratch file for the whole run, removed at exit.
const std::string& scratchPath() {
  static const std::string kPath = [] {
    // In memory where the system offers it: a disk file per input slows the run a lot.
    char dir[] = "/dev/shm/penlark-fuzz-session-XXXXXX";
    char fallback[] = "/tmp/penlark-fuzz-session-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      if (mkdtemp(fallback) == nullptr) std::abort();
      std::memcpy(dir, fallback, sizeof fallback);
    }
    static std::string d = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    });
    return d + "/s.jsonl";
  }();
  return kPath;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  const std::string& path = scratchPath();
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  auto loaded = penlark::agent::LoadSession(path);
  // A damaged file leaves a copy of its bytes beside it: removed, so that copies do not pile up
  // over a run.
  {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.path().string() != path) std::filesystem::remove(entry.path(), ec);
    }
  }
  if (!loaded) return 0;
  const auto msgs = loaded->Conversation->Snapshot();
  std::string written;
  for (const auto& m : msgs) written += penlark::agent::EncodeMessageLine(m) + "\n";
  auto back = penlark::agent::DecodeMessages(written);
  Check(back.Skipped.empty(), "written messages decode");
  Check(back.Messages == msgs, "written messages read back the same");
  return 0;
}
