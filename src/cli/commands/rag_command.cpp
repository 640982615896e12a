/*
 * Implements the /rag chat command. It renders the loaded [rag] table as a status view or a raw
 * view, scans a local corpus tree for counts, and writes setting changes. Each change goes through
 * editRAG, which loads the edit target file and runs one setter on it. applyRAG then reloads the
 * configuration under the session's trust flag and hands the resulting [rag] to the knowledge-base
 * tool. RunRAGSubcommand loads the configuration before dispatching, so a file that fails to load
 * stops every subcommand before anything is written.
 */
#include "cli/commands/rag_command.h"

#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/commands/args.h"
#include "cli/render/theme.h"
#include "cli/render/view.h"
#include "config/config.h"
#include "tool/builtin/rag.h"

namespace penlark::cli {

namespace fs = std::filesystem;

namespace {

// Matching is exact and case-sensitive, so "Xuanhuan" is not a genre; the error text in
// ScanRagCore lists these names again and must be kept in step.
constexpr std::string_view kRagGenres[] = {"xuanhuan", "dushi", "guyan", "xuanyi", "kehuan", "tianchong"};

bool isGenre(std::string_view name) {
  for (std::string_view g : kRagGenres) {
    if (g == name) return true;
  }
  return false;
}

// The error_code overload means an entry whose status cannot be read counts as a non-directory
// instead of throwing.
bool isDir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

// The entries of dir; an unreadable listing is empty.
std::vector<fs::directory_entry> listing(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that cannot be opened yields an empty listing.
  if (ec) return out;
  // increment(ec) is used instead of ++ so a failure mid-listing stops the loop and keeps the
  // entries gathered so far, instead of throwing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

int64_t countChapters(const std::vector<fs::directory_entry>& entries) {
  int64_t n = 0;
  for (const auto& e : entries) {
    // Only plain entries pass, and only when IsChapterFileName accepts their bare file name.
    if (!isDir(e) && tool::builtin::IsChapterFileName(e.path().filename().string())) ++n;
  }
  return n;
}

// The file a /rag change is written to: the project file when it exists, else the user file when
// it exists, else a new project file in the working directory.
std::string editPath() {
  // An empty SourcePath means neither file exists; the relative name then lands in the process's
  // working directory.
  std::string p = config::SourcePath();
  return p.empty() ? "penlark.toml" : p;
}

// Runs one of the knowledge-base setters, which writes its own change into the file and leaves the
// rest of it as it is. A file that does not parse is left alone.
base::Status editRAG(const std::function<base::Status(config::Config&)>& set) {
  // The setter runs only on a config that loaded; a load error returns here, so callers report
  // load and write failures alike.
  PL_ASSIGN_OR_RETURN(config::Config cfg, config::TryLoadForEdit(editPath()));
  return set(cfg);
}

// Loads the configuration again under the session's trust decision, hands its [rag] to the tool and shows
// the success notice. An untrusted project's endpoint and key variable stay out; a second notice
// says so rather than leave a bare "enabled".
void applyRAG(ChatTUI& chat, std::string_view done) {
  // The trust flag comes from the session, not from the trust file, so trusting the project later
  // does not change what this load keeps.
  auto loaded = config::LoadTrusted(".", chat.ProjectTrusted());
  if (!loaded) {
    chat.Notice("rag: cannot load config: " + base::SanitizeTerminal(loaded.error().Message()));
    return;
  }
  tool::builtin::SetRAGConfig(loaded->Tree.Rag);
  chat.Notice(done);
  // Ignored names the settings dropped by the trust rules; one notice is enough, so the loop
  // returns at the first [rag] entry.
  for (const std::string& name : loaded->Ignored) {
    if (name.starts_with("[rag]")) {
      chat.Notice("rag: the project is not trusted, so its [rag] endpoint and key variable are not used");
      return;
    }
  }
}

// The first number at the start of a word ("12abc" is 12); nullopt when it starts with none.
std::optional<int64_t> leadingInt(std::string_view w) {
  size_t i = 0;
  bool neg = false;
  // An optional sign is consumed; digits counts from after it, so "+" alone has no digits.
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) neg = w[i++] == '-';
  const size_t digits = i;
  int64_t v = 0;
  for (; i < w.size() && w[i] >= '0' && w[i] <= '9'; ++i) {
    // Once the value passes 1000000 the result is pinned at 1000001, which is outside 1-50;
    // "99999999999999999999" is rejected this way instead of overflowing.
    if (v > 1000000) return 1000001;  // far outside any valid range; avoids overflow
    v = v * 10 + (w[i] - '0');
  }
  // No digit after the optional sign: "x" and "-" give nullopt, while "12abc" stops at 'a' and
  // gives 12.
  if (i == digits) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace

base::Result<RagCounts> ScanRagCore(const std::string& path) {
  std::error_code ec;
  // A missing path and a regular file both fail here with the same message.
  if (!fs::is_directory(path, ec)) return base::Fail(base::Sprintf("%q is not a valid directory", path));
  // Opening the directory once turns an unreadable root into its own error; listing alone would
  // return empty and produce the misleading "no genre" failure.
  fs::directory_iterator probe(path, ec);
  if (ec) return base::Fail(base::Errorf("cannot read %q: %w", path, base::Error(ec.message())));
  RagCounts c;
  for (const auto& genre : listing(path)) {
    // Loose files and unknown directory names at the top level are skipped.
    if (!isDir(genre) || !isGenre(genre.path().filename().string())) continue;
    for (const auto& novel : listing(genre.path())) {
      if (!isDir(novel)) continue;
      // Kept because it is read twice: subdirectories become volumes, and files directly in the
      // novel are chapters.
      const std::vector<fs::directory_entry> entries = listing(novel.path());
      for (const auto& e : entries) {
        if (!isDir(e)) continue;
        ++c.Volumes;
        // Only files directly inside a volume count; a directory nested inside a volume is not
        // read.
        c.Chapters += countChapters(listing(e.path()));
      }
      c.Chapters += countChapters(entries);
      // A novel directory counts even when it holds no chapters, and a genre counts even with no
      // novels.
      ++c.Novels;
    }
    ++c.Genres;
  }
  // The path existed and was readable but matched none of kRagGenres.
  if (c.Genres == 0) {
    return base::Fail(base::Sprintf(
        "%q does not contain any recognised genre directories (xuanhuan, dushi, guyan, xuanyi, kehuan, tianchong)",
        path));
  }
  return c;
}

std::string RenderRAGStats(const RagCounts& c) {
  std::vector<std::string> parts;
  // Genres and volumes are dropped when zero, novels and chapters never: {2,3,0,9} gives "2 genres
  // · 3 novels · 9 chapters".
  if (c.Genres > 0) parts.push_back(base::Sprintf("%d genres", c.Genres));
  parts.push_back(base::Sprintf("%d novels", c.Novels));
  if (c.Volumes > 0) parts.push_back(base::Sprintf("%d volumes", c.Volumes));
  parts.push_back(base::Sprintf("%d chapters", c.Chapters));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? " · " : "") + parts[i];
  return out;
}

std::string RenderRAGStatus(const config::RAGConfig& rag) {
  // Every string from the config goes through SanitizeTerminal, so control characters stored there
  // print as visible text.
  const auto safe = [](const std::string& s) { return base::SanitizeTerminal(s); };
  std::string out = ViewHeader("RAG knowledge base");
  out += "\n  status:  " + (rag.Enabled ? Accent("enabled") : Dim("disabled"));
  // An empty mode is shown as the remote default.
  out += "\n  mode:    " + (rag.Mode.empty() ? std::string("remote (default)") : safe(rag.Mode));
  // The path branch is taken when mode is local or a local path is set; otherwise the three remote
  // fields are shown.
  if (rag.Mode == "local" || !rag.LocalPath.empty()) {
    out += "\n  path:    " + Dim(safe(rag.LocalPath));
    // The corpus is rescanned on each render, only in local mode with a path; a failed scan adds
    // nothing to the line.
    if (rag.Mode == "local" && !rag.LocalPath.empty()) {
      if (auto c = ScanRagCore(rag.LocalPath)) out += "  " + RenderRAGStats(*c);
    }
  } else {
    out += "\n  endpoint:" + Dim(safe(rag.Endpoint));
    out += "\n  index:   " + Dim(safe(rag.IndexName));
    out += "\n  key_env: " + Dim(safe(rag.ApiKeyEnv));
  }
  // A top_k of zero or less is left out of the view.
  if (rag.TopK > 0) out += base::Sprintf("\n  top_k:   %d", rag.TopK);
  return out;
}

std::string RenderRAGConfigRaw(const config::RAGConfig& rag) {
  std::string out = ViewHeader("RAG raw config");
  // %q quoting shows control characters as escapes instead of sanitising them, so the raw view
  // exposes exactly what is stored.
  out += base::Sprintf("\n  enabled     = %v", rag.Enabled);
  out += base::Sprintf("\n  mode        = %q", rag.Mode);
  out += base::Sprintf("\n  endpoint    = %q", rag.Endpoint);
  out += base::Sprintf("\n  api_key_env = %q", rag.ApiKeyEnv);
  out += base::Sprintf("\n  index_name  = %q", rag.IndexName);
  out += base::Sprintf("\n  top_k       = %d", rag.TopK);
  out += base::Sprintf("\n  local_path  = %q", rag.LocalPath);
  return out;
}

void RunRAGSubcommand(ChatTUI& chat, std::string_view line) {
  // Every subcommand, including the read-only ones, needs this load; a file that fails to load
  // ends the command here.
  auto loaded = config::LoadTrusted(".", chat.ProjectTrusted());
  if (!loaded) {
    chat.Notice("rag: cannot load config: " + base::SanitizeTerminal(loaded.error().Message()));
    return;
  }
  // This is the config as loaded before any edit; only the read-only views use it.
  const config::RAGConfig& rag = loaded->Tree.Rag;
  // words[0] is "/rag" itself, so fewer than two words means the bare command and shows the status
  // view.
  const std::vector<std::string> words = TokenizeArgs(line);
  if (words.size() < 2) {
    chat.CommitLine(RenderRAGStatus(rag));
    return;
  }
  const std::string& sub = words[1];
  const std::string arg = words.size() > 2 ? words[2] : "";
  const auto err = [](std::string_view prefix, const base::Error& e) {
    return std::string(prefix) + base::SanitizeTerminal(e.Message());
  };
  // What the file holds after a change (the remote report shows it).
  config::RAGConfig saved;
  // Wraps a setter so that, after it succeeds, the written [rag] is copied into saved; the remote
  // report then shows key_env and index values kept from earlier runs.
  const auto edit = [&](const std::function<base::Status(config::Config&)>& set) {
    return editRAG([&](config::Config& c) -> base::Status {
      PL_RETURN_IF_ERROR(set(c));
      saved = c.Rag;
      return base::Ok();
    });
  };
  if (sub == "init") {
    if (words.size() < 3) {
      chat.Notice("usage: /rag init <path>");
      return;
    }
    // The corpus is scanned before writing, so an invalid path writes nothing.
    auto counts = ScanRagCore(arg);
    if (!counts) {
      chat.Notice(err("rag init: ", counts.error()));
      return;
    }
    if (auto st = edit([&](config::Config& c) { return c.SetRAGLocalPath(arg); }); !st) {
      chat.Notice(err("rag init: save config: ", st.error()));
      return;
    }
    chat.CommitLine(base::Sprintf("RAG knowledge base initialized — %s\n  %s", RenderRAGStats(*counts),
                                  Dim(base::SanitizeTerminal(arg))));
    // Applied after the counts line is committed, so the notice appears below it.
    applyRAG(chat, "RAG local mode enabled");
  } else if (sub == "topk") {
    if (words.size() < 3) {
      chat.Notice("usage: /rag topk <N> (1-50)");
      return;
    }
    // Trailing text after the number is ignored, so "12abc" sets 12.
    const std::optional<int64_t> n = leadingInt(arg);
    if (!n || *n < 1 || *n > 50) {
      chat.Notice("rag topk: N must be between 1 and 50");
      return;
    }
    if (auto st = edit([&](config::Config& c) { return c.SetRAGTopK(*n); }); !st) {
      chat.Notice(err("rag topk: ", st.error()));
      return;
    }
    applyRAG(chat, base::Sprintf("RAG top_k set to %d", *n));
  } else if (sub == "config") {
    chat.CommitLine(RenderRAGConfigRaw(rag));
  } else if (sub == "enable" || sub == "disable") {
    // Subcommand names match exactly, so "Enable" falls through to the unknown branch.
    const bool on = sub == "enable";
    if (auto st = edit([&](config::Config& c) { return c.SetRAGEnabled(on); }); !st) {
      chat.Notice(err(on ? "rag enable: " : "rag disable: ", st.error()));
      return;
    }
    applyRAG(chat, on ? "RAG enabled" : "RAG disabled");
  } else if (sub == "remote") {
    if (words.size() < 3) {
      chat.Notice("usage: /rag remote <endpoint> [--key-env VAR] [--index NAME]");
      return;
    }
    // The endpoint is written in its own edit and each flag in another, so a failure partway
    // leaves the earlier writes in the file.
    if (auto st = edit([&](config::Config& c) { return c.SetRAGEndpoint(arg); }); !st) {
      chat.Notice(err("rag remote: ", st.error()));
      return;
    }
    // i + 1 < size ignores a trailing flag with no value; unrecognised words are skipped one at a
    // time, so "--bogus x" skips both.
    for (size_t i = 3; i + 1 < words.size(); ++i) {
      const std::string& flag = words[i];
      if (flag != "--index" && flag != "--key-env") continue;
      // Pre-incrementing consumes the value, so it is never read as a flag.
      const std::string& value = words[++i];
      auto st = edit([&](config::Config& c) {
        return flag == "--index" ? c.SetRAGIndexName(value) : c.SetRAGAPIKeyEnv(value);
      });
      if (!st) {
        chat.Notice(err("rag remote: ", st.error()));
        return;
      }
    }
    // The index and key_env shown come from saved, the file's state after the last edit, not from
    // this line's flags alone.
    chat.CommitLine(base::Sprintf("RAG remote configured — %s\n  %s", base::SanitizeTerminal(arg),
                                  Dim(base::Sprintf("index=%s key_env=%s", base::SanitizeTerminal(saved.IndexName),
                                                    base::SanitizeTerminal(saved.ApiKeyEnv)))));
    applyRAG(chat, "RAG remote mode enabled");
  } else {
    // The unknown word is echoed through SanitizeTerminal like every other user text.
    chat.Notice("unknown /rag subcommand " + base::SanitizeTerminal(sub) +
                " — try: /rag, /rag init, /rag remote, /rag enable, /rag disable, /rag topk, /rag config");
  }
}

}  // namespace penlark::cli
