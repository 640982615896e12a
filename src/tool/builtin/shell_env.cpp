/*
 * Builds the environment for shell commands run for the model by asking the user's login shell for
 * its PATH and putting that list ahead of the process PATH. LoginShell picks the shell,
 * DefaultBashShellPATH runs it with a script that prints a marker line, and CachedBashShellPATH
 * keeps each shell's answer for the process behind cache_mu. BashCommandEnv calls whichever
 * ShellPATHFunc is installed (swapped under func_mu by SetShellPATHFunc), merges the lists with
 * MergePathLists, and rewrites PATH through SetEnvValue only when the merge changes it.
 */
#include "tool/builtin/shell_env.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <unordered_set>

#include "base/env.h"
#include "base/process.h"
#include "base/strings.h"
#include "proc/proc.h"

namespace penlark::tool::builtin {

namespace {

constexpr std::string_view kPathMarker = "__penlark_BASH_PATH__=";
// The leading newline puts the marker at the start of its own line even when startup files printed
// text without a trailing newline.
constexpr std::string_view kPathScript = "printf '\\n__penlark_BASH_PATH__=%s\\n' \"$PATH\"";
constexpr std::chrono::milliseconds kProbeLimit{2000};

// Any of the owner, group or other execute bits is enough; this does not check that the current
// user may run the file.
bool isExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::mutex cache_mu;
// Allocated once and never deleted, so no destructor runs on it at exit; every access holds
// cache_mu.
std::map<std::string, std::string>& shellPathCache() {
  static auto* cache = new std::map<std::string, std::string>();
  return *cache;
}

std::mutex func_mu;
ShellPATHFunc& shellPathFunc() {
  // Starts out as CachedBashShellPATH; reads and swaps hold func_mu.
  static auto* fn = new ShellPATHFunc(CachedBashShellPATH);
  return *fn;
}

}  // namespace

std::string LoginShell() {
  std::string shell(base::strings::TrimSpace(base::env::Getenv("SHELL")));
  // A value with a slash or backslash is taken as a path and used only if executable; a bare name
  // goes through LookPath; an unusable $SHELL falls through to the fixed list.
  if (shell.find_first_of("/\\") != std::string::npos) {
    if (isExecutableFile(shell)) return shell;
  } else if (!shell.empty()) {
    if (auto p = base::LookPath(shell)) return *p;
  }
  for (const char* c : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    if (isExecutableFile(c)) return c;
  }
  return {};
}

std::string RunShellPATHCommand(const base::Context& ctx, const std::string& shell,
                                const std::vector<std::string>& args) {
  return proc::RunShellProbe(ctx, shell, args, kPathScript, kProbeLimit);
}

std::string ParseShellPATH(std::string_view output) { return proc::ParseMarkerLine(output, kPathMarker); }

std::string DefaultBashShellPATH(const base::Context& ctx, const std::string& shell) {
  if (shell.empty()) return {};
  // Handed to ProbeShellValue in this order, from an interactive login shell down to a plain -c.
  static const std::vector<std::vector<std::string>> kForms = {{"-l", "-i", "-c"}, {"-l", "-c"}, {"-c"}};
  return proc::ProbeShellValue(ctx, shell, kForms, kPathScript, kPathMarker, kProbeLimit);
}

std::string CachedBashShellPATH(const base::Context& ctx) {
  const std::string shell = LoginShell();
  {
    // The lock is released before probing so a slow probe does not hold up other callers; two
    // callers that both miss each probe, and the later store wins.
    std::lock_guard lock(cache_mu);
    auto it = shellPathCache().find(shell);
    if (it != shellPathCache().end()) return it->second;
  }
  std::string value = DefaultBashShellPATH(ctx, shell);
  std::lock_guard lock(cache_mu);
  // Empty answers are stored too, so a failed probe is not repeated for the same shell.
  shellPathCache()[shell] = value;
  return value;
}

ShellPATHFunc SetShellPATHFunc(ShellPATHFunc fn) {
  std::lock_guard lock(func_mu);
  return std::exchange(shellPathFunc(), std::move(fn));
}

std::string MergePathLists(std::string_view login, std::string_view current) {
  std::string out;
  std::unordered_set<std::string> seen;
  // The login list goes first so its directories keep their order ahead of any from current.
  for (std::string_view list : {login, current}) {
    size_t start = 0;
    // Using <= reads the element after the last colon; "/a:" yields "/a", then an empty element at
    // start 3 that is skipped, then start 4 ends the loop.
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string_view::npos) end = list.size();
      std::string elem(base::strings::TrimSpace(list.substr(start, end - start)));
      // seen spans both lists, so "/usr/bin" present in both appears once, at the login list's
      // position.
      if (!elem.empty() && seen.insert(elem).second) {
        if (!out.empty()) out += ':';
        out += elem;
      }
      start = end + 1;
    }
  }
  return out;
}

void SetEnvValue(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  bool set = false;
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (auto& e : env) {
    // The prefix includes '=', so "PATHX=3" is not taken for PATH.
    if (e.starts_with(prefix)) {
      if (set) continue;
      out.push_back(prefix + std::string(value));
      set = true;
    } else {
      out.push_back(std::move(e));
    }
  }
  if (!set) out.push_back(prefix + std::string(value));
  env = std::move(out);
}

std::vector<std::string> BashCommandEnv(const base::Context& ctx) {
  return BashCommandEnv(ctx, base::env::Environ());
}

std::vector<std::string> BashCommandEnv(const base::Context& ctx, std::vector<std::string> env) {
  std::string current;
  for (const auto& e : env) {
    // No break: when PATH appears twice, the last entry's value is used as current.
    if (e.starts_with("PATH=")) current = e.substr(5);
  }
  ShellPATHFunc fn;
  {
    std::lock_guard lock(func_mu);
    fn = shellPathFunc();
  }
  // A null function counts as an empty login PATH.
  const std::string login(base::strings::TrimSpace(fn ? fn(ctx) : std::string()));
  if (login.empty()) return env;
  const std::string merged = MergePathLists(login, current);
  // With current "/usr/bin:/bin" and login "/usr/bin" the merge equals current, so env keeps its
  // entries and order untouched.
  if (merged != current) SetEnvValue(env, "PATH", merged);
  return env;
}

}  // namespace penlark::tool::builtin
