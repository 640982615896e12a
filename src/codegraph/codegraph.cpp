/*
 * Locates and prepares the external code-graph runtime. Resolve tries a configured path, then the
 * cache install, then PATH, then a copy beside the running program. EnsureInit runs the launcher's
 * init once per project under a time limit, and AssetName derives the release archive's name from
 * uname. The helpers in the anonymous namespace serve only the path expansion and the output
 * handling here.
 */
#include "codegraph/codegraph.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <climits>

#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/process.h"

namespace penlark::codegraph {

namespace {

// Casting to unsigned char keeps isalnum defined for bytes above 127.
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// $VAR and ${VAR} replaced from the environment (unset: empty); a "$" before anything else stays.
std::string expandEnv(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A "$" that ends the string is copied as it is.
    if (s[i] != '$' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    if (s[i + 1] == '{') {
      const size_t close = s.find('}', i + 2);
      // An unclosed "${" copies the rest verbatim and stops, so "a${HOME" stays "a${HOME".
      if (close == std::string_view::npos) {
        out += s.substr(i);
        break;
      }
      out += base::env::Getenv(s.substr(i + 2, close - i - 2));
      // For "${HOME}/x", i jumps to the "}" and the loop's ++i resumes at "/".
      i = close;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && nameChar(s[j])) ++j;
    // A "$" followed by no name character, as in "$/", stays a literal "$", and the next character
    // is handled on the next pass.
    if (j == i + 1) {
      out += '$';
      continue;
    }
    out += base::env::Getenv(s.substr(i + 1, j - i - 1));
    // For "$HOME/bin", j stops at "/"; setting i = j - 1 lets ++i land there.
    i = j - 1;
  }
  return out;
}

std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

const base::Error ErrNoReleaseURL = base::Error::Sentinel(
    "codegraph: the release address is not configured — set release_url under [codegraph] in your config.toml");

std::string CacheDir() {
  const std::string base = base::fs::AppCacheDir();
  // An empty result means no install directory is known, and Resolve then skips the cache.
  if (base.empty()) return "";
  // The tag is part of the path, so each pinned release gets its own directory.
  return base + "/codegraph/" + std::string(kReleaseTag);
}

std::string LauncherIn(const std::string& runtime_dir) { return runtime_dir + "/bin/codegraph"; }

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to an executable file counts. Any of the three execute
  // bits is enough, whoever the current user is.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> Resolve(const std::string& configured) {
  if (!configured.empty()) {
    std::string p = expandEnv(configured);
    // Only a leading "~/" is expanded, after the variables are; with no known home the path stays
    // unchanged.
    if (p.starts_with("~/")) {
      if (auto home = base::fs::HomeDir(); home) p = *home + p.substr(1);
    }
    // A configured path that is not executable is not an error; the search simply moves on to the
    // next place.
    if (IsExecutableFile(p)) return p;
  }
  if (const std::string dir = CacheDir(); !dir.empty() && IsExecutableFile(LauncherIn(dir))) {
    return LauncherIn(dir);
  }
  if (auto onpath = base::LookPath("codegraph")) return onpath;
  std::array<char, PATH_MAX> buf{};
  // readlink does not add a terminator and returns the length, hence one byte is left spare and
  // the string is built from n. On failure, n <= 0 and this step is skipped.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n > 0) {
    std::string exe(buf.data(), static_cast<size_t>(n));
    // For /opt/penlark/penlark this checks /opt/penlark/codegraph/bin/codegraph.
    const std::string beside = exe.substr(0, exe.rfind('/')) + "/codegraph/bin/codegraph";
    if (IsExecutableFile(beside)) return beside;
  }
  return std::nullopt;
}

// Only checks that the directory exists, not what it holds.
bool Initialized(const std::string& root) { return base::fs::IsDir(root + "/.codegraph"); }

base::Status EnsureInit(const base::Context& ctx, const std::string& launcher, const std::string& root) {
  // An empty root or an existing .codegraph returns Ok without running anything.
  if (root.empty() || Initialized(root)) return base::Ok();
  auto [run_ctx, cancel] = ctx.WithTimeout(std::chrono::seconds(30));
  base::ProcessOptions opts;
  opts.Argv = {launcher, "init", root};
  opts.Dir = root;
  opts.NewSession = true;  // the limit ends the launcher and whatever it started
  opts.StdinNull = true;
  // With stderr merged, StdoutText holds all the output quoted in the errors below.
  opts.MergeStderr = true;
  base::RunOptions run;
  run.CloseWait = std::chrono::seconds(3);
  // Keeps the output gathered so far when the limit or ctx ends the run, so the cancel error can
  // still quote it.
  run.KeepOutputOnCancel = true;
  auto r = base::RunProcess(run_ctx, opts, {}, run);
  cancel();
  // The process could not be run at all, so there is no output to quote.
  if (!r) return base::Fail(base::Errorf("codegraph init: %w: %s", r.error(), std::string()));
  const std::string out = trimSpace(r->StdoutText);
  // Cancellation is checked before the signal and the exit status, so a run ended by the limit
  // reports that reason and not the kill.
  if (r->Canceled) return base::Fail(base::Errorf("codegraph init: %w: %s", *r->Canceled, out));
  if (r->Signal != 0) {
    return base::Fail(base::Errorf("codegraph init: %w: %s",
                                   base::Error(base::Sprintf("signal: %d", static_cast<int64_t>(r->Signal))),
                                   out));
  }
  if (r->ExitCode != 0) {
    return base::Fail(
        base::Errorf("codegraph init: %w: %s",
                     base::Error(base::Sprintf("exit status %d", static_cast<int64_t>(r->ExitCode))), out));
  }
  return base::Ok();
}

std::string AssetName() {
  struct utsname u {};
  // These defaults stay when uname fails.
  std::string os = "linux", cpu = "x64";
  if (::uname(&u) == 0) {
    os = lower(u.sysname);
    cpu = lower(u.machine);
  }
  // Darwin and linux already match the release names; an unknown system such as freebsd passes
  // through unchanged.
  if (os == "darwin" || os == "linux") {
    // the names the releases use
  } else if (os.starts_with("windows") || os.starts_with("mingw") || os.starts_with("cygwin")) {
    os = "win32";
  }
  if (cpu == "x86_64" || cpu == "amd64") cpu = "x64";
  if (cpu == "aarch64" || cpu == "arm64") cpu = "arm64";
  // On Linux x86_64 this gives "codegraph-linux-x64.tar.gz"; on Darwin arm64,
  // "codegraph-darwin-arm64.tar.gz".
  return base::Sprintf("codegraph-%s-%s.%s", os, cpu, std::string("tar.gz"));
}

// Builds a fresh set on each call.
std::set<std::string> ReadOnlyToolNames() {
  return {"codegraph_callees", "codegraph_callers", "codegraph_context", "codegraph_explore",
          "codegraph_files",   "codegraph_impact",  "codegraph_node",    "codegraph_search",
          "codegraph_status",  "codegraph_trace"};
}

}  // namespace penlark::codegraph
