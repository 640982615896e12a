/*
 * Answers rag_search calls from one immutable settings snapshot, either by walking a local tree of
 * chapter files or by posting the query to a remote search service. Execute takes the snapshot
 * from CurrentRAGConfig, parses the arguments, settles top_k, then picks localSearch or
 * remoteSearch. SetRAGConfig may replace the snapshot at any time without disturbing calls already
 * running. The local path splits the query into terms, walks the corpus, scores each readable
 * chapter, cuts a snippet and labels its path, then keeps the best top_k. The remote path sends
 * JSON, decodes the answer with decodeAnswer and formats the passages in the service's order.
 */
#include "tool/builtin/rag.h"

#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tool/builtin/files.h"

namespace penlark::tool::builtin {

namespace {

namespace json = base::json;

constexpr std::string_view kDescription =
    "Search the novel-writing knowledge base (RAG) for reference material from popular web novels. "
    "Retrieves relevant excerpts and writing techniques matching the query. "
    "Supports both remote (vector API) and local (ragCore/ directory tree) modes. "
    "Use to find reference passages, genre conventions, popular tropes, writing styles, and narrative techniques from successful novels in the knowledge base.";

// kDefaultTopK applies when neither the call nor the settings give a positive count, and kMaxTopK
// caps any chosen count, so a call asking for 50 gets 20.
constexpr int64_t kDefaultTopK = 5;
constexpr int64_t kMaxTopK = 20;
// One remote call, covering both the request and the reading of the answer, shares a 30-second
// deadline derived from the caller's context, and at most 1 MiB of answer is read.
constexpr auto kRemoteTimeout = std::chrono::seconds(30);
constexpr size_t kMaxAnswerBytes = size_t{1} << 20;
// Both of these count characters, not bytes; a chapter of fewer than 10 characters scores 0
// whatever it holds.
constexpr size_t kSnippetChars = 500;
constexpr size_t kMinChapterChars = 10;
// A chapter file larger than this is passed over like one that cannot be read.
constexpr size_t kMaxChapterBytes = size_t{32} << 20;

// Only a whole path component equal to a key is replaced by its label, so a folder named
// "xuanhuanx" is shown unchanged.
constexpr std::pair<std::string_view, std::string_view> kGenreLabels[] = {
    {"xuanhuan", "玄幻修仙"}, {"dushi", "都市网文"},  {"guyan", "古言权谋"},
    {"xuanyi", "悬疑灵异"},   {"kehuan", "科幻无限"}, {"tianchong", "现言甜宠"},
};

// Built once, on first use. It is a case-insensitive full match of "chapter" plus digits, or the
// CJK chapter form around digits, ending in .txt or .md, so "chapter.txt" and "chapter1.txt.bak"
// do not match.
const RE2& chapterFileRE() {
  static const RE2 kChapterFileRE("(?i)^(?:chapter\\s*(\\d+)|第\\s*(\\d+)\\s*章)\\.(txt|md)$");
  return kChapterFileRE;
}

// The published settings: an immutable value behind a pointer that is replaced whole. The lock
// is held only to copy or replace the pointer, never while a call reads the settings. (The
// library's atomic shared pointer would do the same, but libstdc++ 12 releases its internal lock
// after a load with relaxed ordering, which the memory model, and tsan, count as a race with the
// next store.)
struct Published {
  std::mutex Mu;
  std::shared_ptr<const config::RAGConfig> Cfg = std::make_shared<const config::RAGConfig>();
};

// A function-local static, so the mutex and the empty default settings exist before the first
// SetRAGConfig or CurrentRAGConfig, whichever runs first.
Published& published() {
  static Published p;
  return p;
}

// One scored local chapter: its ScoreText value, its snippet and its labelled source path.
struct Hit {
  double Score = 0;
  std::string Content;
  std::string Source;
};

// Byte offsets of each character of s, and s.size() at the end.
std::vector<size_t> charOffsets(std::string_view s) {
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  // Steps by each decoded width, so a 3-byte character yields one offset; "甲a" gives {0, 3} here
  // and then 4 at the end.
  for (size_t i = 0; i < s.size(); i += base::utf8::Decode(s.substr(i)).Width) out.push_back(i);
  out.push_back(s.size());
  return out;
}

// After a match the search resumes past its end, so "aa" in "aaaa" counts 2, not 3. An empty
// needle counts 0 instead of matching at every position.
size_t countNonOverlapping(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Walks dir depth-first in lexical order without following links, handing each regular chapter
// file to visit with its path relative to the corpus root. Unreadable entries are passed over;
// the end of ctx stops the walk with its error.
base::Status walkCorpus(const base::Context& ctx, const std::string& dir, const std::string& rel,
                        const std::function<void(const std::string& path, const std::string& rel)>& visit) {
  // Checked here and before each entry, so a cancelled context stops the walk between files. The
  // error then returns through every level of recursion.
  if (auto err = ctx.Err()) return base::Fail(*err);
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened, including a missing root, yields no files rather than an
  // error.
  if (d == nullptr) return base::Ok();
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  // Byte-order sorting makes the visit order the same on every run. That order also decides ties
  // in localSearch's stable sort.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    const std::string path = dir + "/" + name;
    const std::string sub = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a linked file or folder is neither S_ISDIR nor S_ISREG and
    // is skipped. A FIFO is not regular either, so it is never opened.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      PL_RETURN_IF_ERROR(walkCorpus(ctx, path, sub, visit));
    } else if (S_ISREG(st.st_mode) && IsChapterFileName(name)) {
      visit(path, sub);
    }
  }
  return base::Ok();
}

// Having no terms or no hits gives a message as output, not an error; errors come only from the
// context ending.
base::Result<std::string> localSearch(const base::Context& ctx, const std::string& root,
                                      const std::string& query, int64_t top_k) {
  const std::vector<std::string> terms = SplitSearchTerms(query);
  if (terms.empty()) return std::string("No search terms extracted from query.");
  std::vector<Hit> hits;
  // The corpus root is the folder the user configured, so a link there is followed; links
  // inside it are not, and each chapter is opened beneath the root, so a link swapped in for one
  // after the walk saw it cannot lead the read elsewhere.
  struct stat st {};
  // If the root cannot be resolved or is not a folder, nothing is walked, and the call ends in the
  // "No matching chapters" message unless the context has ended.
  const auto real_root = base::fs::RealPath(root);
  if (real_root && ::stat(real_root->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const base::fs::BeneathRoot beneath(*real_root, base::fs::FileId{.Dev = st.st_dev, .Ino = st.st_ino});
    auto walked = walkCorpus(ctx, root, "", [&](const std::string&, const std::string& rel) {
      // Reads by the relative path beneath the root identified by device and inode, up to the size
      // cap. A failed or oversized read just skips the file.
      auto text = base::fs::ReadRegularFileBeneath(beneath, rel, kMaxChapterBytes);
      if (!text) return;
      double score = ScoreText(*text, terms);
      if (score <= 0) return;
      hits.push_back({score, ExtractSnippet(*text, terms, kSnippetChars), FormatSourcePath(rel)});
    });
    if (!walked) return base::Fail(base::Errorf("rag_search: walk local path: %w", walked.error()));
  } else if (auto err = ctx.Err()) {
    return base::Fail(base::Errorf("rag_search: walk local path: %w", *err));
  }
  if (hits.empty()) return base::Sprintf("No matching chapters found in %s for query: %s", root, query);
  // The stable sort puts the highest score first and keeps the walk's lexical order among equal
  // scores.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.Score > b.Score; });
  // cmp_greater compares the signed count with the unsigned size without conversion; Execute
  // always passes a top_k from 1 to 20.
  if (std::cmp_greater(hits.size(), top_k)) hits.resize(static_cast<size_t>(top_k));
  std::string out = base::Sprintf("Found %d relevant chapter(s) for query: %s\n\n",
                                  static_cast<int64_t>(hits.size()), query);
  for (size_t i = 0; i < hits.size(); ++i) {
    out += base::Sprintf("--- Reference %d (score: %.2f) ---\n", static_cast<int64_t>(i + 1), hits[i].Score);
    out += base::Sprintf("Source: %s\n", hits[i].Source);
    out += hits[i].Content;
    out += "\n\n";
  }
  // Trimming removes the blank line left after the last reference.
  return std::string(base::strings::TrimSpace(out));
}

// One passage of the service's answer.
struct RemoteResult {
  std::string Content;
  double Score = 0;
  std::optional<std::string> Title;
};

// The answer's results; nullopt when the answer does not have the expected shape.
std::optional<std::vector<RemoteResult>> decodeAnswer(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return std::nullopt;
  std::vector<RemoteResult> out;
  // A top-level null and a missing or null "results" both mean no passages. A null item becomes an
  // empty passage with score 0.
  if (v->is_null()) return out;
  if (!v->is_object()) return std::nullopt;
  auto results = v->find("results");
  if (results == v->end() || results->is_null()) return out;
  if (!results->is_array()) return std::nullopt;
  for (const auto& item : *results) {
    RemoteResult r;
    if (item.is_null()) {
      out.push_back(std::move(r));
      continue;
    }
    // Any present field of the wrong type rejects the whole answer, and remoteSearch then returns
    // the raw body.
    if (!item.is_object()) return std::nullopt;
    if (auto c = item.find("content"); c != item.end() && !c->is_null()) {
      if (!c->is_string()) return std::nullopt;
      r.Content = c->get<std::string>();
    }
    if (auto s = item.find("score"); s != item.end() && !s->is_null()) {
      if (!s->is_number()) return std::nullopt;
      r.Score = s->get<double>();
    }
    if (auto m = item.find("metadata"); m != item.end() && !m->is_null()) {
      if (!m->is_object()) return std::nullopt;
      // A title that is not a string is ignored rather than rejecting the answer.
      if (auto t = m->find("title"); t != m->end() && t->is_string()) r.Title = t->get<std::string>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Holds only the optional HTTP client; every setting comes from the snapshot each Execute takes,
// so one instance serves calls across changing settings.
class RAGSearch : public Tool {
 public:
  explicit RAGSearch(std::shared_ptr<netclient::HTTPClient> client) : client_(std::move(client)) {}

  std::string Name() const override { return "rag_search"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override { return std::string(kDescription); }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["query"] = StringProp(
        "Search query — describe what kind of novel reference you need (e.g. '玄幻修仙逆袭打脸爽点写法', "
        "'都市神医治病桥段')");
    json::Value k = json::Value::object();
    k["type"] = "integer";
    k["description"] = "Number of documents to retrieve (1-20, default 5)";
    k["default"] = kDefaultTopK;
    props["top_k"] = k;
    return ObjectSchema(props, {"query"});
  }

  ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    // One snapshot for the whole call, whatever is published meanwhile.
    const std::shared_ptr<const config::RAGConfig> cfg = CurrentRAGConfig();
    if (!cfg->Enabled) {
      return Failed(
          base::Error("RAG search is not configured. Use /rag init <path> to set up local knowledge base, or "
                      "/rag remote to "
                      "configure a remote service."));
    }
    // Parse and type errors are reported as invalid arguments; only a well-typed but empty query
    // reaches the "query is required" check.
    auto a = Args::Parse(raw);
    if (!a) return Failed(base::Errorf("rag_search: invalid arguments: %w", a.error()));
    auto query = a->String("query");
    if (!query) return Failed(base::Errorf("rag_search: invalid arguments: %w", query.error()));
    auto call_k = a->Int("top_k");
    if (!call_k) return Failed(base::Errorf("rag_search: invalid arguments: %w", call_k.error()));
    if (query->empty()) return Failed(base::Error("rag_search: query is required"));
    // A positive count from the call wins, then a positive configured TopK, then 5. For example, a
    // call's -2 with a configured 8 gives 8, and a configured 30 with no call count becomes 20
    // after the cap.
    int64_t top_k = *call_k > 0 ? *call_k : cfg->TopK > 0 ? cfg->TopK : kDefaultTopK;
    top_k = std::min(top_k, kMaxTopK);

    // Local mode without a LocalPath falls through to the remote search, which then reports any
    // missing endpoint.
    auto out = cfg->Mode == "local" && !cfg->LocalPath.empty()
                   ? localSearch(ctx, cfg->LocalPath, *query, top_k)
                   : remoteSearch(ctx, *cfg, *query, top_k);
    if (!out) return Failed(out.error());
    return {std::move(*out), std::nullopt};
  }

 private:
  base::Result<std::string> remoteSearch(const base::Context& ctx, const config::RAGConfig& cfg,
                                         const std::string& query, int64_t top_k) const {
    if (cfg.Endpoint.empty()) {
      return base::Fail("RAG remote endpoint is not configured. Set [rag].endpoint in penlark.toml.");
    }
    // The key is read from the environment on every call, so changing the variable takes effect
    // without publishing new settings.
    const std::string key = base::env::Getenv(cfg.ApiKeyEnv);
    if (key.empty()) {
      return base::Fail(
          base::Sprintf("RAG API key not found: environment variable %s is empty or not set", cfg.ApiKeyEnv));
    }
    std::string_view endpoint = cfg.Endpoint;
    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    json::Value body = json::Value::object();
    body["index_name"] = cfg.IndexName;
    body["query"] = query;
    body["top_k"] = top_k;

    netclient::Request req;
    req.Method = "POST";
    req.URL = std::string(endpoint) + "/search";
    // Parsed only so a malformed endpoint is reported before sending; the parsed value is not
    // used.
    if (auto u = netclient::ParseURL(req.URL); !u) {
      return base::Fail(base::Errorf("rag_search: create request: %w", u.error()));
    }
    req.Header.Set("Content-Type", "application/json");
    req.Header.Set("Authorization", "Bearer " + key);
    req.Body = json::Marshal(body);

    // cancel runs on the failure branch and, on success, only after ReadAll and Close, so the
    // deadline still covers reading the body.
    auto [call_ctx, cancel] = ctx.WithTimeout(kRemoteTimeout);
    // Without an injected client, the process's default client carries the request.
    const auto client = client_ ? client_ : netclient::DefaultClient();
    auto resp = client->Do(call_ctx, req);
    if (!resp) {
      cancel();
      return base::Fail(base::Errorf("rag_search: request failed: %w", resp.error()));
    }
    // The body is read before the status is checked so that an error for a non-200 status can
    // quote it.
    auto answer = (*resp)->ReadAll(kMaxAnswerBytes);
    (*resp)->Close();
    cancel();
    if (!answer) return base::Fail(base::Errorf("rag_search: read response: %w", answer.error()));
    // Only 200 is success; even 201 with a valid body is reported as an error.
    if ((*resp)->Status != 200) {
      return base::Fail(base::Errorf("rag_search: server returned %d: %s", (*resp)->Status, *answer));
    }
    auto results = decodeAnswer(*answer);
    // An answer that is not JSON of the expected shape becomes the tool's output unchanged, not an
    // error.
    if (!results) return std::move(*answer);
    if (results->empty()) {
      return std::string(
          "No relevant novel references found for this query. "
          "Try a different query or broader search terms.");
    }
    std::string out = base::Sprintf("Found %d relevant novel reference(s) for query: %s\n\n",
                                    static_cast<int64_t>(results->size()), query);
    for (size_t i = 0; i < results->size(); ++i) {
      const RemoteResult& r = (*results)[i];
      out += base::Sprintf("--- Reference %d (relevance: %.2f) ---\n", static_cast<int64_t>(i + 1), r.Score);
      // Source appears only when the passage had a string title.
      if (r.Title) out += base::Sprintf("Source: %s\n", *r.Title);
      out += r.Content;
      out += "\n\n";
    }
    return std::string(base::strings::TrimSpace(out));
  }

  const std::shared_ptr<netclient::HTTPClient> client_;
};

}  // namespace

void SetRAGConfig(const config::RAGConfig& cfg) {
  // The copy is built before the lock is taken, so the lock guards nothing but the pointer swap.
  auto next = std::make_shared<const config::RAGConfig>(cfg);
  Published& p = published();
  std::lock_guard lk(p.Mu);
  p.Cfg.swap(next);  // the old value is released after the lock, by next's destructor
}

// Returns a shared owner, so a snapshot stays alive for its caller after later SetRAGConfig calls
// replace it.
std::shared_ptr<const config::RAGConfig> CurrentRAGConfig() {
  Published& p = published();
  std::lock_guard lk(p.Mu);
  return p.Cfg;
}

std::shared_ptr<Tool> NewRAGSearch(std::shared_ptr<netclient::HTTPClient> client) {
  return std::make_shared<RAGSearch>(std::move(client));
}

std::vector<std::string> SplitSearchTerms(std::string_view query) {
  static constexpr std::string_view kSeparators[] = {" ", "\t", "，", "。", "、", "；"};
  std::vector<std::string> out;
  auto keep = [&out](std::string_view piece) {
    piece = base::strings::TrimSpace(piece);
    // Counts characters, so a single CJK character of 3 bytes is dropped while "ab" is kept.
    if (base::utf8::RuneCount(piece) >= 2) out.emplace_back(piece);
  };
  size_t start = 0;
  size_t i = 0;
  while (i < query.size()) {
    size_t sep = 0;
    for (auto s : kSeparators) {
      // Separators are tested only at character boundaries, because the other characters are
      // stepped over by their decoded width, so a multi-byte character is never cut in the middle.
      if (query.substr(i).starts_with(s)) {
        sep = s.size();
        break;
      }
    }
    if (sep == 0) {
      i += base::utf8::Decode(query.substr(i)).Width;
      continue;
    }
    keep(query.substr(start, i - start));
    i += sep;
    start = i;
  }
  // The text after the last separator is kept too, and duplicate terms are not removed.
  keep(query.substr(start));
  return out;
}

double ScoreText(std::string_view text, const std::vector<std::string>& terms) {
  const size_t n = base::utf8::RuneCount(text);
  if (n < kMinChapterChars) return 0;
  const std::string lower = base::strings::ToLowerUnicode(text);
  size_t t = 0;
  // Each term is lowered and counted on its own, so a term listed twice counts twice.
  for (const auto& term : terms) t += countNonOverlapping(lower, base::strings::ToLowerUnicode(term));
  if (t == 0) return 0;
  // For example, 100 characters with 2 occurrences score 0.5×2 + 1000×2/100 = 21. The second part
  // favours short chapters dense in terms.
  return 0.5 * static_cast<double>(t) + 1000.0 * static_cast<double>(t) / static_cast<double>(n);
}

std::string ExtractSnippet(std::string_view text, const std::vector<std::string>& terms, size_t max_chars) {
  const std::vector<size_t> at = charOffsets(text);
  // n is the length in characters; at[k] is the byte offset of character k, and at[n] is the end.
  const size_t n = at.size() - 1;
  if (n <= max_chars) return std::string(base::strings::TrimSpace(text));
  // Lowering maps each character to one character, so positions in the lowered text count the
  // same characters as in the original.
  const std::string lower = base::strings::ToLowerUnicode(text);
  size_t first = std::string::npos;
  for (const auto& term : terms) {
    const std::string t = base::strings::ToLowerUnicode(term);
    if (t.empty()) continue;
    size_t pos = lower.find(t);
    if (pos != std::string::npos) first = std::min(first, pos);
  }
  // With no term found, the snippet is the first max_chars characters, cut at a character
  // boundary, followed by "...".
  if (first == std::string::npos) {
    return std::string(base::strings::TrimSpace(text.substr(0, at[max_chars]))) + "...";
  }
  // Turns the byte position of the earliest match into a character position.
  const size_t pos = base::utf8::RuneCount(std::string_view(lower).substr(0, first));
  const size_t before = max_chars / 3;
  // With max_chars 500, before is 166. A match at character 1,200 in 1,300 characters gives 1,034
  // to 1,534, which is then moved back to 800 to 1,300. A match at 100 gives 0 to 500.
  size_t start = pos > before ? pos - before : 0;
  size_t end = start + max_chars;
  if (end > n) {
    end = n;
    start = n > max_chars ? n - max_chars : 0;
  }
  std::string out;
  if (start > 0) out += "...";
  out += base::strings::TrimSpace(text.substr(at[start], at[end] - at[start]));
  if (end < n) out += "...";
  return out;
}

std::string FormatSourcePath(std::string_view rel) {
  std::string out;
  size_t start = 0;
  while (true) {
    // Splits on "/", the separator walkCorpus uses in relative paths; each component is looked up
    // in kGenreLabels.
    size_t slash = rel.find('/', start);
    std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (start > 0) out += " / ";
    std::string_view shown = part;
    for (const auto& [key, label] : kGenreLabels) {
      if (part == key) shown = label;
    }
    out += shown;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool IsChapterFileName(std::string_view name) {
  // walkCorpus applies this to the bare entry name, not to its path.
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), chapterFileRE());
}

}  // namespace penlark::tool::builtin
