#include "cli/commands/git_status.h"

#include <filesystem>

#include "base/env.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"

namespace penlark::cli {

namespace {

// What git may print for one run; more than this is read and dropped.
constexpr size_t kMaxGitOutput = 16 << 20;

std::vector<std::string> gitEnviron() {
  std::vector<std::string> env;
  for (std::string& kv : base::env::Environ()) {
    if (!kv.starts_with("GIT_OPTIONAL_LOCKS=")) env.push_back(std::move(kv));
  }
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  return env;
}

// The trimmed output of a run; an empty output counts as a failure.
std::optional<std::string> firstLine(const base::Context& ctx, const std::string& dir,
                                     const std::vector<std::string>& args) {
  auto out = RunGit(ctx, dir, args);
  if (!out) return std::nullopt;
  std::string t(base::strings::TrimSpace(*out));
  if (t.empty()) return std::nullopt;
  return t;
}

// The lines of text cut at "\n".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

// The white-space-separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && base::strings::IsAsciiSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !base::strings::IsAsciiSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool parseCount(std::string_view field, int64_t& n) {
  if (field.empty() || field == "-") return false;
  int64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  n = v;
  return true;
}

}  // namespace

base::Result<std::string> RunGit(const base::Context& ctx, const std::string& dir,
                                 const std::vector<std::string>& args) {
  base::ProcessOptions opts;
  // A repository's own configuration must not make a status read start programs.
  opts.Argv = {"git", "-c", "core.fsmonitor=false"};
  opts.Argv.insert(opts.Argv.end(), args.begin(), args.end());
  opts.Dir = dir;
  opts.Env = gitEnviron();
  opts.NewSession = true;
  opts.StdinNull = true;
  base::RunOptions run;
  run.MaxOutputBytes = kMaxGitOutput;
  run.CloseWait = std::chrono::milliseconds(100);
  auto r = base::RunProcess(ctx, std::move(opts), {}, run);
  if (!r) return base::Fail(r.error());
  if (r->ExitCode != 0) return base::Fail(base::Sprintf("git %s: exit status %d", args.front(), r->ExitCode));
  return std::move(r->StdoutText);
}

base::Result<GitStatus> LoadGitStatus(const base::Context& ctx, const std::string& dir) {
  auto top = RunGit(ctx, dir, {"rev-parse", "--show-toplevel"});
  if (!top) return base::Fail(top.error());
  const std::string root(base::strings::TrimSpace(*top));
  if (root.empty()) return base::Fail("empty git root");
  GitStatus st;
  st.Repo = std::filesystem::path(root).filename().string();
  if (st.Repo.empty()) st.Repo = root;
  if (auto b = firstLine(ctx, root, {"symbolic-ref", "--quiet", "--short", "HEAD"})) {
    st.Branch = *b;
  } else if (auto c = firstLine(ctx, root, {"rev-parse", "--short", "HEAD"})) {
    st.Branch = *c;
    st.Detached = true;
  } else if (auto b2 = firstLine(ctx, root, {"symbolic-ref", "--short", "HEAD"})) {
    st.Branch = *b2;
  } else {
    st.Branch = "HEAD";
    st.Detached = true;
  }
  if (auto diff = RunGit(ctx, root, {"diff", "--no-ext-diff", "--no-textconv", "--numstat", "HEAD", "--"})) {
    std::tie(st.Added, st.Removed) = ParseGitNumstat(*diff);
  }
  if (auto status = RunGit(ctx, root, {"status", "--porcelain=v1", "--untracked-files=normal"})) {
    st.Untracked = CountUntracked(*status);
  }
  return st;
}

std::pair<int64_t, int64_t> ParseGitNumstat(std::string_view out) {
  int64_t added = 0, removed = 0;
  for (std::string_view line : splitLines(base::strings::TrimSpace(out))) {
    const std::vector<std::string_view> f = fields(line);
    if (f.size() < 2) continue;
    int64_t n = 0;
    if (parseCount(f[0], n)) added += n;
    if (parseCount(f[1], n)) removed += n;
  }
  return {added, removed};
}

int64_t CountUntracked(std::string_view out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  int64_t n = 0;
  for (std::string_view line : splitLines(out)) {
    if (line.size() >= 3 && line.starts_with("?? ")) ++n;
  }
  return n;
}

tui::Cmd FetchGitStatus() {
  return [](const base::Context& program) -> tui::Msg {
    // The program's context ends when the chat quits: the runs are killed then, not waited for.
    auto [ctx, cancel] = program.WithTimeout(kGitStatusDeadline);
    GitStatusMsg m;
    if (auto st = LoadGitStatus(ctx, "")) m.Status = std::move(*st);
    cancel();
    if (program.Done()) return nullptr;
    return m;
  };
}

}  // namespace penlark::cli
