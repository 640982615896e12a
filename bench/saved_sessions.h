// Saved sessions for the benchmarks that list them (/resume, /switch).
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/session.h"

namespace penlark::bench {

// A new directory holding n sessions of about 100 KB each (a short first message, then long
// answers), the newest first by modification time; empty when it could not be made.
inline std::string SavedSessions(int n) {
  namespace stdfs = std::filesystem;
  char tmpl[] = "/tmp/penlark-sessions-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "";
  const std::string dir = tmpl;
  auto s = agent::NewSession("system prompt");
  s->Add(provider::Message{.Role = "user", .Content = "tighten the second chapter's dialogue"});
  const std::string answer(4000, 'w');
  for (int i = 0; i < 25; ++i) {
    s->Add(provider::Message{.Role = "assistant", .Content = answer});
    s->Add(provider::Message{.Role = "user", .Content = "and the next scene " + std::to_string(i)});
  }
  const std::string first = dir + "/s0000.jsonl";
  if (!s->Save(first)) return "";
  const auto now = stdfs::file_time_type::clock::now();
  for (int i = 0; i < n; ++i) {
    char name[32];
    ::snprintf(name, sizeof name, "/s%04d.jsonl", i);
    const std::string path = dir + name;
    if (i > 0) stdfs::copy_file(first, path);
    stdfs::last_write_time(path, now - std::chrono::seconds(i));
  }
  return dir;
}

}  // namespace penlark::bench
