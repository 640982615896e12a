// A folder a benchmark made, removed with everything in it when the object goes: held in a
// function's static, the folder lives until the process ends, however many benchmarks use it.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace penlark::bench {

struct OwnedDir {
  std::string Path;
  OwnedDir() = default;
  explicit OwnedDir(std::string path) : Path(std::move(path)) {}
  OwnedDir(const OwnedDir&) = delete;
  OwnedDir& operator=(const OwnedDir&) = delete;
  ~OwnedDir() {
    std::error_code ec;
    if (!Path.empty()) std::filesystem::remove_all(Path, ec);
  }
};

}  // namespace penlark::bench
