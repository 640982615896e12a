#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/eintr.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "fileutil/encoding/encoding.h"
#include "searchcore/ignore.h"
#include "searchcore/walk.h"
#include "tool/args.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/grep_scan.h"
#include "tool/builtin/read_scope.h"
#include "tool/builtin/search.h"

namespace penlark::tool::builtin {

namespace json = base::json;
namespace encoding = fileutil::encoding;

// ---- the scanner ---------------------------------------------------------------------------------

namespace {

// Patterns the whole-text search cannot stand in for: anchors to the start or end of the whole
// text, and flag groups (which could turn multi-line mode off). A false alarm only costs speed.
bool needsLineByLine(std::string_view pattern) {
  return pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos ||
         pattern.find("(?") != std::string_view::npos;
}

RE2::Options re2Options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

bool Matches::Add(std::string_view head, std::string_view text) {
  if (LimitReached) return false;
  const size_t room = MaxBytes - std::min(Bytes, MaxBytes);
  if (head.size() + text.size() + 1 > room) {
    // The entry fills the result: kept up to the room left, cut at the start of a character so
    // that it stays valid text; nothing when not even its head would fit.
    LimitReached = BytesFull = true;
    if (head.size() + 1 >= room) return false;
    size_t cut = room - head.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  std::string entry;
  entry.reserve(head.size() + text.size());
  entry.append(head).append(text);
  Bytes += entry.size() + 1;
  Lines.push_back(std::move(entry));
  if (static_cast<int>(Lines.size()) >= Limit) LimitReached = true;
  return !LimitReached;
}

void Matches::NoteLongLine(std::string_view path) {
  if (std::find(LongLineFiles.begin(), LongLineFiles.end(), path) == LongLineFiles.end())
    LongLineFiles.emplace_back(path);
}

LinePattern::~LinePattern() = default;

base::Result<std::shared_ptr<const LinePattern>> LinePattern::Compile(std::string_view pattern,
                                                                      bool block_search) {
  auto p = std::shared_ptr<LinePattern>(new LinePattern());
  p->line_ = std::make_unique<RE2>(pattern, re2Options());
  if (!p->line_->ok()) return base::Fail(base::Error(p->line_->error()));
  if (block_search && !needsLineByLine(pattern)) {
    // Multi-line mode over a whole block of lines, never matching a line feed: a match always
    // lies inside one line, and a line matches on its own exactly when this finds a match in it.
    RE2::Options o = re2Options();
    o.set_never_nl(true);
    auto block = std::make_unique<RE2>("(?m)" + std::string(pattern), o);
    if (block->ok()) p->block_ = std::move(block);
  }
  return std::shared_ptr<const LinePattern>(std::move(p));
}

bool LinePattern::MatchLine(std::string_view line) const { return RE2::PartialMatch(line, *line_); }

LineScanner::LineScanner(const LinePattern& pattern, std::string_view path, Matches& out)
    : pattern_(pattern), path_(path), out_(out) {}

void LineScanner::emit(std::string_view line) {
  std::string head;
  head.reserve(path_.size() + 12);
  head += path_;
  head += ':';
  head += std::to_string(line_no_);
  head += ':';
  if (!out_.Add(head, line)) stopped_ = true;
}

void LineScanner::lineByLine(std::string_view block) {
  while (!block.empty() && !stopped_) {
    size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
    ++line_no_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (pattern_.MatchLine(line)) emit(line);
  }
}

void LineScanner::scanBlock(std::string_view block) {
  // A line holding a zero byte, or longer than the line limit, ends the file before that line.
  if (const void* nul = std::memchr(block.data(), 0, block.size())) {
    size_t at = static_cast<const char*>(nul) - block.data();
    size_t nl = block.rfind('\n', at);
    block = block.substr(0, nl == std::string_view::npos ? 0 : nl + 1);
    stopped_ = true;
  }
  if (block.size() > kGrepMaxLineBytes) {
    for (size_t pos = 0; pos < block.size();) {
      size_t nl = block.find('\n', pos);
      size_t end = nl == std::string_view::npos ? block.size() : nl + 1;
      if (end - pos > kGrepMaxLineBytes) {
        block = block.substr(0, pos);
        stopped_ = true;
        out_.NoteLongLine(path_);
        break;
      }
      pos = end;
    }
  }
  const bool was_stopped = stopped_;
  stopped_ = false;
  const RE2* finder = pattern_.block_.get();
  if (finder == nullptr || std::memchr(block.data(), '\r', block.size()) != nullptr) {
    lineByLine(block);
  } else {
    // Find the next match in the rest of the block, check its line on its own, go on after it.
    size_t pos = 0;
    size_t counted = 0;  // line_no_ counts the lines that end before this offset
    while (pos < block.size() && !stopped_) {
      re2::StringPiece m;
      if (!finder->Match(block, pos, block.size(), RE2::UNANCHORED, &m, 1)) break;
      size_t at = static_cast<size_t>(m.data() - block.data());
      if (at >= block.size()) break;
      size_t start = at == 0 ? 0 : block.rfind('\n', at - 1);
      start = start == std::string_view::npos || at == 0 ? 0 : start + 1;
      size_t nl = block.find('\n', at);
      size_t end = nl == std::string_view::npos ? block.size() : nl;
      line_no_ += static_cast<int64_t>(std::count(block.begin() + counted, block.begin() + start, '\n')) + 1;
      counted = std::min(end + 1, block.size());
      std::string_view line = block.substr(start, end - start);
      if (pattern_.MatchLine(line)) emit(line);
      pos = end + 1;
    }
    if (!stopped_) {
      line_no_ += static_cast<int64_t>(std::count(block.begin() + counted, block.end(), '\n'));
      if (!block.empty() && block.back() != '\n') ++line_no_;
    }
  }
  stopped_ = stopped_ || was_stopped;
}

bool LineScanner::Feed(std::string_view text) {
  if (stopped_) return false;
  if (pending_.empty()) {
    // The usual case: complete lines straight from the caller's buffer.
    size_t last = text.rfind('\n');
    if (last != std::string_view::npos) {
      scanBlock(text.substr(0, last + 1));
      text.remove_prefix(last + 1);
    }
    if (!stopped_) pending_.assign(text);
  } else {
    pending_.append(text);
    size_t last = pending_.rfind('\n');
    if (last != std::string::npos) {
      scanBlock(std::string_view(pending_).substr(0, last + 1));
      pending_.erase(0, last + 1);
    }
  }
  if (!stopped_ && pending_.size() > kGrepMaxLineBytes) {
    stopped_ = true;
    out_.NoteLongLine(path_);
  }
  return !stopped_;
}

bool LineScanner::Finish() {
  if (!stopped_ && !pending_.empty()) {
    if (std::memchr(pending_.data(), 0, pending_.size()) != nullptr) {
      stopped_ = true;
    } else {
      lineByLine(pending_);
    }
  }
  pending_.clear();
  return !out_.LimitReached;
}

// ---- reading one file ------------------------------------------------------------------------

namespace {

constexpr size_t kHeadBytes = 8192;
constexpr size_t kChunkBytes = 65536;

// Appends up to n bytes; fewer only at the end of the file. False on a read error.
bool readUpTo(int fd, size_t n, std::string& out) {
  size_t at = out.size();
  out.resize(at + n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = base::internal::RetryEintr([&] { return ::read(fd, out.data() + at + got, n - got); });
    if (r < 0) {
      out.resize(at + got);
      return false;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(at + got);
  return true;
}

// The bytes at the end of head that begin a UTF-8 sequence the rest of the file completes.
size_t cutSequence(std::string_view head) {
  for (size_t back = 1; back <= 3 && back <= head.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(head[head.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

bool SearchFile(const std::string& path, const LinePattern& pattern, Matches& out, bool follow_link) {
  // Non-blocking, so a FIFO or a device in the tree cannot hold the call; only regular files are
  // read. A file the walk found is opened without following a link in its name, so a link put in
  // its place after the walk looked is not read either.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  int raw = base::internal::RetryEintr([&] { return ::open(path.c_str(), flags); });
  if (raw < 0) return true;
  base::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  const auto size = static_cast<size_t>(st.st_size);

  // The size asked for saves the read that would only see the end of a small file; a file that
  // grew since fstat is read as far as it had got.
  std::string buf;
  const size_t want = size == 0 ? kHeadBytes : std::min(kHeadBytes, size);
  if (!readUpTo(fd.get(), want, buf)) return true;
  size_t total = buf.size();
  std::string_view head = buf;
  const bool bom =
      head.starts_with("\xEF\xBB\xBF") || head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF");
  if (!bom && std::memchr(head.data(), 0, head.size()) != nullptr) return true;  // not text
  // A head that stops inside a character of a longer UTF-8 file is judged without that character.
  std::string_view judged =
      head.size() == kHeadBytes ? head.substr(0, head.size() - cutSequence(head)) : head;
  const encoding::Kind kind = encoding::Detect(judged);

  LineScanner scan(pattern, path, out);
  if (kind == encoding::Kind::UTF16LEBOM || kind == encoding::Kind::UTF16BEBOM) {
    for (size_t before = buf.size(); readUpTo(fd.get(), kChunkBytes * 16, buf) && buf.size() != before;
         before = buf.size()) {
    }
    scan.Feed(encoding::Decode(buf, kind));
    return scan.Finish();
  }
  std::optional<encoding::GB18030Decoder> gb;
  if (kind == encoding::Kind::GB18030) gb.emplace();
  std::string text;
  for (bool more = buf.size() == want && (total < size || want == kHeadBytes);;) {
    std::string_view piece = buf;
    if (gb) {
      text.clear();
      if (!gb->Write(buf, text)) return !out.LimitReached;
      if (!more && !gb->Finish(text)) return !out.LimitReached;
      piece = text;
    }
    if (!scan.Feed(piece) || !more) break;
    buf.clear();
    if (!readUpTo(fd.get(), kChunkBytes, buf)) break;
    total += buf.size();
    more = !buf.empty();
  }
  return scan.Finish();
}

// ---- the walk ----------------------------------------------------------------------------------

void SearchTree(const base::Context& ctx, const std::string& root, const LinePattern& pattern, Matches& out,
                const std::vector<std::string>& secret_paths) {
  searchcore::WalkIgnorer ig(root);
  const SecretFence fence(root, secret_paths);
  searchcore::WalkTree(root, [&](const searchcore::WalkEntry& e, const base::Error* err) {
    if (ctx.Done()) return searchcore::WalkStep::Stop;
    if (err != nullptr) return searchcore::WalkStep::Continue;
    const std::string path(e.Path);
    if (fence.Is(path)) return searchcore::WalkStep::SkipDir;
    if (e.IsDir) {
      if (ig.Skip(path, e.Name, true)) return searchcore::WalkStep::SkipDir;
      ig.Enter(path);
      return searchcore::WalkStep::Continue;
    }
    // Links below the root are not followed, to files as to folders: a link in the tree may lead
    // anywhere, while the root is the path the call named, resolved and judged as a whole.
    if (e.IsLink || ig.Skip(path, e.Name, false)) return searchcore::WalkStep::Continue;
    return SearchFile(path, pattern, out, false) ? searchcore::WalkStep::Continue
                                                 : searchcore::WalkStep::Stop;
  });
}

std::string FormatMatches(const Matches& m) {
  std::string out;
  if (m.Lines.empty()) out = "(no matches)";
  for (size_t i = 0; i < m.Lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += m.Lines[i];
  }
  if (m.BytesFull) {
    out += base::Sprintf("\n... (truncated at %d bytes of matches)", m.MaxBytes);
  } else if (m.LimitReached) {
    out += base::Sprintf("\n... (truncated at %d matches)", m.Limit);
  }
  if (!m.LongLineFiles.empty()) {
    out += "\n(lines longer than 1 MiB were not searched in: ";
    for (size_t i = 0; i < m.LongLineFiles.size(); ++i) out += (i > 0 ? ", " : "") + m.LongLineFiles[i];
    out += ")";
  }
  return out;
}

// ---- the tool ----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kRipgrepDescription =
    "Search for a regular expression in a file, or recursively under a directory — ripgrep-backed, so it "
    "honors .gitignore. Returns matching lines as path:line:text, capped at 200 matches.";
constexpr std::string_view kNativeDescription =
    "Search for a regular expression in a file, or recursively under a directory (skips hidden files and "
    "files matched by .gitignore). Returns matching lines as path:line:text, capped at 200 matches.";

// The file of a ripgrep output line that stands for a line it left out as too long
// ("path:line:[Omitted long matching line]", or "…[Omitted long line with N matches]" in other
// versions); none for any other line.
std::optional<std::string_view> omittedLongLine(std::string_view line) {
  static constexpr std::string_view kMark = ":[Omitted long ";
  if (!line.ends_with("]")) return std::nullopt;
  const size_t mark = line.rfind(kMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view what = line.substr(mark + kMark.size(), line.size() - 1 - mark - kMark.size());
  if (what != "matching line" && !(what.starts_with("line with ") && what.ends_with("match")) &&
      !(what.starts_with("line with ") && what.ends_with("matches"))) {
    return std::nullopt;
  }
  // Back over the line number to the colon that ends the path.
  size_t colon = mark;
  while (colon > 0 && line[colon - 1] >= '0' && line[colon - 1] <= '9') --colon;
  if (colon == mark || colon < 2 || line[colon - 1] != ':') return std::nullopt;
  return line.substr(0, colon - 1);
}

class Grep : public Tool, public PathReader {
 public:
  Grep(std::string work_dir, std::string rg, std::vector<std::string> secret_paths)
      : work_dir_(std::move(work_dir)), rg_(std::move(rg)), secret_paths_(std::move(secret_paths)) {}

  std::string Name() const override { return "grep"; }
  bool ReadOnly() const override { return true; }
  ReadPath ReadsFrom() const override { return {.Arg = "path", .Default = ".", .How = ReadPath::Form::Path}; }
  std::string Description() const override {
    return std::string(rg_.empty() ? kNativeDescription : kRipgrepDescription);
  }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["pattern"] = {{"type", "string"}, {"description", "Regular expression (RE2 syntax)"}};
    props["path"] = {{"type", "string"}, {"description", "File or directory to search (default \".\")"}};
    json::Value s = {
        {"type", "object"}, {"properties", props}, {"required", json::Value::array({"pattern"})}};
    return json::Marshal(s);
  }

  ExecResult Execute(const base::Context& ctx, std::string_view raw) override {
    std::string pattern;
    std::string path;
    auto decoded = [&]() -> base::Status {
      PL_ASSIGN_OR_RETURN(auto obj, tool::args::Object(raw));
      PL_RETURN_IF_ERROR(tool::args::String(obj, "pattern", pattern));
      return tool::args::String(obj, "path", path);
    }();
    if (!decoded) return {{}, base::Errorf("invalid args: %w", decoded.error())};
    if (pattern.empty()) return {{}, base::Error("pattern is required")};
    if (path.empty()) path = ".";
    const std::string target = ResolveIn(work_dir_, path);
    // Only a file or a folder is searched: opening a FIFO or a device named here would wait on
    // whatever is at the other end (ripgrep opens what it is given as it is).
    struct stat st {};
    const bool found = ::stat(target.c_str(), &st) == 0;
    const int stat_err = errno;
    if (found && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return {{}, base::Error(base::Sprintf("grep %s: not a regular file or folder", target))};
    }
    if (!rg_.empty()) return runRipgrep(ctx, pattern, target);

    auto compiled = LinePattern::Compile(pattern);
    if (!compiled) return {{}, base::Errorf("invalid pattern: %w", compiled.error())};
    if (!found) {
      return {{}, base::Errorf("grep %s: %w", target, base::ErrnoError("stat " + target, stat_err))};
    }
    Matches m;
    if (S_ISDIR(st.st_mode)) {
      SearchTree(ctx, target, **compiled, m, secret_paths_);
    } else {
      SearchFile(target, **compiled, m, true);
    }
    return {FormatMatches(m), std::nullopt};
  }

 private:
  ExecResult runRipgrep(const base::Context& ctx, const std::string& pattern,
                        const std::string& target) const {
    base::ProcessOptions opts;
    // Each file gives at most what the result can show, and a line too long to examine is left
    // out by ripgrep itself: ripgrep keeps a file's whole output while it searches a folder, so
    // without these a file whose every line matches costs as much memory as the file.
    opts.Argv = {rg_,
                 "--no-heading",
                 "--line-number",
                 "--with-filename",
                 "--null",
                 "--color",
                 "never",
                 "--max-count",
                 std::to_string(kGrepMaxMatches),
                 "--max-columns",
                 std::to_string(kGrepMaxLineBytes),
                 "--regexp",
                 pattern,
                 "--",
                 target};
    opts.StdinNull = true;
    auto [run_ctx, stop] = ctx.WithCancel();
    Matches m;
    std::string partial;
    bool done = false;  // the limit, or a line too long to keep
    // ripgrep ends each file's name with a zero byte. A file whose real path lies in a place of
    // secrets (reached through a link at or above the root, or a folder of any name) is never
    // shown; each file is judged once.
    const SecretFence fence(target, secret_paths_);
    std::unordered_map<std::string, bool> secret_files;
    auto shown = [&](std::string_view line, std::string& out) {
      const size_t end = line.find('\0');
      if (end == std::string_view::npos) return false;
      const std::string file(line.substr(0, end));
      auto [at, fresh] = secret_files.try_emplace(file, false);
      if (fresh) at->second = fence.Holds(file);
      if (at->second) return false;
      out.assign(line);
      out[end] = ':';
      return true;
    };
    base::RunOptions run;
    run.KeepOutputOnCancel = true;
    run.MaxOutputBytes = kGrepMaxLineBytes;
    // Lines are kept as they come; once the result is full, or a line is longer than any kept
    // one, the child is ended and nothing more is read.
    run.OnChunk = [&](base::OutputStream s, std::string_view chunk) {
      if (s != base::OutputStream::Stdout || done) return;
      partial.append(chunk);
      size_t start = 0;
      for (size_t nl; !done && (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view raw_line = std::string_view(partial).substr(start, nl - start);
        if (!raw_line.empty() && raw_line.back() == '\r') raw_line.remove_suffix(1);
        std::string kept;
        if (!shown(raw_line, kept)) continue;
        const std::string_view line = kept;
        if (auto file = omittedLongLine(line)) {
          m.NoteLongLine(*file);
          continue;
        }
        done = !m.Add({}, line);
      }
      partial.erase(0, std::min(start, partial.size()));
      if (!done && partial.size() > kGrepMaxLineBytes) done = true;
      if (done) stop();
    };
    auto res = base::RunProcess(run_ctx, opts, {}, run);
    if (!res) {
      if (ctx.Err() || m.LimitReached) return {FormatMatches(m), std::nullopt};
      return {{}, base::Errorf("ripgrep: %w", res.error())};
    }
    if (std::string kept; !done && !partial.empty() && shown(partial, kept)) m.Add({}, kept);
    if (m.Lines.empty()) {
      std::string_view err = base::strings::TrimSpace(res->StderrText);
      if (!err.empty()) return {{}, base::Error(base::Sprintf("ripgrep: %s", err))};
    }
    return {FormatMatches(m), std::nullopt};
  }

  const std::string work_dir_;
  const std::string rg_;
  const std::vector<std::string> secret_paths_;
};

bool isFileEntry(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::shared_ptr<Tool> NewGrep(std::string work_dir, std::string rg, std::vector<std::string> secret_paths) {
  return std::make_shared<Grep>(std::move(work_dir), std::move(rg), std::move(secret_paths));
}

std::string ResolveSearch(std::string_view engine, const std::string& rg_path,
                          const std::function<void(std::string_view)>& warn) {
  const std::string choice = base::strings::ToLower(base::strings::TrimSpace(engine));
  if (choice == "native") return "";
  std::string found;
  if (!rg_path.empty()) {
    if (isFileEntry(rg_path)) found = rg_path;
  } else if (auto p = base::LookPath("rg")) {
    found = *p;
  }
  if (choice == "rg" && found.empty() && warn) {
    warn(
        "warning: [tools.search] engine=\"rg\" but ripgrep (rg) was not found; using the native search engine\n");
  }
  return found;
}

}  // namespace penlark::tool::builtin
