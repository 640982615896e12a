/*
 * Maps file extensions to language-server specs, starts at most one Client per spec key on first
 * use, and turns definition, references, hover and diagnostics queries into plain text. A query
 * goes from abs (resolved against the workspace root) to resolve, which returns a running client
 * or spawns one. It then goes to prepare, which syncs the document and uses Locate to turn a
 * 1-based line and a symbol into a Position in the client's encoding. The raw result is decoded by
 * ParseLocations or MarkedToText and formatted with workspace-relative paths. clients_ and
 * starting_ are guarded by mu_. Close shuts the running clients down and cancels root_, the
 * context every client was started under.
 */
#include "lsp/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace penlark::lsp {

using base::Error;
using base::Fail;
using base::Result;
namespace json = base::json;

// Every default row leaves Env empty and sets LanguageID explicitly, so OverlaySpecs' key fallback
// only affects configured rows.
SpecTable DefaultSpecs() {
  auto row = [](std::string cmd, std::vector<std::string> args, std::string lang, std::vector<std::string> exts,
                std::string hint) {
    return ServerSpec{std::move(cmd), std::move(args), {}, std::move(lang), std::move(exts), std::move(hint)};
  };
  return {
      {"go", row("gopls", {}, "go", {".go"}, "go install golang.org/x/tools/gopls@latest")},
      {"rust", row("rust-analyzer", {}, "rust", {".rs"}, "rustup component add rust-analyzer")},
      {"typescript", row("typescript-language-server", {"--stdio"}, "typescript",
                         {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"}, "npm i -g typescript-language-server typescript")},
      {"python", row("pyright-langserver", {"--stdio"}, "python", {".py", ".pyi"}, "npm i -g pyright")},
      {"cpp", row("clangd", {}, "cpp", {".c", ".h", ".cc", ".cpp", ".cxx", ".hpp", ".hh", ".hxx"},
                  "install clangd (LLVM): apt install clangd / brew install llvm / scoop install llvm")},
      {"csharp", row("csharp-ls", {}, "csharp", {".cs"}, "dotnet tool install --global csharp-ls")},
      {"java", row("jdtls", {}, "java", {".java"},
                   "install eclipse.jdt.ls (jdtls): brew install jdtls / from the JDT-LS releases")},
      {"ruby", row("ruby-lsp", {}, "ruby", {".rb"}, "gem install ruby-lsp")},
      {"php", row("intelephense", {"--stdio"}, "php", {".php"}, "npm i -g intelephense")},
      {"lua", row("lua-language-server", {}, "lua", {".lua"},
                  "install lua-language-server: brew install lua-language-server / scoop install lua-language-server")},
      {"bash", row("bash-language-server", {"start"}, "shellscript", {".sh", ".bash"}, "npm i -g bash-language-server")},
      {"zig", row("zls", {}, "zig", {".zig"}, "install zls (ziglang/zls) matching your zig version")},
      {"kotlin", row("kotlin-language-server", {}, "kotlin", {".kt", ".kts"},
                     "install kotlin-language-server: brew install kotlin-language-server")},
      {"swift", row("sourcekit-lsp", {}, "swift", {".swift"},
                    "ships with the Swift toolchain (https://www.swift.org/download/)")},
      {"haskell", row("haskell-language-server-wrapper", {"--lsp"}, "haskell", {".hs"}, "install via ghcup: ghcup install hls")},
  };
}

// A configured field replaces the default only when set: a non-empty string, or an optional that
// is present. A present but empty Args list therefore clears the defaults, while an empty Command
// keeps them. A key missing from the table creates a new row through operator[].
SpecTable OverlaySpecs(SpecTable table, const config::LSPConfig& cfg) {
  for (const auto& [key, s] : cfg.Servers) {
    ServerSpec& row = table[key];
    if (!s.Command.empty()) row.Command = s.Command;
    if (s.Args) row.Args = *s.Args;
    if (s.Env) row.Env = *s.Env;
    if (!s.LanguageId.empty()) row.LanguageID = s.LanguageId;
    if (s.Extensions) row.Extensions = *s.Extensions;
    if (!s.InstallHint.empty()) row.InstallHint = s.InstallHint;
  }
  // Rows still lacking a language id use their key; a configured "nim" row with only a command
  // gets LanguageID "nim".
  for (auto& [key, row] : table) {
    if (row.LanguageID.empty()) row.LanguageID = key;
  }
  return table;
}

// ---- positions and answers -------------------------------------------------------------------

namespace {

// Always yields at least one element, and a trailing '\r' stays on its line. For example, "a\nb\n"
// gives {"a", "b", ""} and "" gives {""}.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// UTF-16 code units of s: 2 for a character outside the Basic Multilingual Plane, 1 for any
// other character and for each byte that is not valid UTF-8.
int64_t utf16Units(std::string_view s) {
  int64_t n = 0;
  while (!s.empty()) {
    const auto d = base::utf8::Decode(s);
    // For example, "é" (two bytes) counts 1 unit, while a four-byte character beyond U+FFFF counts
    // 2.
    n += d.Ok && d.Rune > 0xFFFF ? 2 : 1;
    s.remove_prefix(d.Width);
  }
  return n;
}

// The trimmed text of the 1-based line of a file, when it can be read.
std::optional<std::string> readLine(const std::string& path, int64_t line) {
  // A file that cannot be read as a regular file within the frame cap yields nullopt, so
  // formatLocations just omits the source text.
  auto text = base::fs::ReadRegularFile(path, kMaxFrameBytes);
  if (!text) return std::nullopt;
  const auto lines = splitLines(*text);
  if (line < 1 || line > static_cast<int64_t>(lines.size())) return std::nullopt;
  return std::string(base::strings::TrimSpace(lines[static_cast<size_t>(line - 1)]));
}

// An absent or null member leaves the matching field of loc untouched, while a member of the wrong
// type fails the whole decode. The same code reads a Location (uri/range) and a LocationLink
// (targetUri/targetRange).
bool decodeLocation(const json::Value& v, std::string_view uri_key, std::string_view range_key, Location& loc) {
  if (!v.is_object()) return false;
  auto u = v.find(uri_key);
  if (u != v.end() && !u->is_null()) {
    if (!u->is_string()) return false;
    loc.URI = u->get<std::string>();
  }
  auto r = v.find(range_key);
  if (r == v.end() || r->is_null()) return true;
  if (!r->is_object()) return false;
  auto pos = [](const json::Value& o, const char* key, Position& p) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_object()) return false;
    // line and character are each optional, but a value that is present must be an integer.
    for (auto [name, field] : {std::pair{"line", &p.Line}, std::pair{"character", &p.Character}}) {
      auto f = it->find(name);
      if (f == it->end() || f->is_null()) continue;
      if (!f->is_number_integer() && !f->is_number_unsigned()) return false;
      *field = f->get<int64_t>();
    }
    return true;
  };
  return pos(*r, "start", loc.Range.Start) && pos(*r, "end", loc.Range.End);
}

}  // namespace

// The line is 1-based on input and 0-based in the result; only the first occurrence of symbol on
// that line counts. For example, on the line "é = x" with symbol "x", at is 5 bytes, so the result
// is 5 under "utf-8" and 4 in UTF-16 units.
Result<Position> Locate(std::string_view text, int64_t line, std::string_view symbol, std::string_view encoding) {
  const auto lines = splitLines(text);
  if (line < 1 || line > static_cast<int64_t>(lines.size())) {
    return Fail(base::Sprintf("line %d out of range (file has %d lines)", line, lines.size()));
  }
  std::string_view l = lines[static_cast<size_t>(line - 1)];
  // Lines of a CRLF file keep their '\r' after splitLines; it is dropped so that it is not part of
  // the searched text.
  if (l.ends_with('\r')) l.remove_suffix(1);
  const size_t at = l.find(symbol);
  if (at == std::string_view::npos) return Fail(base::Sprintf("symbol %q not found on line %d", symbol, line));
  Position p;
  p.Line = line - 1;
  // Any encoding other than "utf-8", an empty one included, counts UTF-16 code units of the text
  // before the symbol.
  p.Character = encoding == "utf-8" ? static_cast<int64_t>(at) : utf16Units(l.substr(0, at));
  return p;
}

std::vector<Location> ParseLocations(std::string_view result) {
  const std::string_view t = base::strings::TrimSpace(result);
  if (t.empty() || t == "null") return {};
  auto v = json::Parse(t);
  if (!v) return {};
  std::vector<Location> out;
  // The first character of the trimmed text chooses between the array forms and a single Location
  // object.
  if (t.front() == '[') {
    if (!v->is_array()) return {};
    bool ok = true;
    for (const auto& e : *v) {
      Location loc;
      if (!decodeLocation(e, "uri", "range", loc)) {
        ok = false;
        break;
      }
      out.push_back(std::move(loc));
    }
    // The array counts as Location[] only if every element decodes and the first has a uri.
    // LocationLink elements have no "uri", so they decode with an empty URI and fall through to
    // the link pass.
    if (ok && !out.empty() && !out.front().URI.empty()) return out;
    out.clear();
    for (const auto& e : *v) {
      Location loc;
      // In the link pass, one malformed element empties the whole result, while links without a
      // targetUri are only skipped.
      if (!decodeLocation(e, "targetUri", "targetRange", loc)) return {};
      if (!loc.URI.empty()) out.push_back(std::move(loc));
    }
    return out;
  }
  Location loc;
  // A lone Location without a uri yields no entries.
  if (decodeLocation(*v, "uri", "range", loc) && !loc.URI.empty()) out.push_back(std::move(loc));
  return out;
}

// Accepts a plain string, an object with a string "value" (both MarkedString and MarkupContent
// forms), or an array of these. Array items are re-marshalled and decoded recursively, then joined
// with newlines, with empty items skipped.
std::string MarkedToText(std::string_view contents) {
  const std::string_view t = base::strings::TrimSpace(contents);
  if (t.empty() || t == "null") return "";
  auto v = json::Parse(t);
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_array()) {
    std::string out;
    for (const auto& item : *v) {
      std::string s = MarkedToText(json::Marshal(item));
      if (s.empty()) continue;
      if (!out.empty()) out += '\n';
      out += s;
    }
    return out;
  }
  if (v->is_object()) {
    auto it = v->find("value");
    if (it != v->end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

namespace {

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

std::string FormatDiagnostics(const std::vector<Diagnostic>& diags, std::string_view display_path) {
  // Positions are printed 1-based, so a start of {3,1} prints as "4:2". An unknown severity is
  // shown as "error".
  if (diags.empty()) return base::Sprintf("no diagnostics for %s", display_path);
  std::string out = base::Sprintf("%d diagnostic(s) in %s:\n", diags.size(), display_path);
  for (const auto& d : diags) {
    std::string_view sev = SeverityName(d.Severity);
    if (sev.empty()) sev = "error";
    const std::string source = d.Source.empty() ? "" : " [" + d.Source + "]";
    out += base::Sprintf("%d:%d %s%s %s\n", d.Range.Start.Line + 1, d.Range.Start.Character + 1, sev, source,
                         base::strings::TrimSpace(d.Message));
  }
  return trimTrailingNewlines(std::move(out));
}

// ---- the manager -----------------------------------------------------------------------------

Manager::Manager(std::string ws_root, SpecTable specs) : ws_root_(base::fs::AbsClean(ws_root)), specs_(std::move(specs)) {
  // Every client starts under root_; cancel_, called at the end of Close, ends it.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  root_ = ctx;
  cancel_ = cancel;
  // Keys in name order: an extension listed under two keys goes to the first.
  for (const auto& [key, spec] : specs_) {
    // Extensions are lower-cased to match resolve's lookup, so "main.GO" finds ".go". emplace
    // keeps the first key, and keys iterate in name order.
    for (const auto& ext : spec.Extensions) ext_index_.emplace(base::strings::ToLower(ext), key);
  }
}

Manager::~Manager() { Close(); }

std::string Manager::abs(const std::string& path) const {
  // Relative paths are joined to the workspace root; both forms are cleaned.
  if (path.starts_with('/')) return base::path::Clean(path);
  return base::path::Clean(ws_root_ + "/" + path);
}

std::string Manager::rel(const std::string& abs_path) const {
  const std::string r = std::filesystem::path(abs_path).lexically_relative(ws_root_).string();
  // A path outside the workspace, or one that cannot be made relative, is shown absolute. For
  // example, "/ws/a/b.go" becomes "a/b.go" under root "/ws", while "/other/x.go" stays as it is.
  if (r.empty() || r == ".." || r.starts_with("../")) return abs_path;
  return r;
}

Result<std::shared_ptr<Client>> Manager::spawn(const ServerSpec& spec) {
  std::optional<std::string> exe;
  // A command containing a slash must itself be an executable regular file; otherwise the PATH is
  // searched.
  if (spec.Command.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(spec.Command.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(spec.Command.c_str(), X_OK) == 0) {
      exe = spec.Command;
    }
  } else {
    exe = base::LookPath(spec.Command);
  }
  if (!exe) {
    // The payload carries the command and its install hint, so callers can detect a missing server
    // without parsing the message.
    return Fail(Error::WithPayload(
        base::Sprintf("language server %q not found on PATH. Install it: %s", spec.Command, spec.InstallHint),
        NotInstalledError{spec.Command, spec.InstallHint}));
  }
  ClientOptions opts{*exe, spec.Args, spec.Env, spec.LanguageID, ws_root_};
  // The client gets root_, not a call's context, so it outlives the call that started it.
  PL_ASSIGN_OR_RETURN(std::unique_ptr<Client> c, Client::Start(root_, std::move(opts)));
  return std::shared_ptr<Client>(std::move(c));
}

Result<std::shared_ptr<Client>> Manager::resolve(const base::Context& ctx, const std::string& abs_path) {
  const std::string base_name = base::path::BaseOf(abs_path);
  const size_t dot = base_name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : base_name.substr(dot);
  auto idx = ext_index_.find(base::strings::ToLower(ext));
  if (idx == ext_index_.end()) return Fail(base::Sprintf("no language server configured for %s", ext));
  const std::string& lang = idx->second;
  auto spec = specs_.find(lang);
  if (spec == specs_.end() || spec->second.Command.empty()) {
    return Fail(base::Sprintf("no language server configured for %s files", lang));
  }
  // Only one start per language runs at a time. The caller that adds the channel to starting_
  // spawns; the others wait for that channel to close and loop to check again. If the start
  // failed, one of them becomes the next starter. ErrClosed is the normal wake-up, and any other
  // receive error, such as the end of ctx, is returned.
  for (;;) {
    std::shared_ptr<base::Channel<int>> signal;
    {
      std::lock_guard lk(mu_);
      if (auto c = clients_.find(lang); c != clients_.end()) return c->second;
      if (auto s = starting_.find(lang); s != starting_.end()) {
        signal = s->second;
      } else {
        // Nothing is ever sent on this channel; closing it at the end of the start wakes every
        // waiter at once.
        signal = std::make_shared<base::Channel<int>>(0);
        starting_[lang] = signal;
        break;
      }
    }
    // Another call is starting this server: wait for it to end (or for this call to end).
    auto r = signal->Receive(ctx);
    if (!r && !r.error().Is(base::ErrClosed)) return Fail(r.error());
  }
  // The spawn runs without mu_, so waiters and other languages are not blocked while a server
  // starts.
  auto started = spawn(spec->second);
  std::lock_guard lk(mu_);
  auto s = starting_.find(lang);
  std::shared_ptr<base::Channel<int>> signal = s->second;
  starting_.erase(s);
  // A failed start is not cached, so the next call tries again.
  if (started) clients_[lang] = *started;
  signal->Close();
  return started;
}

Result<Manager::Prepared> Manager::prepare(const base::Context& ctx, const std::string& file, int64_t line,
                                           const std::string& symbol) {
  const std::string path = abs(file);
  PL_ASSIGN_OR_RETURN(std::shared_ptr<Client> c, resolve(ctx, path));
  std::string uri = PathToURI(path);
  PL_RETURN_IF_ERROR(c->EnsureSynced(uri, path));
  PL_ASSIGN_OR_RETURN(std::string text, base::fs::ReadRegularFile(path, kMaxFrameBytes));
  // The text is read after syncing, and the column is computed in the encoding the client reports.
  PL_ASSIGN_OR_RETURN(Position pos, Locate(text, line, symbol, c->PositionEncoding()));
  return Prepared{std::move(c), std::move(uri), pos};
}

namespace {

// A query that the server still refused as changed content after its retries is a success text.
Result<std::string> indexingOr(const Error& err) {
  // A content-modified error that survived the client's retries becomes a success text telling the
  // user to retry; any other error is returned as it is.
  if (IsContentModified(err)) {
    return std::string("the language server is still indexing this workspace — run the query again in a few seconds");
  }
  return Fail(err);
}

}  // namespace

std::string Manager::formatLocations(std::string_view word, std::vector<Location> locs) const {
  if (locs.empty()) return base::Sprintf("no %s found", word);
  // The sort is by URI, then start line; entries equal on both keep the server's order.
  std::stable_sort(locs.begin(), locs.end(), [](const Location& a, const Location& b) {
    if (a.URI != b.URI) return a.URI < b.URI;
    return a.Range.Start.Line < b.Range.Start.Line;
  });
  std::string out = base::Sprintf("%d %s(s):\n", locs.size(), word);
  for (const auto& loc : locs) {
    const std::string path = URIToPath(loc.URI);
    out += base::Sprintf("%s:%d", rel(path), loc.Range.Start.Line + 1);
    // The source line is appended only when the file can still be read and has that line.
    if (auto src = readLine(path, loc.Range.Start.Line + 1)) out += "  " + *src;
    out += '\n';
  }
  return trimTrailingNewlines(std::move(out));
}

Result<std::string> Manager::locations(const base::Context& ctx, bool references, const std::string& file,
                                       int64_t line, const std::string& symbol) {
  PL_ASSIGN_OR_RETURN(Prepared p, prepare(ctx, file, line, symbol));
  // Definitions go through the generic Query, and references through the client's own References
  // call.
  auto r = references ? p.C->References(ctx, p.URI, p.Pos) : p.C->Query(ctx, "textDocument/definition", p.URI, p.Pos);
  if (!r) return indexingOr(r.error());
  return formatLocations(references ? "reference" : "definition", ParseLocations(*r));
}

Result<std::string> Manager::Definition(const base::Context& ctx, const std::string& file, int64_t line,
                                        const std::string& symbol) {
  return locations(ctx, false, file, line, symbol);
}

Result<std::string> Manager::References(const base::Context& ctx, const std::string& file, int64_t line,
                                        const std::string& symbol) {
  return locations(ctx, true, file, line, symbol);
}

Result<std::string> Manager::Hover(const base::Context& ctx, const std::string& file, int64_t line,
                                   const std::string& symbol) {
  PL_ASSIGN_OR_RETURN(Prepared p, prepare(ctx, file, line, symbol));
  auto r = p.C->Query(ctx, "textDocument/hover", p.URI, p.Pos);
  if (!r) return indexingOr(r.error());
  std::string text;
  // A result with no "contents" member, or contents that are only whitespace, reports no hover
  // information.
  if (auto contents = json::RawMember(*r, "contents")) text = MarkedToText(*contents);
  text = std::string(base::strings::TrimSpace(text));
  if (text.empty()) return std::string("no hover information");
  return text;
}

Result<std::string> Manager::Diagnostics(const base::Context& ctx, const std::string& file) {
  const std::string path = abs(file);
  PL_ASSIGN_OR_RETURN(std::shared_ptr<Client> c, resolve(ctx, path));
  const std::string uri = PathToURI(path);
  PL_RETURN_IF_ERROR(c->EnsureSynced(uri, path));
  // Waits at most kDiagnosticsWait for diagnostics that match the document version just synced.
  const auto diags = c->WaitDiagnostics(ctx, uri, c->DocVersion(uri), kDiagnosticsWait);
  return FormatDiagnostics(diags, rel(path));
}

void Manager::Close() {
  std::map<std::string, std::shared_ptr<Client>> running;
  {
    std::lock_guard lk(mu_);
    // The map is swapped out under the lock and the clients are closed outside it, so a slow
    // shutdown does not hold mu_.
    running.swap(clients_);
  }
  for (auto& [lang, c] : running) c->Close();
  cancel_();
}

}  // namespace penlark::lsp
