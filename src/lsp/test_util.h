// Shared by the language-server tests: the scripted server built beside the test binary, and
// reading the messages it logged.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"

namespace penlark::lsp::testing {

inline std::string FakeServerPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lsp_fake_server").string();
}

// The lines of the fake server's log: "start" per start, then each message it received.
inline std::vector<std::string> LogLines(const std::string& path) {
  std::vector<std::string> out;
  auto text = base::fs::ReadFile(path);
  if (!text) return out;
  size_t start = 0;
  while (start < text->size()) {
    size_t nl = text->find('\n', start);
    if (nl == std::string::npos) nl = text->size();
    out.push_back(text->substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The logged messages of one method, parsed.
inline std::vector<base::json::Value> Logged(const std::string& path, const std::string& method) {
  std::vector<base::json::Value> out;
  for (const auto& line : LogLines(path)) {
    auto v = base::json::Parse(line);
    if (v && v->is_object() && v->value("method", "") == method) out.push_back(*v);
  }
  return out;
}

}  // namespace penlark::lsp::testing
