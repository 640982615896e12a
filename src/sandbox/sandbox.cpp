#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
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

Probe runProbe(const std::string& bwrap, const std::string& sh) {
  base::ProcessOptions opts;
  opts.Argv = {bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-net",
               "--die-with-parent", "--", sh, "-c", ":"};
  opts.NewSession = true;
  opts.StdinNull = true;
  opts.MergeStderr = true;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  auto res = base::RunProcess(ctx, opts, {}, base::RunOptions{.MaxOutputBytes = 4096});
  if (!res || res->ExitCode != 0) return {};
  return {true, bwrap};
}

// "<path> <device> <inode> <size> <mtime>" of a program, or empty when it cannot be examined:
// a program replaced or updated since the record was made no longer matches it.
std::string programStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return base::Sprintf("%s %d %d %d %d.%09d", path, static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                       static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                       static_cast<int64_t>(st.st_mtim.tv_nsec));
}

// What a probe record must say to stand for a probe now: this boot, these two programs. Empty
// when the boot or a program cannot be told apart (then nothing is recorded or believed).
std::string probeRecordKey(const std::string& bwrap, const std::string& sh) {
  auto boot = base::fs::ReadRegularFile("/proc/sys/kernel/random/boot_id", 256);
  if (!boot) return "";
  const std::string_view boot_id = base::strings::TrimSpace(*boot);
  const std::string bwrap_stamp = programStamp(bwrap);
  const std::string sh_stamp = programStamp(sh);
  if (boot_id.empty() || bwrap_stamp.empty() || sh_stamp.empty()) return "";
  return base::Sprintf("sandbox probe 1\nboot %s\nbwrap %s\nsh %s\n", boot_id, bwrap_stamp, sh_stamp);
}

std::mutex record_mu;
std::string record_path;

std::string probeRecordPath() {
  std::lock_guard lock(record_mu);
  return record_path;
}

// What a path is, looked at without following a final link; Held: a placeholder this process
// made, now held once more.
enum class Kind { Missing, Link, Dir, Other, Held };

Kind kindOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Kind::Missing;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  return S_ISDIR(st.st_mode) ? Kind::Dir : Kind::Other;
}

// The placeholders of the commands running now, by path, with the number of their holders.
struct Placeholders {
  std::mutex Mu;
  std::map<std::string, int> Holders;
};

Placeholders& placeholders() {
  static Placeholders registry;
  return registry;
}

// The kind of p; when p is missing, an empty folder (dir) or file made there and held, Missing
// when it cannot be made. A placeholder of this process is held once more.
Kind holdOrClassify(const std::string& p, bool dir) {
  auto& reg = placeholders();
  std::lock_guard lock(reg.Mu);
  if (auto it = reg.Holders.find(p); it != reg.Holders.end()) {
    ++it->second;
    return Kind::Held;
  }
  if (Kind k = kindOf(p); k != Kind::Missing) return k;
  bool made = false;
  if (dir) {
    made = ::mkdir(p.c_str(), 0755) == 0;
  } else {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    made = fd >= 0;
    if (made) ::close(fd);
  }
  if (!made) return kindOf(p);  // made by someone else meanwhile, or not makeable at all
  reg.Holders[p] = 1;
  return Kind::Held;
}

// Whether p is a placeholder a command of this process holds now: it stands for a missing path.
bool isPlaceholder(const std::string& p) {
  auto& reg = placeholders();
  std::lock_guard lock(reg.Mu);
  return reg.Holders.contains(p);
}

// Lets go of one hold on the placeholder p; the last one removes it when it is still empty.
void releasePlaceholder(const std::string& p) {
  auto& reg = placeholders();
  std::lock_guard lock(reg.Mu);
  auto it = reg.Holders.find(p);
  if (it == reg.Holders.end() || --it->second > 0) return;
  reg.Holders.erase(it);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::rmdir(p.c_str());  // fails, and keeps it, when something was put inside
  } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
    ::unlink(p.c_str());
  }
}

