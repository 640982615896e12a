#include "cli/commands/git_status.h"

#include <filesystem>

#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "gitrepo/gitrepo.h"
#include "sandbox/sandbox.h"

namespace penlark::cli {

namespace {

// What git may print for one run; more than this is read and dropped.
constexpr size_t kMaxGitOutput = 16 << 20;

// How one repository's reads run: in the strict sandbox of this spec (which shows only the
// repository's own folders, read-only), or, when there is none, unconfined.
using GitRun = std::optional<sandbox::Spec>;

// The git runs of one refresh, in order: the repository root (the folder of the others), the
// branch (three tries), the changed lines and the untracked files.
enum Run : size_t { RunTop, RunBranch, RunDetached, RunBranchLastTry, RunNumstat, RunStatus, RunCount };
const char* const kRunArgs[RunCount] = {
    "rev-parse --show-toplevel",
    "symbolic-ref --quiet --short HEAD",
    "rev-parse --short HEAD",
    "symbolic-ref --short HEAD",
    "diff --no-ext-diff --no-textconv --numstat HEAD --",
    "status --porcelain=v1 --untracked-files=normal",
};

// The shell script that makes the runs one after the other, so that one sandbox serves them all:
// each run's standard output, then a NUL, its exit code and a NUL (git prints no NUL in these
// outputs). The repository's file monitor and hooks are turned off on git's command line too.
std::string gitScript() {
  const std::string git = "git -c core.fsmonitor=false -c core.hooksPath=/dev/null ";
  std::string s = "top=$(" + git + kRunArgs[RunTop] + " 2>/dev/null); rc=$?\n" +
                  "printf '%s\\n\\0%d\\0' \"$top\" \"$rc\"\n" +
                  "[ \"$rc\" = 0 ] && cd -- \"$top\" || exit 0\n";
  for (size_t r = RunBranch; r < RunCount; ++r) {
    s += git + kRunArgs[r] + " 2>/dev/null; printf '\\0%d\\0' \"$?\"\n";
  }
  return s;
}

// The standard output of each run that succeeded, read from the script's output.
std::vector<std::optional<std::string>> splitRuns(std::string_view out) {
  std::vector<std::optional<std::string>> got(RunCount);
  for (size_t r = 0; r < RunCount; ++r) {
    const size_t nul = out.find('\0');
    const size_t end = nul == std::string_view::npos ? nul : out.find('\0', nul + 1);
    if (end == std::string_view::npos) break;
    if (out.substr(nul + 1, end - nul - 1) == "0") got[r] = std::string(out.substr(0, nul));
    out.remove_prefix(end + 1);
  }
  return got;
}

// Makes the runs in dir (empty: the working directory), in one process group, standard input from
// /dev/null, git told through the environment as well to run nothing the repository names
// (GitReadEnv). The group is killed when ctx ends.
base::Result<std::vector<std::optional<std::string>>> runGit(const base::Context& ctx, const GitRun& how,
                                                             const std::string& dir) {
  std::vector<std::string> argv = {"sh", "-c", gitScript()};
  sandbox::Invocation inv;
  std::vector<std::string> env = base::env::Environ();
  if (how) {
    PL_ASSIGN_OR_RETURN(inv, sandbox::Wrap(*how, std::move(argv)));
  } else {
    inv.Argv = std::move(argv);
    env = gitrepo::GitReadEnv(std::move(env));
  }
  sandbox::RunSettings settings{.Dir = dir, .Env = std::move(env), .MergeStderr = false};
  settings.Output.MaxOutputBytes = kMaxGitOutput;
  settings.Output.CloseWait = std::chrono::milliseconds(100);
  auto r = std::move(inv).Run(ctx, std::move(settings));
  if (!r) return base::Fail(r.error());
  return splitRuns(r->StdoutText);
}

// A run's trimmed output; a failed run or an empty output counts as nothing.
std::optional<std::string> trimmed(const std::optional<std::string>& out) {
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

GitReadAccess ProjectGitReadAccess(const config::Trusted& loaded) {
  return {.Sandbox = loaded.Tree.BashMode() == "enforce", .Trusted = loaded.ProjectTrusted};
}

base::Result<GitStatus> LoadGitStatus(const base::Context& ctx, const std::string& dir,
                                      const GitReadAccess& access) {
  const std::optional<gitrepo::GitPlaces> places = gitrepo::FindRepository(dir);
  if (!places) return base::Fail("not in a git repository");
  GitRun how;
  if (access.Sandbox && sandbox::Available()) {
    how = sandbox::Spec{.Mode = "enforce",
                        .WriteRoots = {},
                        .Network = false,
                        .Strict = true,
                        .ReadRoots = {places->Top, places->GitDir, places->CommonDir}};
  } else if (!access.Trusted) {
    return base::Fail("git reads run only in the sandbox or in a trusted project");
  }
  PL_ASSIGN_OR_RETURN(auto runs, runGit(ctx, how, dir));
  if (!runs[RunTop]) return base::Fail("git rev-parse --show-toplevel failed");
  const std::string root(base::strings::TrimSpace(*runs[RunTop]));
  if (root.empty()) return base::Fail("empty git root");
  GitStatus st;
  st.Repo = std::filesystem::path(root).filename().string();
  if (st.Repo.empty()) st.Repo = root;
  if (auto b = trimmed(runs[RunBranch])) {
    st.Branch = *b;
  } else if (auto c = trimmed(runs[RunDetached])) {
    st.Branch = *c;
    st.Detached = true;
  } else if (auto b2 = trimmed(runs[RunBranchLastTry])) {
    st.Branch = *b2;
  } else {
    st.Branch = "HEAD";
    st.Detached = true;
  }
  if (runs[RunNumstat]) std::tie(st.Added, st.Removed) = ParseGitNumstat(*runs[RunNumstat]);
  if (runs[RunStatus]) st.Untracked = CountUntracked(*runs[RunStatus]);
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

tui::Cmd FetchGitStatus(const GitReadAccess& access) {
  return [access](const base::Context& program) -> tui::Msg {
    // The program's context ends when the chat quits: the runs are killed then, not waited for.
    auto [ctx, cancel] = program.WithTimeout(kGitStatusDeadline);
    GitStatusMsg m;
    if (auto st = LoadGitStatus(ctx, "", access)) m.Status = std::move(*st);
    cancel();
    if (program.Done()) return nullptr;
    return m;
  };
}

}  // namespace penlark::cli
