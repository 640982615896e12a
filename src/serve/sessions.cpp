/*
 * Builds the session list for a directory of .jsonl conversation files. Each file is scanned for
 * user messages, which gives a turn count and uses the first user message as a preview. A title
 * then comes from a cache keyed by file name and modification time; failing that it is asked of a
 * model, and failing that it is cut from the preview. The cache is read lazily under its mutex on
 * the first get or put, and each put rewrites the whole cache file. newTitleProvider builds the
 * model client that titles are requested from.
 */
#include "serve/sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "agent/save.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"

namespace penlark::serve {
namespace {

constexpr const char* kTitlePrompt =
    "Generate a very short title (3-5 words max) for this conversation based on the user's first message. "
    "Reply with ONLY the title, no quotes, no punctuation at the end.";

// The first n code points of s, and whether s had more.
std::pair<std::string, bool> firstRunes(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) are skipped, so count advances once per code point rather than
    // per byte.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Cuts just before the lead byte of code point n+1: "abc" with n=2 gives {"ab", true}, while
    // "ab" with n=2 runs off the end and gives {"ab", false}.
    if (count == n) return {s.substr(0, i), true};
    ++count;
  }
  return {s, false};
}

int64_t modNano(const std::string& path) {
  struct stat st {};
  // lstat reads a symlink's own time, not its target's; on failure 0 is returned and is then used
  // as the cache key's mod value.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Nanoseconds since the epoch, so a rewrite within the same second still changes the key.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::pair<std::string, int64_t> previewSessionFile(const std::string& path) {
  std::string preview;
  int64_t count = 0;
  bool stopped = false;
  (void)base::fs::ReadRegularFileLines(path, agent::kSessionFileCap, agent::kSessionFileCap,
                                       [&](std::string_view line) {
                                         // Blank lines are skipped; once stopped is set, every
                                         // later line is ignored.
                                         if (stopped || base::strings::TrimSpace(line).empty()) return;
                                         auto v = base::json::Parse(line);
                                         // The first unparsable or non-object line ends the scan,
                                         // so turns and preview cover only the lines before it.
                                         if (!v || !v->is_object()) {
                                           stopped = true;
                                           return;
                                         }
                                         auto role = v->find("role");
                                         if (role == v->end() || !role->is_string() || *role != "user") return;
                                         ++count;
                                         // Only the first user message fills the preview, but a
                                         // user message whose content is missing or blank after
                                         // trimming leaves it empty for a later one.
                                         if (!preview.empty()) return;
                                         auto content = v->find("content");
                                         if (content != v->end() && content->is_string()) {
                                           preview = std::string(base::strings::TrimSpace(content->get<std::string>()));
                                         }
                                       });
  return {preview, count};
}

std::string previewTitle(const std::string& preview) {
  // A 60-code-point preview has more set and becomes 47 code points plus "...", 50 in all; one of
  // exactly 50 is returned whole.
  auto [head, more] = firstRunes(preview, 50);
  if (!more) return preview;
  return firstRunes(preview, 47).first + "...";
}

std::string cleanTitle(const std::string& reply) {
  std::string t(base::strings::TrimSpace(reply));
  // Strips one matching pair of quotes: a reply of  "My Title"  becomes My Title, but "My Title'
  // is kept as is.
  if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
    t = t.substr(1, t.size() - 2);
  }
  return std::string(base::strings::TrimSpace(t));
}

void TitleCache::load() {
  // loaded_ is set before reading, so a missing or malformed file is not retried; callers must
  // hold mu_, as get and put do.
  if (loaded_) return;
  loaded_ = true;
  auto data = base::fs::ReadRegularFile(base::path::Join(dir_, kTitleCacheFile), base::fs::kConfigFileCap);
  if (!data) return;
  auto v = base::json::Parse(*data);
  if (!v || !v->is_object()) return;
  for (const auto& [name, entry] : v->items()) {
    if (!entry.is_object()) continue;
    Entry e;
    if (auto t = entry.find("title"); t != entry.end() && t->is_string()) e.Title = t->get<std::string>();
    if (auto m = entry.find("mod"); m != entry.end() && m->is_number_integer()) e.Mod = m->get<int64_t>();
    // A field that is absent or of the wrong type keeps the Entry default.
    entries_[name] = e;
  }
}

std::optional<std::string> TitleCache::get(const std::string& name, int64_t mod) {
  std::lock_guard lk(mu_);
  load();
  auto it = entries_.find(name);
  // A mod that differs means the file changed since the title was stored, so the caller
  // regenerates it.
  if (it == entries_.end() || it->second.Mod != mod) return std::nullopt;
  return it->second.Title;
}