Probe probeWithRecord(const std::string& record) {
  auto bwrap = base::LookPath("bwrap");
  auto sh = base::LookPath("sh");
  if (!bwrap || !sh) return {};
  const std::string key = record.empty() ? std::string() : probeRecordKey(*bwrap, *sh);
  if (!key.empty()) {
    if (auto old = base::fs::ReadRegularFile(record, 4096); old && *old == key) return {true, *bwrap};
  }
  Probe probe = runProbe(*bwrap, *sh);
  if (probe.Ok && !key.empty()) {
    // Best effort: without a record the next process probes again.
    const std::string dir = stdfs::path(record).parent_path().string();
    if (dir.empty() || base::fs::MkdirAll(dir, 0700)) (void)base::fs::WriteFileAtomic(record, key, 0600);
  }
  return probe;
}

const Probe& cachedProbe() {
  static const Probe kProbe = probeWithRecord(probeRecordPath());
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

bool ProbeAvailable() { return probeWithRecord("").Ok; }

bool ProbeAvailableWithRecord(const std::string& record) { return probeWithRecord(record).Ok; }

void SetProbeRecordPath(std::string path) {
  std::lock_guard lock(record_mu);
  record_path = std::move(path);
}

std::vector<std::string> WriteAllowDirs(const Spec& spec) {
  std::vector<std::string> entries = spec.WriteRoots;
  for (const char* fixed : {"/dev", "/tmp", "/private/tmp", "/private/var/folders"}) entries.emplace_back(fixed);
  entries.push_back(base::fs::TempDir());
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

std::vector<std::string> ProtectedUserPaths() {
  std::vector<std::string> out;
  if (auto c = base::fs::UserConfigDir(); c && !c->empty()) out.push_back(*c + "/penlark");
  if (std::string cache = base::fs::AppCacheDir(); !cache.empty()) out.push_back(cache);
  if (auto home = homeDir()) out.push_back(*home + "/.penlark");
  return out;
}

base::Error linkError(const std::string& p) {
  return base::Error(
      base::Sprintf("sandbox: %s is a symbolic link, which the sandbox cannot keep read-only (the command could "
                    "replace it); put what it points to in its place, or turn the bash sandbox off",
                    p));
}

base::Result<BwrapSetup> BwrapOptions(const Spec& spec) {
  BwrapSetup out;
  std::vector<std::string>& opts = out.Options;
  opts = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"};
  // Writable binds: every existing write directory except what the fresh /dev and /proc cover and
  // the placeholders of commands running now (they stand for folders that do not exist).
  std::vector<std::string> writable;
  for (const auto& d : WriteAllowDirs(spec)) {
    if (within(d, "/dev") || within(d, "/proc") || !isDir(d) || isPlaceholder(d)) continue;
    writable.push_back(d);
    opts.insert(opts.end(), {"--bind", d, d});
  }
  // The writable directory a path is reached through: the innermost one holding it (a later,
  // deeper bind lies over the outer one); empty when no writable directory holds it.
  auto writable_over = [&](const std::string& p) {
    std::string best;
    for (const auto& w : writable) {
      if (within(p, w) && w.size() > best.size()) best = w;
    }
    return best;
  };
  // Keeps rel below root read-only. The path is walked from root without following links: a folder
  // on the way is bound onto itself first, since a mount point cannot be renamed or removed, so the
  // command cannot move it aside and put a folder of its own in its place; the first missing
  // component gets a read-only placeholder held for the command's life.
  std::unordered_set<std::string> pinned, done;
  std::vector<std::string> pins, read_only;
  auto protect = [&](const std::string& root, std::string_view rel, bool want_dir) -> base::Status {
    std::string cur = root;
    std::vector<std::string_view> parts;
    for (size_t from = 0;;) {
      size_t slash = rel.find('/', from);
      parts.push_back(rel.substr(from, slash - from));
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      cur += "/" + std::string(parts[i]);
      if (done.contains(cur)) break;
      const Kind k = holdOrClassify(cur, !last || want_dir);
      if (k == Kind::Link) return base::Fail(linkError(cur));
      if (k == Kind::Missing) break;  // it cannot be made, so the command cannot make it either
      if (k == Kind::Held) out.Placeholders.paths_.push_back(cur);
      if (k == Kind::Dir && !last) {
        if (pinned.insert(cur).second) pins.push_back(cur);
        continue;
      }
      done.insert(cur);
      read_only.push_back(cur);
      break;
    }
    return base::Ok();
  };
  // Keeps an absolute path read-only when a writable directory holds it, reached as written and
  // through the links of its folders (a writable directory may hold the place they point to).
  auto protect_absolute = [&](const std::string& path, bool want_dir) -> base::Status {
    std::error_code ec;
    const std::string lexical = base::path::Clean(path);
    std::string resolved = stdfs::weakly_canonical(lexical, ec).string();
    if (ec) resolved = lexical;
    for (const std::string& p : {lexical, resolved}) {
      const std::string root = writable_over(p);
      if (root.empty()) continue;
      if (p == root) {
        if (done.insert(p).second) read_only.push_back(p);
        continue;
      }
      PL_RETURN_IF_ERROR(protect(root, std::string_view(p).substr(root == "/" ? 1 : root.size() + 1), want_dir));
    }
    return base::Ok();
  };
  // What penlark, its hooks and its tool servers later run or read settings from: penlark's
  // configuration folder, its cache folder (the code-intelligence runtime among it) and the
  // folder of the user's hook settings, trust file and older configuration. A command may not
  // plant a program there for penlark to start outside the sandbox.
  for (const std::string& p : ProtectedUserPaths()) PL_RETURN_IF_ERROR(protect_absolute(p, true));
  // Programs the user runs later come from these folders: a command may fill the caches, but
  // not put an executable where the user's PATH finds it.
  if (auto home = homeDir()) {
    for (auto sub : kToolBinFolders) PL_RETURN_IF_ERROR(protect_absolute(*home + "/" + std::string(sub), true));
  }
  // Files of a project that make penlark or git run programs later stay as they are.
  for (const auto& root : normaliseAll(spec.WriteRoots)) {
    if (writable_over(root).empty()) continue;
    for (auto rel : kProtectedProjectPaths) PL_RETURN_IF_ERROR(protect(root, rel, rel == ".git/hooks"));
  }
  // A bind hides whatever was mounted below its place before it, so the folders pinned in place
  // come first, outer ones before inner ones, then the read-only binds, also outer ones first.
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  auto outer_first = [&](const std::string& a, const std::string& b) { return depth(a) < depth(b); };
  std::stable_sort(pins.begin(), pins.end(), outer_first);
  std::stable_sort(read_only.begin(), read_only.end(), outer_first);
  for (const auto& p : pins) opts.insert(opts.end(), {"--bind", p, p});
  for (const auto& p : read_only) opts.insert(opts.end(), {"--ro-bind", p, p});
  if (!spec.Network) opts.emplace_back("--unshare-net");
  opts.emplace_back("--die-with-parent");
  return out;
}

base::Result<Invocation> CommandWith(const Spec& spec, const Shell& shell, std::string_view command,
                                     bool available, const std::string& bwrap) {
  Invocation inv;
  if (shell.Kind == ShellKind::PowerShell) {
    inv.Argv = {shell.Path.empty() ? "powershell" : shell.Path, "-NoProfile", "-NonInteractive", "-Command",
                "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;" + std::string(command)};
  } else {
    inv.Argv = {shell.Path.empty() ? "bash" : shell.Path, "-c", std::string(command)};
  }
  if (!spec.Enforce() || !available) return inv;
  PL_ASSIGN_OR_RETURN(BwrapSetup setup, BwrapOptions(spec));
  std::vector<std::string> argv = {bwrap};
  argv.insert(argv.end(), setup.Options.begin(), setup.Options.end());
  argv.emplace_back("--");
  argv.insert(argv.end(), inv.Argv.begin(), inv.Argv.end());
  inv.Argv = std::move(argv);
  inv.Placeholders = std::move(setup.Placeholders);
  return inv;
}

base::Result<Invocation> Command(const Spec& spec, const Shell& shell, std::string_view command) {
  if (!spec.Enforce()) return CommandWith(spec, shell, command, false);
  const Probe& probe = cachedProbe();
  return CommandWith(spec, shell, command, probe.Ok, probe.Program);
}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    paths_ = std::move(o.paths_);
    o.paths_.clear();
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  for (const auto& p : paths_) releasePlaceholder(p);
  paths_.clear();
}

}  // namespace penlark::sandbox
