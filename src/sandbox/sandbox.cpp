#include "sandbox/sandbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "base/context.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"

namespace penlark::sandbox {

namespace {

namespace stdfs = std::filesystem;

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// p equals dir or lies below it (whole path components).
bool within(std::string_view p, std::string_view dir) {
  if (dir == "/") return !p.empty() && p.front() == '/';
  if (!p.starts_with(dir)) return false;
  return p.size() == dir.size() || p[dir.size()] == '/';
}

// The normalised form of one write directory: absolute, links resolved when they can be.
std::optional<std::string> normalise(std::string_view entry) {
  if (entry.empty()) return std::nullopt;
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(stdfs::path(std::string(entry)), ec);
  if (ec) return std::nullopt;
  stdfs::path real = stdfs::canonical(abs, ec);
  if (!ec) return real.string();
  return base::path::Clean(abs.string());
}

std::vector<std::string> normaliseAll(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& e : entries) {
    auto n = normalise(e);
    if (!n || !seen.insert(*n).second) continue;
    out.push_back(std::move(*n));
  }
  return out;
}

std::optional<std::string> homeDir() {
  auto home = base::fs::HomeDir();
  if (!home || home->empty()) return std::nullopt;
  return *home;
}

struct Probe {
  bool Ok = false;
  std::string Program;
};

Probe runProbe() {
  auto bwrap = base::LookPath("bwrap");
  auto sh = base::LookPath("sh");
  if (!bwrap || !sh) return {};
  base::ProcessOptions opts;
  opts.Argv = {*bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-net",
               "--die-with-parent", "--", *sh, "-c", ":"};
  opts.NewSession = true;
  opts.StdinNull = true;
  opts.MergeStderr = true;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  auto res = base::RunProcess(ctx, opts, {}, base::RunOptions{.MaxOutputBytes = 4096});
  if (!res || res->ExitCode != 0) return {};
  return {true, *bwrap};
}

const Probe& cachedProbe() {
  static const Probe kProbe = runProbe();
  return kProbe;
}

}  // namespace

std::string_view String(ShellKind k) { return k == ShellKind::PowerShell ? "powershell" : "bash"; }

bool Shell::SupportsChaining() const {
  if (Kind != ShellKind::PowerShell) return true;
  size_t cut = Path.find_last_of("/\\");
  std::string base = base::strings::ToLower(cut == std::string::npos ? Path : Path.substr(cut + 1));
  return base == "pwsh" || base == "pwsh.exe";
}

Shell ResolveShell() {
  if (auto p = base::LookPath("bash")) return {ShellKind::Bash, *p};
  return {ShellKind::Bash, "bash"};
}

std::string_view StartupWarning(const Spec& spec, bool available) {
  return spec.Enforce() && !available ? kUnavailableWarning : std::string_view{};
}

bool Available() { return cachedProbe().Ok; }

bool ProbeAvailable() { return runProbe().Ok; }

std::vector<std::string> WriteAllowDirs(const Spec& spec) {
  std::vector<std::string> entries = spec.WriteRoots;
  std::string tmp = base::env::Getenv("TMPDIR");
  for (const char* fixed : {"/dev", "/tmp", "/private/tmp", "/private/var/folders"}) entries.emplace_back(fixed);
  entries.push_back(tmp.empty() ? "/tmp" : tmp);
  if (auto home = homeDir()) {
    for (const char* sub : {"Library/Caches", ".cache", ".npm", ".cargo", "go"}) {
      entries.push_back((stdfs::path(*home) / sub).string());
    }
  }
  return normaliseAll(entries);
}

std::string ProfileString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string Profile(const std::vector<std::string>& dirs, bool network) {
  std::string p = "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n";
  for (const auto& d : dirs) p += "    (subpath " + ProfileString(d) + ")\n";
  p += ")\n";
  if (!network) p += "(deny network*)\n";
  return p;
}

std::vector<std::string> BwrapOptions(const Spec& spec) {
  std::vector<std::string> opts = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"};
  // Writable binds: every existing write directory except what the fresh /dev and /proc cover.
  std::vector<std::string> writable;
  for (const auto& d : WriteAllowDirs(spec)) {
    if (within(d, "/dev") || within(d, "/proc") || !isDir(d)) continue;
    writable.push_back(d);
    opts.insert(opts.end(), {"--bind", d, d});
  }
  auto covered = [&](const std::string& p) {
    for (const auto& w : writable) {
      if (within(p, w)) return true;
    }
    return false;
  };
  // Programs the user runs later come from these folders: a command may fill the caches, but
  // not put an executable where the user's PATH finds it. A missing one is made first, so the
  // command cannot make it either.
  if (auto home = homeDir()) {
    for (auto sub : kToolBinFolders) {
      auto bin = normalise((stdfs::path(*home) / sub).string());
      if (!bin || !covered(*bin)) continue;
      std::error_code ec;
      stdfs::create_directories(*bin, ec);
      if (isDir(*bin)) opts.insert(opts.end(), {"--ro-bind", *bin, *bin});
    }
  }
  // Files of a project that make penlark or git run programs later stay as they are. The folder
  // holding one (.git, .penlark) is bound onto itself first: a mount point cannot be renamed or
  // removed, so the command cannot move it aside and put a folder of its own in its place.
  for (const auto& root : normaliseAll(spec.WriteRoots)) {
    if (!covered(root)) continue;
    std::vector<std::string> pinned;
    for (auto rel : kProtectedProjectPaths) {
      std::string p = (stdfs::path(root) / rel).string();
      if (!exists(p)) continue;
      std::string parent = base::path::DirOf(p);
      if (parent != root && std::find(pinned.begin(), pinned.end(), parent) == pinned.end()) {
        pinned.push_back(parent);
        opts.insert(opts.end(), {"--bind", parent, parent});
      }
      opts.insert(opts.end(), {"--ro-bind", p, p});
    }
  }
  if (!spec.Network) opts.emplace_back("--unshare-net");
  opts.emplace_back("--die-with-parent");
  return opts;
}

std::vector<std::string> CommandWith(const Spec& spec, const Shell& shell, std::string_view command,
                                     bool available, const std::string& bwrap) {
  std::vector<std::string> argv;
  if (shell.Kind == ShellKind::PowerShell) {
    argv = {shell.Path.empty() ? "powershell" : shell.Path, "-NoProfile", "-NonInteractive", "-Command",
            "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;" + std::string(command)};
  } else {
    argv = {shell.Path.empty() ? "bash" : shell.Path, "-c", std::string(command)};
  }
  if (!spec.Enforce() || !available) return argv;
  std::vector<std::string> out = {bwrap};
  auto opts = BwrapOptions(spec);
  out.insert(out.end(), opts.begin(), opts.end());
  out.emplace_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> Command(const Spec& spec, const Shell& shell, std::string_view command) {
  if (!spec.Enforce()) return CommandWith(spec, shell, command, false);
  const Probe& probe = cachedProbe();
  return CommandWith(spec, shell, command, probe.Ok, probe.Program);
}

}  // namespace penlark::sandbox