void TitleCache::put(const std::string& name, int64_t mod, const std::string& title) {
  std::lock_guard lk(mu_);
  load();
  // A failed write is ignored; the in-memory entry still serves later gets in this process.
  entries_[name] = Entry{title, mod};
  base::json::Value v = base::json::Value::object();
  for (const auto& [n, e] : entries_) {  // std::map: names in sorted order
    base::json::Value ev = base::json::Value::object();
    ev["mod"] = e.Mod;
    ev["title"] = e.Title;
    v[n] = std::move(ev);
  }
  // Titles are drawn from the conversations: private like the session files. The atomic replace
  // also narrows a cache an older version wrote.
  (void)base::fs::WriteFileAtomic(base::path::Join(dir_, kTitleCacheFile), base::json::Marshal(v), 0600);
}

base::json::Value ToJSON(const SessionEntry& e) {
  base::json::Value v = base::json::Value::object();
  v["name"] = e.Name;
  v["path"] = e.Path;
  if (!e.Title.empty()) v["title"] = e.Title;
  // Empty title, zero turns and a false current flag are left out of the object.
  if (e.Turns != 0) v["turns"] = e.Turns;
  if (e.Current) v["current"] = true;
  return v;
}

std::string generateTitle(const base::Context& ctx, provider::Provider* prov, const std::string& preview) {
  // An empty result means no title, and listSessions falls back to the preview.
  if (prov == nullptr || base::strings::TrimSpace(preview).empty()) return "";
  // The preview is cut to 300 code points to bound the prompt.
  auto [cut, more] = firstRunes(preview, 300);
  if (more) cut += "...";
  provider::Request req;
  req.Messages.push_back(provider::Message{.Role = "system", .Content = kTitlePrompt});
  req.Messages.push_back(provider::Message{.Role = "user", .Content = cut});
  req.Temperature = 0;
  req.MaxTokens = 20;
  auto stream = prov->Stream(ctx, req);
  if (!stream) return "";
  std::string text;
  while (auto c = stream->Receive(ctx)) {
    // Any error chunk discards the text collected so far; the loop ends when Receive yields
    // nothing.
    if (c->Type == provider::ChunkError) return "";
    if (c->Type == provider::ChunkText) text += c->Text;
  }
  return cleanTitle(text);
}

std::vector<SessionEntry> listSessions(const base::Context& ctx, const std::string& dir, const std::string& current,
                                       TitleCache& cache, provider::Provider* prov) {
  std::vector<SessionEntry> out;
  if (dir.empty()) return out;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& de : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = de.path().filename().string();
    if (!name.ends_with(".jsonl") || de.is_directory(ec)) continue;
    names.push_back(name);
  }
  // An error from iterating the directory yields an empty list.
  if (ec) return out;
  std::sort(names.begin(), names.end());
  const std::string cur = current.empty() ? "" : base::path::Clean(current);
  for (const auto& name : names) {
    SessionEntry e;
    // Drops the six-character ".jsonl" suffix.
    e.Name = name.substr(0, name.size() - 6);
    e.Path = base::path::Join(dir, name);
    // Both sides are cleaned so that differing spellings of the same path still match.
    e.Current = !cur.empty() && base::path::Clean(e.Path) == cur;
    auto [preview, turns] = previewSessionFile(e.Path);
    // A file with no user turns keeps an empty title and zero turns.
    if (turns >= 1) {
      e.Turns = turns;
      const int64_t mod = modNano(e.Path);
      if (auto cached = cache.get(name, mod)) {
        e.Title = *cached;
      } else if (std::string t = generateTitle(ctx, prov, preview); !t.empty()) {
        cache.put(name, mod, t);
        e.Title = t;
      } else {
        e.Title = previewTitle(preview);
      }
    }
    out.push_back(std::move(e));
  }
  // Reversing the ascending sort gives descending name order.
  std::reverse(out.begin(), out.end());
  return out;
}

std::shared_ptr<provider::Provider> newTitleProvider(bool project_trusted) {
  // The session's trust applied: an untrusted project must not point the user's key at an address
  // of its own.
  auto cfg = config::LoadTrusted(".", project_trusted);
  if (!cfg) return nullptr;
  auto entry = cfg->Tree.ResolveModel("deepseek-flash");
  if (!entry) return nullptr;
  provider::Config pc;
  pc.Name = entry->Name;
  pc.BaseURL = entry->BaseUrl;
  pc.Model = entry->Model;
  // An unset variable leaves the key empty.
  if (!entry->ApiKeyEnv.empty()) pc.APIKey = base::env::LookupEnv(entry->ApiKeyEnv).value_or("");
  pc.Extra.emplace("api_key_env", entry->ApiKeyEnv);
  pc.Extra.emplace("effort", std::string("off"));
  auto p = provider::New(entry->Kind, pc);
  if (!p) {
    // A client that knows no "off" effort (a chat-completions address other than DeepSeek's)
    // refuses it; a title needs no reasoning setting, so build it with the client's default.
    pc.Extra.erase("effort");
    p = provider::New(entry->Kind, pc);
  }
  // nullptr when there is no config, no model entry, or both builds fail.
  return p ? *p : nullptr;
}

}  // namespace penlark::serve
