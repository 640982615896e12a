// Test helper: a stdio tool server written as a shell script, for tests and benchmarks that need
// real server processes without node: it appends its process id to a file, may wait before it
// answers, offers one tool "ping" and answers every other request with an empty result.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/format.h"

namespace penlark::testsupport {

// The script's text; delay (for sleep(1), such as "0.3") holds the handshake back that long.
inline std::string FakeMCPServerScript(const std::string& pid_file, const std::string& delay = "") {
  const std::string pause = delay.empty() ? std::string() : "sleep " + delay + "\n";
  return base::Sprintf(R"(#!/bin/sh
echo $$ >> '%s'
%swhile IFS= read -r line; do
  id=$(printf '%%s' "$line" | sed -n 's/.*"id":\([0-9][0-9]*\).*/\1/p')
  [ -z "$id" ] && continue
  case "$line" in
    *'"method":"initialize"'*)
      printf '{"jsonrpc":"2.0","id":%%s,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"fake","version":"1"}}}\n' "$id";;
    *'"method":"tools/list"'*)
      printf '{"jsonrpc":"2.0","id":%%s,"result":{"tools":[{"name":"ping","description":"Answers pong","inputSchema":{"type":"object"}}]}}\n' "$id";;
    *) printf '{"jsonrpc":"2.0","id":%%s,"result":{}}\n' "$id";;
  esac
done
)",
                       pid_file, pause);
}

// Writes text to path (its folder created) and makes it executable.
inline void WriteExecutable(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0755);
}

}  // namespace penlark::testsupport
