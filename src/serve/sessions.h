// The session list of the page's sidebar: the saved sessions of a directory, newest name first,
// each with a short title made once per version of its file and kept in .session-titles.json.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "provider/provider.h"

namespace penlark::serve {

inline constexpr const char* kTitleCacheFile = ".session-titles.json";

// The first non-blank user message (trimmed) and the number of user messages of a session file;
// empty and 0 when it cannot be read. Reading stops at the first line that does not decode.
std::pair<std::string, int64_t> previewSessionFile(const std::string& path);

// The fallback title: the preview itself up to 50 characters, else its first 47 and "...".
std::string previewTitle(const std::string& preview);

// A model's title reply made plain: trimmed, one pair of enclosing quotes removed.
std::string cleanTitle(const std::string& reply);

class TitleCache {
 public:
  explicit TitleCache(std::string dir) : dir_(std::move(dir)) {}
  std::optional<std::string> get(const std::string& name, int64_t mod);
  void put(const std::string& name, int64_t mod, const std::string& title);

 private:
  void load();  // with mu_ held

  struct Entry {
    std::string Title;
    int64_t Mod = 0;
  };
  std::mutex mu_;
  const std::string dir_;
  bool loaded_ = false;
  std::map<std::string, Entry> entries_;
};

struct SessionEntry {
  std::string Name;
  std::string Path;
  std::string Title;
  int64_t Turns = 0;
  bool Current = false;
};

base::json::Value ToJSON(const SessionEntry& e);

// The model that titles sessions: a short streamed request; empty on any failure.
std::string generateTitle(const base::Context& ctx, provider::Provider* prov, const std::string& preview);

// The listing of dir (newest name first); current is the session file in use.
std::vector<SessionEntry> listSessions(const base::Context& ctx, const std::string& dir, const std::string& current,
                                       TitleCache& cache, provider::Provider* prov);

// The configured title model ("deepseek-flash") for the project directory "." (the session's
// trust decision applied), or null when it is not configured or cannot be built.
std::shared_ptr<provider::Provider> newTitleProvider(bool project_trusted);

}  // namespace penlark::serve
