#include "sandbox/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/context.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "gitrepo/gitrepo.h"

namespace penlark::sandbox {

namespace {

namespace stdfs = std::filesystem;

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The normalised form of one write directory: absolute, links resolved when they can be.
std::optional<std::string> normalise(std::string_view entry) {
  if (entry.empty()) return std::nullopt;
  auto real = base::fs::RealPath(std::string(entry));
  if (!real) return std::nullopt;
  return std::move(*real);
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
  opts.Argv = {bwrap};
  for (auto& o : BaseOptions()) opts.Argv.push_back(std::move(o));
  opts.Argv.insert(opts.Argv.end(), {"--unshare-net", "--unshare-pid", "--", sh, "-c", ":"});
  opts.NewSession = true;
  opts.StdinNull = true;
  opts.MergeStderr = true;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  auto res = base::RunProcess(ctx, opts, {}, base::RunOptions{.MaxOutputBytes = 4096});
  if (!res || res->ExitCode != 0) return {};
  return {true, bwrap};
}

// What a probe record must say to stand for a probe now: this boot, these two programs, and the
// probe's own version (raised when the options every run starts with change). Empty
// when the boot or a program cannot be told apart (then nothing is recorded or believed).
std::string probeRecordKey(const std::string& bwrap, const std::string& sh) {
  auto boot = base::fs::ReadRegularFile("/proc/sys/kernel/random/boot_id", 256);
  if (!boot) return "";
  const std::string_view boot_id = base::strings::TrimSpace(*boot);
  const std::string bwrap_stamp = base::fs::StampOf(bwrap);
  const std::string sh_stamp = base::fs::StampOf(sh);
  if (boot_id.empty() || bwrap_stamp.empty() || sh_stamp.empty()) return "";
  return base::Sprintf("sandbox probe 3\nboot %s\nbwrap %s\nsh %s\n", boot_id, bwrap_stamp, sh_stamp);
}

std::mutex record_mu;
std::string record_path;

std::string probeRecordPath() {
  std::lock_guard lock(record_mu);
  return record_path;
}

// What a path is, looked at without following a final link; Held: a placeholder, now held by the
// command being set up.
enum class Kind { Missing, Link, Dir, Other, Held };

Kind kindOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  return S_ISDIR(st.st_mode) ? Kind::Dir : Kind::Other;
}

Kind kindOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Kind::Missing;
  return kindOf(st);
}

// Sets name in an environment list: every earlier entry of it dropped, the new one appended.
void setEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + std::string(value));
}

}  // namespace

// What a placeholder is made as: an empty folder, or a file with this text.
struct Shape {
  bool Dir = false;
  std::string_view Content{};
};

namespace {

constexpr Shape kFolder{true, {}};
constexpr Shape kEmptyFile{false, {}};

// A placeholder's record: what it was made as (device, inode and change time, which any write
// into it or over it changes) and its path. A path whose record matches is a placeholder as it
// was made; one that differs has been changed by someone, or is not a placeholder at all.
std::string recordText(const std::string& p, const struct stat& st) {
  return base::Sprintf("penlark placeholder 1\n%d %d %d.%09d\n%s\n", static_cast<int64_t>(st.st_dev),
                       static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_ctim.tv_sec),
                       static_cast<int64_t>(st.st_ctim.tv_nsec), p);
}

// Runs a system call again while a signal interrupts it.
template <class F>
auto retryEintr(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

std::string readRecord(int fd) {
  std::string out;
  char buf[1024];
  for (off_t at = 0; out.size() < 16384;) {
    const ssize_t n = retryEintr([&] { return ::pread(fd, buf, sizeof buf, at); });
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

// Whether the record names the path (records are found by a hash of it).
bool recordNames(std::string_view record, const std::string& p) { return record.ends_with("\n" + p + "\n"); }

// FNV-1a: a record's file name from its path, the same in every process.
std::string recordName(const std::string& p) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : p) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return base::Sprintf("hold-%016x", h);
}

bool lockFd(int fd, int op) {
  return retryEintr([&] { return ::flock(fd, op); }) == 0;
}

std::atomic<int64_t> book_wait_ms{10000};

// The book's lock of this process, taken before the lock file's: one thread at a time works with
// the book, and a thread that already holds it (a lease let go while a set-up looks at the book)
// goes on under the same hold instead of waiting for itself. Both are waited for at most the
// book's wait, so two threads or processes never wait for each other for good.
struct BookLock {
  std::timed_mutex Mu;
  std::mutex StateMu;
  std::thread::id Owner;
  int Depth = 0;
  base::UniqueFd Fd;
};

BookLock& bookLock() {
  static BookLock lock;
  return lock;
}

}  // namespace

// The book of placeholders that every penlark process of the user shares: a folder in penlark's
// cache folder (read-only inside the sandbox) with one record per placeholder, and a lock taken
// while placeholders are looked at, made or removed, held only during a command's set-up or
// release, never while a command runs. A command holds each of its placeholders by a shared lock
// on the record.
class Book {
 public:
  Book() = default;
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // Whether p is a placeholder as it was made (by any process).
  bool IsPlaceholder(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !open()) return false;
    base::UniqueFd fd(::open(recordPath(p).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return fd.get() >= 0 && readRecord(fd.get()) == recordText(p, st);
  }

  // The kind of p. A placeholder as it was made is held for lease (Held); a missing p gets a new
  // placeholder of that shape, held (Held), or stays Missing when it cannot be made.
  base::Result<Kind> HoldOrClassify(const std::string& p, const Shape& shape, Lease& lease) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode) || !open()) return kindOf(st);
      base::UniqueFd fd(::open(recordPath(p).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
      if (fd.get() < 0 || readRecord(fd.get()) != recordText(p, st)) return kindOf(st);
      if (!lockFd(fd.get(), LOCK_SH | LOCK_NB)) {
        return base::Fail(base::ErrnoError("sandbox: hold " + p, errno));
      }
      lease.holds_.push_back({p, fd.release()});
      return Kind::Held;
    }
    if (auto st_open = open(); !st_open) {
      return base::Fail(
          base::Errorf("sandbox: %s is missing and cannot be protected: %w", p, st_open.error()));
    }
    const std::string record = recordPath(p);
    base::UniqueFd fd(::open(record.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return base::Fail(base::ErrnoError("sandbox: record " + record, errno));
    if (!lockFd(fd.get(), LOCK_SH | LOCK_NB)) {
      return base::Fail(base::ErrnoError("sandbox: hold " + p, errno));
    }
    if (!make(p, shape)) {
      const int err = errno;
      dropRecord(fd.get(), record, p);
      // Made by someone else meanwhile; or it cannot be made, so the command cannot make it either.
      return err == EEXIST ? kindOf(p) : Kind::Missing;
    }
    // Written over what a stale record held, then cut to length (a file cut to nothing and written
    // again would be flushed to disk on close).
    const std::string text = ::lstat(p.c_str(), &st) == 0 ? recordText(p, st) : std::string();
    if (text.empty() ||
        ::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) {
      const int err = errno;
      removeAsMade(p, shape);
      dropRecord(fd.get(), record, p);
      return base::Fail(base::ErrnoError("sandbox: record " + record, err));
    }
    lease.holds_.push_back({p, fd.release()});
    return Kind::Held;
  }

  // Lets go of a hold. The last holder (its shared lock turns exclusive at once) removes the
  // placeholder if it is still as it was made, and its record.
  void Release(const Lease::Hold& h) {
    base::UniqueFd fd(h.Fd);
    if (!open() || !lockFd(fd.get(), LOCK_EX | LOCK_NB)) return;
    const std::string record = readRecord(fd.get());
    if (!recordNames(record, h.Path)) return;
    struct stat st {};
    if (::lstat(h.Path.c_str(), &st) == 0 && record == recordText(h.Path, st)) {
      if (S_ISDIR(st.st_mode)) {
        ::rmdir(h.Path.c_str());
      } else {
        ::unlink(h.Path.c_str());
      }
    }
    // The record goes too, unless a newer one has taken its name.
    struct stat held {
    }, named{};
    const std::string path = recordPath(h.Path);
    if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      ::unlink(path.c_str());
    }
  }

  ~Book() {
    if (!held_) return;
    BookLock& l = bookLock();
    std::lock_guard state(l.StateMu);
    if (--l.Depth > 0) return;
    l.Owner = {};
    l.Fd.reset(-1);
    l.Mu.unlock();
  }

 private:
  // The book's folder made and its locks taken, once per Book.
  base::Status open() {
    if (held_) return base::Ok();
    if (failed_) return base::Fail(*failed_);
    failed_ = [&]() -> std::optional<base::Error> {
      const std::string cache = base::fs::AppCacheDir();
      if (cache.empty()) return base::Error("no cache folder to keep the placeholders' records in");
      dir_ = cache + "/sandbox-holds";
      if (auto made = base::fs::MkdirAll(dir_, 0700); !made) return made.error();
      const std::string lock_path = dir_ + "/book.lock";
      BookLock& l = bookLock();
      {
        std::lock_guard state(l.StateMu);
        if (l.Depth > 0 && l.Owner == std::this_thread::get_id()) {
          ++l.Depth;
          held_ = true;
          return std::nullopt;
        }
      }
      const auto wait = std::chrono::milliseconds(book_wait_ms.load());
      const auto until = std::chrono::steady_clock::now() + wait;
      auto busy = [&] {
        return base::Error(base::Sprintf(
            "sandbox: the placeholder book %s stayed locked for %v by another command's set-up; try again",
            lock_path, base::Duration(wait)));
      };
      if (!l.Mu.try_lock_until(until)) return busy();
      base::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (fd.get() < 0) {
        const int err = errno;
        l.Mu.unlock();
        return base::ErrnoError("lock " + lock_path, err);
      }
      // Another process's set-up holds it for a moment: tried again every few milliseconds.
      for (;;) {
        if (lockFd(fd.get(), LOCK_EX | LOCK_NB)) break;
        const int err = errno;
        if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) {
          l.Mu.unlock();
          return err == EWOULDBLOCK ? busy() : base::ErrnoError("lock " + lock_path, err);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::lock_guard state(l.StateMu);
      l.Owner = std::this_thread::get_id();
      l.Depth = 1;
      l.Fd = std::move(fd);
      held_ = true;
      return std::nullopt;
    }();
    if (failed_) return base::Fail(*failed_);
    return base::Ok();
  }

  std::string recordPath(const std::string& p) const { return dir_ + "/" + recordName(p); }

  static bool make(const std::string& p, const Shape& shape) {
    if (shape.Dir) return ::mkdir(p.c_str(), 0755) == 0;
    base::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return false;
    if (!shape.Content.empty() && ::write(fd.get(), shape.Content.data(), shape.Content.size()) !=
                                      static_cast<ssize_t>(shape.Content.size())) {
      const int err = errno;
      ::unlink(p.c_str());
      errno = err;
      return false;
    }
    return true;
  }

  static void removeAsMade(const std::string& p, const Shape& shape) {
    if (shape.Dir) {
      ::rmdir(p.c_str());
    } else {
      ::unlink(p.c_str());
    }
  }

  // Removes a record file this set-up opened for p, unless it records another path.
  static void dropRecord(int fd, const std::string& record, const std::string& p) {
    const std::string text = readRecord(fd);
    if (text.empty() || recordNames(text, p)) ::unlink(record.c_str());
  }

  std::string dir_;
  bool held_ = false;
  std::optional<base::Error> failed_;
};

namespace {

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

size_t depthOf(const std::string& p) { return static_cast<size_t>(std::count(p.begin(), p.end(), '/')); }

// The real path of p when it exists, else empty.
std::string realPath(const std::string& p) {
  auto real = base::fs::RealPath(p);
  return real && base::fs::Exists(*real) ? *real : std::string();
}

// The folders in which a user's agents and daemons keep their sockets: a read-only mount does not
// stop a connection to a socket, so a strict command must not see them.
std::vector<std::string> socketPlaces() {
  std::vector<std::string> out = {base::Sprintf("/run/user/%d", static_cast<int64_t>(::getuid())),
                                  "/run/docker.sock", "/var/run/docker.sock", "/run/podman/podman.sock"};
  if (std::string runtime = base::env::Getenv("XDG_RUNTIME_DIR"); runtime.starts_with("/")) {
    out.push_back(std::move(runtime));
  }
  return out;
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
  for (const char* fixed : {"/dev", "/tmp", "/private/tmp", "/private/var/folders"})
    entries.emplace_back(fixed);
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

std::vector<std::string> SecretPlaces() {
  std::vector<std::string> out = ProtectedUserPaths();
  // The credentials file by itself too: it stays hidden where a root holds its folder.
  if (auto c = base::fs::UserConfigDir(); c && !c->empty()) out.push_back(*c + "/penlark/credentials");
  if (auto h = homeDir()) {
    for (auto rel : kSecretHomePaths) out.push_back(*h + "/" + std::string(rel));
  }
  for (auto& s : socketPlaces()) out.push_back(std::move(s));
  return out;
}

std::vector<std::string> ProtectedUserPaths() {
  std::vector<std::string> out;
  if (auto c = base::fs::UserConfigDir(); c && !c->empty()) out.push_back(*c + "/penlark");
  if (std::string cache = base::fs::AppCacheDir(); !cache.empty()) out.push_back(cache);
  if (auto home = homeDir()) out.push_back(*home + "/.penlark");
  return out;
}

namespace {

// What a line that only reads keeps of env: the basics a program needs to run and print (the path,
// the home, who and where it is, the language, the terminal, the time zone) and git's settings
// unless they carry a credential (base::env::WithoutSecrets); nothing else, whatever its name.
std::vector<std::string> strictEnvironment(std::vector<std::string> env) {
  static constexpr std::string_view kBasics[] = {
      "PATH", "HOME",   "USER", "LOGNAME",           "SHELL", "LANG", "TERM", "COLORTERM", "NO_COLOR",
      "TZ",   "TMPDIR", "PWD",  "GIT_OPTIONAL_LOCKS"};
  env = base::env::WithoutSecrets(std::move(env));
  std::erase_if(env, [](const std::string& e) {
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    return !name.starts_with("LC_") && !base::env::IsGitConfigEntry(name) &&
           std::find(std::begin(kBasics), std::end(kBasics), name) == std::end(kBasics);
  });
  return env;
}

}  // namespace

std::vector<std::string> Invocation::Environment(std::vector<std::string> env) const {
  if (!Strict) return env;
  env = gitrepo::GitReadEnv(gitrepo::GitUserSettingsEnv(strictEnvironment(std::move(env))));
  if (Wrapped) {
    setEnv(env, "TMPDIR", "/tmp");
    // go's reading commands (list, vet, env) keep their caches in the private /tmp, since the home
    // is read-only, and never download: where one needs a module, go says so itself.
    for (auto [name, value] : {std::pair{"GOCACHE", "/tmp/go-cache"}, std::pair{"GOMODCACHE", "/tmp/go-mod"},
                               std::pair{"GOPATH", "/tmp/go"}, std::pair{"GOPROXY", "off"},
                               std::pair{"GOTELEMETRY", "off"}, std::pair{"GOTOOLCHAIN", "local"}}) {
      setEnv(env, name, value);
    }
  }
  return env;
}

std::vector<std::string> BaseOptions() {
  return {"--ro-bind",        "/",     "/",          "--dev", "/dev",
          "--proc",           "/proc", "--cap-drop", "ALL",   "--new-session",
          "--die-with-parent"};
}

std::vector<std::string> RepositoryReadRoots(const std::string& dir) {
  auto places = gitrepo::FindRepository(dir);
  if (!places) return {};
  return {places->Top, places->GitDir, places->CommonDir};
}

std::vector<std::string> CapsWrapper(const Spec::Caps& caps) {
  if (caps.MemoryBytes == 0 && caps.FileBytes == 0 && caps.Processes == 0) return {};
  auto prlimit = base::LookPath("prlimit");
  if (!prlimit) return {};
  std::vector<std::string> out = {*prlimit};
  if (caps.MemoryBytes != 0) out.push_back(base::Sprintf("--data=%d", caps.MemoryBytes));
  if (caps.FileBytes != 0) out.push_back(base::Sprintf("--fsize=%d", caps.FileBytes));
  if (caps.Processes != 0) out.push_back(base::Sprintf("--nproc=%d", caps.Processes));
  out.emplace_back("--");
  return out;
}

std::string SizeText(uint64_t bytes) {
  static constexpr std::pair<uint64_t, const char*> kUnits[] = {
      {1ull << 40, "TiB"}, {1ull << 30, "GiB"}, {1ull << 20, "MiB"}, {1ull << 10, "KiB"}};
  for (const auto& [unit, name] : kUnits) {
    if (bytes >= unit && bytes % unit == 0) return base::Sprintf("%d %s", bytes / unit, name);
  }
  for (const auto& [unit, name] : kUnits) {
    if (bytes >= unit) return base::Sprintf("%d %s", (bytes + unit / 2) / unit, name);
  }
  return base::Sprintf("%d bytes", bytes);
}

std::string CapReason(const Spec::Caps& caps, std::string_view output, std::string_view error) {
  const std::string out = base::strings::ToLower(std::string(output)),
                    err = base::strings::ToLower(std::string(error));
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) {
      return out.find(w) != std::string::npos || err.find(w) != std::string::npos;
    });
  };
  auto line = [](std::string_view what, const std::string& cap, std::string_view setting) {
    return base::Sprintf(
        "penlark: this line reached the cap on %s (%s) for lines that run without asking; "
        "raise it with %s under [sandbox] in config.toml",
        what, cap, setting);
  };
  if (caps.FileBytes != 0 && has({"file size limit exceeded", "file too large"})) {
    return line("the size of a file it writes", SizeText(caps.FileBytes), "file_size");
  }
  if (caps.TmpBytes != 0 && has({"no space left on device"})) {
    return line("the size of its /tmp", SizeText(caps.TmpBytes), "tmp_size");
  }
  if (caps.Processes != 0 && (has({"cannot fork", "can't fork", "fork failed", "unable to fork"}) ||
                              (has({"fork"}) && has({"resource temporarily unavailable"})))) {
    return line("processes", base::Sprintf("%d at once", caps.Processes), "processes");
  }
  if (caps.MemoryBytes != 0 && has({"cannot allocate memory", "memoryerror", "memory exhausted",
                                    "out of memory", "bad_alloc", "cannot allocate", "failed to allocate"})) {
    return line("memory", SizeText(caps.MemoryBytes) + " a process", "memory");
  }
  return "";
}

std::vector<std::string> StrictOptions(const Spec& spec) {
  std::vector<std::string> opts = BaseOptions();
  std::vector<std::string> named = spec.WriteRoots;
  named.insert(named.end(), spec.ReadRoots.begin(), spec.ReadRoots.end());
  std::vector<std::string> roots = normaliseAll(named);
  std::erase_if(roots, [](const std::string& r) { return !isDir(r); });
  std::string home;
  if (auto h = homeDir()) home = realPath(*h);
  // The home folder is emptied unless a root holds it all (the workspace is the home itself).
  const bool empty_home =
      !home.empty() && home != "/" && isDir(home) &&
      std::none_of(roots.begin(), roots.end(), [&](const auto& r) { return base::path::Within(r, home); });
  std::vector<std::string> emptied = {"/tmp"};
  if (empty_home) emptied.push_back(home);

  // The mounts over the read-only root, applied outer ones first (a later mount lies over an
  // earlier one): the emptied folders, the roots inside them bound back, then what is hidden.
  enum class Op { PrivateTmp, EmptyHome, Show, HideDir, HideFile };
  std::vector<std::pair<std::string, Op>> mounts = {{"/tmp", Op::PrivateTmp}};
  if (empty_home) mounts.emplace_back(home, Op::EmptyHome);
  for (const auto& r : roots) {
    if (std::any_of(emptied.begin(), emptied.end(),
                    [&](const auto& e) { return r != e && base::path::Within(e, r); })) {
      mounts.emplace_back(r, Op::Show);
    }
  }
  // Whether a real path is seen inside the sandbox: outside the emptied folders, or in a root
  // bound back there.
  auto seen = [&](const std::string& p) {
    for (const auto& e : emptied) {
      if (!base::path::Within(e, p)) continue;
      return std::any_of(roots.begin(), roots.end(), [&](const auto& r) {
        return r != e && base::path::Within(e, r) && base::path::Within(r, p);
      });
    }
    return true;
  };
  // The secret places as written and as their real paths (empty where they do not exist).
  std::vector<std::pair<std::string, std::string>> secrets;
  for (auto& s : SecretPlaces()) {
    std::string real = realPath(s);
    secrets.emplace_back(std::move(s), std::move(real));
  }
  // The user's global git excludes file, read-only, so that git in a line that only reads ignores
  // what the user's own git ignores; never one in a secret place.
  if (const std::string excludes = gitrepo::UserGitSettings().ExcludesFile;
      !excludes.empty() && !seen(excludes)) {
    if (std::none_of(secrets.begin(), secrets.end(), [&](const auto& s) {
          return base::path::Within(s.first, excludes) ||
                 (!s.second.empty() && base::path::Within(s.second, excludes));
        })) {
      mounts.emplace_back(excludes, Op::Show);
    }
  }
  // Every secret place that shows is hidden, also where a root holds it (the workspace is the home
  // or "/"); a root the user named inside a secret folder is bound back over the hidden folder, and
  // the secrets inside that root are hidden in turn.
  std::unordered_set<std::string> hidden, shown;
  for (const auto& [p, op] : mounts) {
    if (op == Op::Show) shown.insert(p);
  }
  std::vector<std::string> hidden_dirs;
  for (const auto& [place, real] : secrets) {
    if (real.empty() || real == "/" || !seen(real) || !hidden.insert(real).second) continue;
    const bool dir = isDir(real);
    mounts.emplace_back(real, dir ? Op::HideDir : Op::HideFile);
    if (dir) hidden_dirs.push_back(real);
    for (const auto& r : roots) {
      if (base::path::Within(real, r) && shown.insert(r).second) mounts.emplace_back(r, Op::Show);
    }
  }
  // Outer mounts first; at one depth the hiding ones before the roots bound back (onto the same
  // place, or beside it).
  auto rank = [](Op op) { return op == Op::Show ? 1 : 0; };
  std::stable_sort(mounts.begin(), mounts.end(), [&](const auto& a, const auto& b) {
    if (depthOf(a.first) != depthOf(b.first)) return depthOf(a.first) < depthOf(b.first);
    return rank(a.second) < rank(b.second);
  });
  for (const auto& [p, op] : mounts) {
    switch (op) {
      case Op::PrivateTmp:
        if (spec.Limits.TmpBytes != 0)
          opts.insert(opts.end(), {"--size", base::Sprintf("%d", spec.Limits.TmpBytes)});
        opts.insert(opts.end(), {"--tmpfs", p});
        break;
      case Op::EmptyHome:
        opts.insert(opts.end(), {"--tmpfs", p});
        break;
      case Op::Show:
        opts.insert(opts.end(), {"--ro-bind", p, p});
        break;
      case Op::HideDir:
        opts.insert(opts.end(), {"--tmpfs", p});
        break;
      case Op::HideFile:
        opts.insert(opts.end(), {"--ro-bind", "/dev/null", p});
        break;
    }
  }
  // The emptied home and the hiding folders turn read-only once the roots are bound back into them.
  if (empty_home) opts.insert(opts.end(), {"--remount-ro", home});
  for (const auto& d : hidden_dirs) opts.insert(opts.end(), {"--remount-ro", d});
  opts.insert(opts.end(), {"--unshare-net", "--unshare-pid", "--unshare-ipc"});
  return opts;
}

base::Result<BwrapSetup> BwrapOptions(const Spec& spec) {
  if (spec.Strict) return BwrapSetup{StrictOptions(spec), {}};
  BwrapSetup out;
  // Declared after `out`: on a failure the book's lock goes before the lease handed back is
  // released (which takes it again).
  Book book;
  std::vector<std::string>& opts = out.Options;
  opts = BaseOptions();
  // /tmp is the session's own folder (or a fresh empty one): the user's sockets there (a terminal
  // multiplexer, an X server, agents) stay out of reach, since a read-only mount does not stop a
  // connection. The temporary directory the user set is left out for the same reason.
  if (!spec.Tmp.empty() && isDir(spec.Tmp)) {
    opts.insert(opts.end(), {"--bind", spec.Tmp, "/tmp"});
  } else {
    opts.insert(opts.end(), {"--tmpfs", "/tmp"});
  }
  const std::vector<std::string> write_roots = normaliseAll(spec.WriteRoots);
  auto is_root = [&](const std::string& d) {
    return std::find(write_roots.begin(), write_roots.end(), d) != write_roots.end();
  };
  std::unordered_set<std::string> user_tmp;
  for (const std::string& t : {std::string("/tmp"), std::string("/private/tmp"), base::fs::TempDir()}) {
    if (auto n = normalise(t)) user_tmp.insert(*n);
  }
  // Writable binds: every existing write directory except what the fresh /dev and /proc cover,
  // the user's temporary folders themselves (a write root there stays), and the placeholders of
  // commands running now (they stand for folders that do not exist). Outer ones first, so that a
  // folder inside /tmp (a project there) is bound over the private one.
  std::vector<std::string> writable;
  for (const auto& d : WriteAllowDirs(spec)) {
    if (base::path::Within("/dev", d) || base::path::Within("/proc", d) || !isDir(d) || book.IsPlaceholder(d))
      continue;
    if (!is_root(d) && user_tmp.contains(d)) continue;
    writable.push_back(d);
  }
  // A home folder inside /tmp (a test's, a throw-away account's) stays in view, read-only as
  // elsewhere, under the private /tmp.
  std::vector<std::pair<std::string, bool>> shown;  // path, writable
  if (auto h = homeDir()) {
    const std::string home = realPath(*h);
    if (!home.empty() && home != "/tmp" && base::path::Within("/tmp", home) && isDir(home))
      shown.emplace_back(home, false);
  }
  for (const auto& d : writable) shown.emplace_back(d, true);
  std::stable_sort(shown.begin(), shown.end(),
                   [](const auto& a, const auto& b) { return depthOf(a.first) < depthOf(b.first); });
  for (const auto& [d, rw] : shown) opts.insert(opts.end(), {rw ? "--bind" : "--ro-bind", d, d});
  // The writable directory a path is reached through: the innermost one holding it (a later,
  // deeper bind lies over the outer one); empty when no writable directory holds it.
  auto writable_over = [&](const std::string& p) {
    std::string best;
    for (const auto& w : writable) {
      if (base::path::Within(w, p) && w.size() > best.size()) best = w;
    }
    return best;
  };
  // Keeps rel below root read-only. The path is walked from root without following links: a folder
  // on the way is bound onto itself first, since a mount point cannot be renamed or removed, so the
  // command cannot move it aside and put a folder of its own in its place; the first missing
  // component gets a read-only placeholder (a folder on the way, else of the shape given) held for
  // the command's life.
  std::unordered_set<std::string> pinned, done;
  std::vector<std::string> pins, read_only;
  // Folders holding a protected link in a writable place: a mount cannot be put on a link, so the
  // folder itself turns read-only (the link can be neither replaced nor removed), and what it holds
  // is bound back writable (see below).
  std::vector<std::string> frozen;
  std::function<base::Status(const std::string&, const Shape&)> protect_absolute;
  // A protected path that is a link (or lies below one): what it points to is protected in its
  // stead, and the link itself stays as it is wherever the command could otherwise replace it.
  auto protect_link = [&](const std::string& link, std::string_view rest,
                          const Shape& shape) -> base::Status {
    // Followed link by link: a link to a missing file names where that file would be made.
    std::string target = link;
    for (int hops = 0; hops < 40 && kindOf(target) == Kind::Link; ++hops) {
      std::error_code ec;
      const stdfs::path to = stdfs::read_symlink(target, ec);
      if (ec) return base::Ok();
      const std::string next = to.is_absolute() ? to.string() : base::path::DirOf(target) + "/" + to.string();
      target = stdfs::weakly_canonical(base::path::Clean(next), ec).string();
      if (ec || target.empty()) return base::Ok();
    }
    if (!rest.empty()) target = base::path::Clean(target + "/" + std::string(rest));
    const std::string folder = base::path::DirOf(link);
    // A link inside a write root is the project's own file: the project's folder stays writable
    // (freezing it would stop ordinary work there).
    const bool in_root = std::any_of(write_roots.begin(), write_roots.end(),
                                     [&](const std::string& r) { return base::path::Within(r, folder); });
    if (!in_root && !writable_over(folder).empty() &&
        std::find(frozen.begin(), frozen.end(), folder) == frozen.end()) {
      frozen.push_back(folder);
    }
    if (done.contains(target)) return base::Ok();
    return protect_absolute(target, shape);
  };
  auto protect = [&](const std::string& root, std::string_view rel, const Shape& shape) -> base::Status {
    std::string cur = root == "/" ? "" : root;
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
      PL_ASSIGN_OR_RETURN(const Kind k, book.HoldOrClassify(cur, last ? shape : kFolder, out.Placeholders));
      if (k == Kind::Link) {
        std::string rest;
        for (size_t r = i + 1; r < parts.size(); ++r)
          rest += (rest.empty() ? "" : "/") + std::string(parts[r]);
        done.insert(cur);
        return protect_link(cur, rest, shape);
      }
      if (k == Kind::Missing) break;  // it cannot be made, so the command cannot make it either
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
  protect_absolute = [&](const std::string& path, const Shape& shape) -> base::Status {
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
      PL_RETURN_IF_ERROR(protect(root, std::string_view(p).substr(root == "/" ? 1 : root.size() + 1), shape));
    }
    return base::Ok();
  };
  // What penlark, its hooks and its tool servers later run or read settings from: penlark's
  // configuration folder, its cache folder (the code-intelligence runtime among it) and the
  // folder of the user's hook settings, trust file and older configuration. A command may not
  // plant a program there for penlark to start outside the sandbox. They are penlark's own, so a
  // missing one is made for real (empty, 0700) rather than held by a placeholder: nothing is
  // removed later that another process may still be binding.
  for (const std::string& p : ProtectedUserPaths()) {
    if (kindOf(p) == Kind::Missing && !writable_over(base::path::Clean(p)).empty())
      (void)base::fs::MkdirAll(p, 0700);
    PL_RETURN_IF_ERROR(protect_absolute(p, kFolder));
  }
  // Programs and settings the user's tools use later come from these: a command may fill the
  // caches, but not put an executable where the user's PATH finds it, nor a file that the login
  // shell sources or a tool reads its registry, build wrappers or flags from.
  if (auto home = homeDir()) {
    for (auto sub : kToolBinFolders)
      PL_RETURN_IF_ERROR(protect_absolute(*home + "/" + std::string(sub), kFolder));
    for (auto sub : kToolConfigFolders)
      PL_RETURN_IF_ERROR(protect_absolute(*home + "/" + std::string(sub), kFolder));
    for (auto sub : kToolConfigFiles)
      PL_RETURN_IF_ERROR(protect_absolute(*home + "/" + std::string(sub), kEmptyFile));
  }
  // A git folder's configuration, attributes, hooks and link to another repository (a linked
  // worktree's git folder holds only its own). A missing link gets one naming the repository it
  // belongs to (git would refuse an empty one).
  auto protect_git_files = [&](const std::string& git, bool linked) -> base::Status {
    for (const auto& f : gitrepo::kGitFolderFiles) {
      if (linked && !f.PerWorktree) continue;
      const Shape shape = f.Kind == gitrepo::GitFileKind::Hooks ? kFolder
                          : f.Kind != gitrepo::GitFileKind::Link
                              ? kEmptyFile
                              : Shape{false, linked ? gitrepo::kWorktreeCommonDir : gitrepo::kOwnCommonDir};
      PL_RETURN_IF_ERROR(protect_absolute(git + "/" + std::string(f.Rel), shape));
    }
    return base::Ok();
  };
  // A repository's git folder: its own files, those of the folder its commondir names (where the
  // configuration, hooks, modules and worktrees are), and, in turn, those of its submodules'
  // and its worktrees' git folders.
  std::unordered_set<std::string> repos;
  std::function<base::Status(const std::string&, int)> protect_repo = [&](const std::string& git,
                                                                          int depth) -> base::Status {
    if (!repos.insert(git).second) return base::Ok();
    std::string common = gitrepo::CommonDirNamedBy(git);
    if (!common.empty() && common != git) {
      PL_RETURN_IF_ERROR(protect_git_files(git, true));
      if (!repos.insert(common).second) return base::Ok();
    } else {
      common = git;
    }
    PL_RETURN_IF_ERROR(protect_git_files(common, false));
    std::vector<std::string> worktrees, modules;
    gitrepo::GitFoldersBelow(common + "/worktrees", 1, worktrees);
    for (const auto& w : worktrees) PL_RETURN_IF_ERROR(protect_git_files(w, true));
    if (depth <= 0) return base::Ok();
    gitrepo::GitFoldersBelow(common + "/modules", 4, modules);
    for (const auto& m : modules) PL_RETURN_IF_ERROR(protect_repo(m, depth - 1));
    return base::Ok();
  };
  // Files of a project that make penlark or git run programs later stay as they are. A placeholder
  // in the project itself is a folder whatever it stands for: git neither shows nor commits an
  // empty folder, so nothing appears in the project's changes while the command runs.
  for (const auto& root : normaliseAll(spec.WriteRoots)) {
    if (writable_over(root).empty()) continue;
    for (auto rel : kProtectedProjectPaths) PL_RETURN_IF_ERROR(protect(root, rel, kFolder));
    const std::string dot_git = root + "/.git";
    Kind dot_git_kind = kindOf(dot_git);
    std::string named = dot_git;
    if (dot_git_kind == Kind::Link) {
      // A linked .git: the folder or file it points to is what git reads.
      named = realPath(dot_git);
      if (named.empty()) continue;
      dot_git_kind = isDir(named) ? Kind::Dir : Kind::Other;
      if (dot_git_kind == Kind::Dir) {
        PL_RETURN_IF_ERROR(protect_repo(named, 3));
        continue;
      }
      PL_RETURN_IF_ERROR(protect_absolute(named, kEmptyFile));
    }
    switch (dot_git_kind) {
      case Kind::Other: {
        // A linked worktree or a submodule: the .git file itself, and the git folder it names
        // (a placeholder where that is missing, so that none can be made there).
        if (named == dot_git) PL_RETURN_IF_ERROR(protect(root, ".git", kEmptyFile));
        const std::string git = gitrepo::GitDirNamedBy(named);
        if (git.empty()) break;
        if (kindOf(git) == Kind::Missing) {
          PL_RETURN_IF_ERROR(protect_absolute(git, kFolder));
        } else {
          PL_RETURN_IF_ERROR(protect_repo(git, 3));
        }
        break;
      }
      case Kind::Missing:
        PL_RETURN_IF_ERROR(protect(root, ".git", kFolder));
        break;
      default:
        PL_RETURN_IF_ERROR(protect_repo(dot_git, 3));
        break;
    }
  }
  // A bind hides whatever was mounted below its place before it, so the folders pinned in place
  // come first, outer ones before inner ones, then the read-only binds, also outer ones first.
  auto outer_first = [](const std::string& a, const std::string& b) { return depthOf(a) < depthOf(b); };
  std::stable_sort(pins.begin(), pins.end(), outer_first);
  std::stable_sort(read_only.begin(), read_only.end(), outer_first);
  for (const auto& p : pins) opts.insert(opts.end(), {"--bind", p, p});
  // A frozen folder is bound read-only, then what it holds bound back writable, except what is
  // kept read-only anyway and the links (which stay as they are with their folder).
  std::vector<std::pair<std::string, bool>> binds;  // path, writable
  for (const auto& p : read_only) binds.emplace_back(p, false);
  for (const auto& f : frozen) {
    binds.emplace_back(f, false);
    std::error_code ec;
    for (stdfs::directory_iterator it(f, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string child = it->path().string();
      const Kind k = kindOf(child);
      if (k == Kind::Link || k == Kind::Missing || done.contains(child) || book.IsPlaceholder(child))
        continue;
      if (k == Kind::Other && !it->is_regular_file(ec) && !it->is_directory(ec)) continue;
      binds.emplace_back(child, true);
    }
  }
  std::stable_sort(binds.begin(), binds.end(),
                   [](const auto& a, const auto& b) { return depthOf(a.first) < depthOf(b.first); });
  for (const auto& [p, rw] : binds) opts.insert(opts.end(), {rw ? "--bind" : "--ro-bind", p, p});
  // What holds secrets or reaches the user's agents is hidden, as from a strict command: penlark's
  // own folders (its configuration with the credentials, its state and cache), the secret folders
  // and files of the home, the user's runtime folder with its sockets and the container daemons'
  // sockets. A write root inside one of them stays shown.
  std::vector<std::pair<std::string, bool>> hides;  // path, is a folder
  std::unordered_set<std::string> hidden;
  for (const auto& place : SecretPlaces()) {
    const std::string real = realPath(place);
    if (real.empty() || real == "/" || !hidden.insert(real).second) continue;
    if (std::any_of(write_roots.begin(), write_roots.end(),
                    [&](const std::string& r) { return base::path::Within(real, r); }))
      continue;
    hides.emplace_back(real, isDir(real));
  }
  std::stable_sort(hides.begin(), hides.end(),
                   [](const auto& a, const auto& b) { return depthOf(a.first) < depthOf(b.first); });
  // Each hidden folder is an empty one, turned read-only only after what comes back into it is
  // bound there (its mount point made in the still writable folder); what lies in a hidden folder
  // is hidden with it.
  std::vector<std::string> hidden_dirs;
  auto in_hidden = [&](const std::string& p) {
    return std::any_of(hidden_dirs.begin(), hidden_dirs.end(),
                       [&](const std::string& d) { return base::path::Within(d, p); });
  };
  for (const auto& [p, dir] : hides) {
    if (in_hidden(p)) continue;
    if (dir) {
      opts.insert(opts.end(), {"--tmpfs", p});
      hidden_dirs.push_back(p);
    } else {
      opts.insert(opts.end(), {"--ro-bind", "/dev/null", p});
    }
  }
  // What a command runs of penlark's folders comes back, read-only: the user's skills, whose
  // scripts the model is told to run.
  for (const auto& p : SharedUserPaths()) {
    const std::string real = realPath(p);
    if (!real.empty() && isDir(real)) opts.insert(opts.end(), {"--ro-bind", real, real});
  }
  for (const auto& d : hidden_dirs) opts.insert(opts.end(), {"--remount-ro", d});
  if (!spec.Network) opts.emplace_back("--unshare-net");
  return out;
}

base::Result<Invocation> WrapWith(const Spec& spec, std::vector<std::string> argv, bool available,
                                  const std::string& bwrap) {
  Invocation inv;
  inv.Argv = std::move(argv);
  inv.Strict = spec.Strict;
  if (!spec.Enforce() || !available) return inv;
  PL_ASSIGN_OR_RETURN(BwrapSetup setup, BwrapOptions(spec));
  std::vector<std::string> wrapped;
  if (spec.Strict) {
    inv.Group = CapsGroup::Make(spec.Limits);
    wrapped = inv.Group.JoinWrapper();
  }
  wrapped.push_back(bwrap);
  wrapped.insert(wrapped.end(), setup.Options.begin(), setup.Options.end());
  wrapped.emplace_back("--");
  if (spec.Strict) {
    const std::vector<std::string> caps = CapsWrapper(spec.Limits);
    wrapped.insert(wrapped.end(), caps.begin(), caps.end());
  }
  wrapped.insert(wrapped.end(), inv.Argv.begin(), inv.Argv.end());
  inv.Argv = std::move(wrapped);
  inv.Placeholders = std::move(setup.Placeholders);
  inv.Wrapped = true;
  if (!spec.Strict && !spec.Tmp.empty() && isDir(spec.Tmp)) {
    inv.Tmp = spec.Tmp;
    inv.TmpBytes = spec.Limits.TmpBytes;
  }
  return inv;
}

base::Result<Invocation> Wrap(const Spec& spec, std::vector<std::string> argv) {
  if (!spec.Enforce()) return WrapWith(spec, std::move(argv), false);
  const Probe& probe = cachedProbe();
  return WrapWith(spec, std::move(argv), probe.Ok, probe.Program);
}

namespace {

std::vector<std::string> shellArgv(const Shell& shell, std::string_view command) {
  if (shell.Kind == ShellKind::PowerShell) {
    return {shell.Path.empty() ? "powershell" : shell.Path, "-NoProfile", "-NonInteractive", "-Command",
            "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;" + std::string(command)};
  }
  return {shell.Path.empty() ? "bash" : shell.Path, "-c", std::string(command)};
}

}  // namespace

base::Result<Invocation> CommandWith(const Spec& spec, const Shell& shell, std::string_view command,
                                     bool available, const std::string& bwrap) {
  return WrapWith(spec, shellArgv(shell, command), available, bwrap);
}

base::Result<Invocation> Command(const Spec& spec, const Shell& shell, std::string_view command) {
  return Wrap(spec, shellArgv(shell, command));
}

namespace {

// One mounted cgroup hierarchy: where it is mounted, which folder of it the mount shows, and
// whether it is the unified one (else its controllers).
struct CgroupMount {
  std::string Point, Root;
  bool Unified = false;
  std::vector<std::string> Controllers;
};

std::vector<std::string> splitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<CgroupMount> cgroupMounts() {
  std::vector<CgroupMount> out;
  auto text = base::fs::ReadRegularFile("/proc/self/mountinfo", 1 << 20);
  if (!text) return out;
  for (const std::string& line : splitOn(*text, '\n')) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> left = splitOn(std::string_view(line).substr(0, dash), ' ');
    const std::vector<std::string> right = splitOn(std::string_view(line).substr(dash + 3), ' ');
    if (left.size() < 5 || right.size() < 3) continue;
    if (right[0] == "cgroup2") {
      out.push_back({left[4], left[3], true, {}});
    } else if (right[0] == "cgroup") {
      out.push_back({left[4], left[3], false, splitOn(right[2], ',')});
    }
  }
  return out;
}

// The folder of this process's own group in a hierarchy: the v1 one with this controller, or the
// unified one (controller empty). Empty when there is none.
std::string ownCgroupDir(const std::vector<CgroupMount>& mounts, std::string_view controller) {
  auto text = base::fs::ReadRegularFile("/proc/self/cgroup", 1 << 16);
  if (!text) return "";
  for (const std::string& line : splitOn(*text, '\n')) {
    const std::vector<std::string> f = splitOn(line, ':');
    if (f.size() < 3) continue;
    const std::vector<std::string> names = splitOn(f[1], ',');
    const bool unified = f[0] == "0" && f[1].empty();
    if (controller.empty() != unified) continue;
    if (!unified && std::find(names.begin(), names.end(), controller) == names.end()) continue;
    for (const auto& m : mounts) {
      if (m.Unified != unified) continue;
      if (!unified &&
          std::find(m.Controllers.begin(), m.Controllers.end(), controller) == m.Controllers.end())
        continue;
      auto below = base::path::Below(base::path::Clean(f[2]), base::path::Clean(m.Root));
      if (!below) continue;
      return base::path::Clean(m.Point + "/" + *below);
    }
  }
  return "";
}

bool writeSmall(const std::string& path, const std::string& text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.get() >= 0 && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::mutex groups_mu;
std::unordered_set<std::string> groups_in_use;
uint64_t groups_made = 0;

// Removes the groups of penlark processes that have ended, and this process's own that no
// command holds any longer; a group that still has processes stays (the kernel refuses).
void sweepGroups(const std::string& parent) {
  std::error_code ec;
  const std::string own = base::Sprintf("penlark-%d-", static_cast<int64_t>(::getpid()));
  for (stdfs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("penlark-")) continue;
    const size_t dash = name.find('-', 8);
    if (dash == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atoll(name.substr(8, dash - 8).c_str()));
    const bool gone = pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
    if (gone || (name.starts_with(own) && !groups_in_use.contains(it->path().string()))) {
      ::rmdir(it->path().c_str());
    }
  }
}

}  // namespace

CapsGroup CapsGroup::Make(const Spec::Caps& caps) {
  CapsGroup out;
  if (caps.Processes == 0) return out;
  const std::vector<CgroupMount> mounts = cgroupMounts();
  // Where each controller is, and the files that cap it there.
  struct Want {
    std::string Controller;
    uint64_t Value;
    std::string V1File, V2File;
  };
  // Memory is capped per process by the data limit only: a group's memory cap ends a command with
  // a kill that leaves no message of the program's own.
  const Want wants[] = {{"pids", caps.Processes, "pids.max", "pids.max"}};
  std::lock_guard lock(groups_mu);
  const uint64_t seq = ++groups_made;
  for (const auto& w : wants) {
    if (w.Value == 0) continue;
    // A v1 hierarchy of the controller: a group below this process's own. Else the unified
    // hierarchy: below the group whose children have the controller (this process's own, or the
    // one above it).
    std::string parent = ownCgroupDir(mounts, w.Controller);
    bool unified = false;
    if (parent.empty()) {
      const std::string own = ownCgroupDir(mounts, "");
      for (const std::string& dir : {own, own.empty() ? std::string() : base::path::DirOf(own)}) {
        auto control = base::fs::ReadRegularFile(dir + "/cgroup.subtree_control", 4096);
        if (!dir.empty() && control) {
          const std::vector<std::string> on = splitOn(base::strings::TrimSpace(*control), ' ');
          if (std::find(on.begin(), on.end(), w.Controller) != on.end()) {
            parent = dir;
            unified = true;
            break;
          }
        }
      }
    }
    if (parent.empty() || ::access(parent.c_str(), W_OK) != 0) continue;
    sweepGroups(parent);
    const std::string dir = base::Sprintf("%s/penlark-%d-%d", parent, static_cast<int64_t>(::getpid()), seq);
    if (::mkdir(dir.c_str(), 0755) != 0) continue;
    // Without its cap the group is of no use.
    if (!writeSmall(dir + "/" + (unified ? w.V2File : w.V1File), base::Sprintf("%d", w.Value))) {
      ::rmdir(dir.c_str());
      continue;
    }
    out.dirs_.push_back(dir);
    groups_in_use.insert(dir);
  }
  return out;
}

std::vector<std::string> CapsGroup::ProcsFiles() const {
  std::vector<std::string> out;
  for (const auto& d : dirs_) out.push_back(d + "/cgroup.procs");
  return out;
}

std::vector<std::string> CapsGroup::JoinWrapper() const {
  if (dirs_.empty()) return {};
  // The shell joins the groups, then becomes the command: everything it starts is in them.
  std::string script;
  for (const auto& f : ProcsFiles()) {
    std::string quoted;
    for (char c : f) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    script += "echo $$ > '" + quoted + "' 2>/dev/null; ";
  }
  script += "exec \"$@\"";
  return {"/bin/sh", "-c", script, "sh"};
}

void CapsGroup::release() {
  if (dirs_.empty()) return;
  std::lock_guard lock(groups_mu);
  for (const auto& d : dirs_) {
    ::rmdir(d.c_str());
    groups_in_use.erase(d);
  }
  dirs_.clear();
}

CapsGroup& CapsGroup::operator=(CapsGroup&& o) noexcept {
  if (this != &o) {
    release();
    dirs_ = std::move(o.dirs_);
    o.dirs_.clear();
  }
  return *this;
}

CapsGroup::~CapsGroup() { release(); }

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    holds_ = std::move(o.holds_);
    o.holds_.clear();
  }
  return *this;
}

Lease::~Lease() { release(); }

std::vector<std::string> Lease::Paths() const {
  std::vector<std::string> out;
  out.reserve(holds_.size());
  for (const auto& h : holds_) out.push_back(h.Path);
  return out;
}

namespace {

// Removes what dir_fd holds, never following a link: each folder is opened below its parent's
// descriptor without following one, so a folder swapped for a link meanwhile is not entered.
void removeContents(int dir_fd) {
  const int dup = ::dup(dir_fd);
  if (dup < 0) return;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return;
  }
  ::rewinddir(d);  // the copy shares its position with dir_fd, which may have been read before
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    if (::unlinkat(dir_fd, n.c_str(), 0) == 0) continue;
    base::UniqueFd sub(::openat(dir_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) continue;
    removeContents(sub.get());
    ::unlinkat(dir_fd, n.c_str(), AT_REMOVEDIR);
  }
}

// What the folder holds, in bytes of its files, counted up to limit (more: limit + 1); links are
// not followed.
uint64_t bytesIn(int dir_fd, uint64_t limit, int depth = 0) {
  if (depth > 64) return 0;
  const int dup = ::dup(dir_fd);
  if (dup < 0) return 0;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return 0;
  }
  ::rewinddir(d);
  uint64_t total = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    total += static_cast<uint64_t>(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode)) {
      base::UniqueFd sub(::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() >= 0) total += bytesIn(sub.get(), limit - std::min(limit, total), depth + 1);
    }
    if (total > limit) break;
  }
  ::closedir(d);
  return total;
}

// The processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = base::fs::ReadRegularFile("/proc/" + name + "/stat", 4096);
    if (!stat) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int64_t ppid = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %*c %ld", &ppid) == 1 && ppid == pid) {
      out.push_back(static_cast<pid_t>(std::stoll(name)));
    }
  }
  return out;
}

}  // namespace

base::Status RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? base::Ok() : base::Fail(base::ErrnoError("remove " + path, errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return base::Fail(base::ErrnoError("remove " + path, errno));
    return base::Ok();
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("remove " + path, errno));
  removeContents(fd.get());
  if (::rmdir(path.c_str()) != 0) return base::Fail(base::ErrnoError("remove " + path, errno));
  return base::Ok();
}

SessionTmp::~SessionTmp() { Remove(); }

void SessionTmp::Remove() {
  std::lock_guard lock(mu_);
  tried_ = true;
  if (path_.empty()) return;
  (void)RemoveTree(path_);
  ::unlink((path_ + ".lock").c_str());
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
  path_.clear();
}

std::string SessionTmp::Path() {
  std::lock_guard lock(mu_);
  if (tried_) return path_;
  tried_ = true;
  const std::string cache = base::fs::AppCacheDir();
  if (cache.empty()) return "";
  const std::string parent = cache + "/session-tmp";
  if (!base::fs::MkdirAll(parent, 0700)) return "";
  // Folders of sessions that ended without removing theirs: nobody holds their lock any more.
  std::error_code ec;
  for (stdfs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string p = it->path().string();
    if (!p.ends_with(".lock")) continue;
    base::UniqueFd fd(::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0 || !lockFd(fd.get(), LOCK_EX | LOCK_NB)) continue;
    (void)RemoveTree(p.substr(0, p.size() - 5));
    ::unlink(p.c_str());
  }
  // The lock first, then the folder: a folder is never there without its lock held. (Another
  // session that takes the new lock file for a dead one's before it is locked removes only that
  // file; the folder then goes with this session alone.)
  std::string lock_path = parent + "/tmp-XXXXXX.lock";
  base::UniqueFd fd(::mkostemps(lock_path.data(), 5, O_CLOEXEC));
  if (fd.get() < 0) return "";
  const std::string dir = lock_path.substr(0, lock_path.size() - 5);
  if (!lockFd(fd.get(), LOCK_EX | LOCK_NB) || ::mkdir(dir.c_str(), 0700) != 0) {
    ::unlink(lock_path.c_str());
    return "";
  }
  lock_ = fd.release();
  path_ = dir;
  return path_;
}

base::Result<base::RunResult> Invocation::Run(const base::Context& ctx, RunSettings how,
                                              std::string* note) && {
  base::ProcessOptions opts;
  opts.Argv = std::move(Argv);
  opts.Dir = std::move(how.Dir);
  opts.Env = Environment(std::move(how.Env));
  // In bubblewrap the temporary folder is the private /tmp (the user's own is out of reach).
  if (Wrapped) setEnv(*opts.Env, "TMPDIR", "/tmp");
  // The approved profile's /tmp: kept for the session, emptied when it outgrew its cap (a folder
  // on disk has no size of its own).
  if (!Tmp.empty()) {
    base::UniqueFd dir(::open(Tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (TmpBytes > 0 && dir.get() >= 0 && bytesIn(dir.get(), TmpBytes) > TmpBytes) {
      removeContents(dir.get());
      if (note) {
        *note = "note: /tmp held more than " + SizeText(TmpBytes) +
                ", the most a session's /tmp may hold; it was emptied before this command\n";
      }
    }
  }
  opts.NewSession = true;
  opts.StdinNull = true;
  opts.MergeStderr = how.MergeStderr;
  if (!Wrapped) return base::RunProcess(ctx, std::move(opts), {}, how.Output);
  // The command runs in a session of its own inside the sandbox, so a kill of bubblewrap's group
  // does not reach it: when ctx ends, that session's group goes first, then bubblewrap.
  std::atomic<pid_t> bwrap{-1};
  auto user_start = how.Output.OnStart;
  how.Output.OnStart = [&](pid_t pid) {
    bwrap.store(pid);
    if (user_start) user_start(pid);
  };
  auto [inner, cancel] = base::Context::Background().WithCancel();
  base::DoneRegistration reg = ctx.OnDone([&, cancel = cancel] {
    if (const pid_t b = bwrap.load(); b > 0) {
      for (pid_t child : childrenOf(b)) ::kill(-child, SIGKILL);
    }
    cancel();
  });
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto res = base::RunProcess(inner, std::move(opts), {}, how.Output);
  reg.Release();
  if (!res) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return res;
  }
  if (res->Canceled && ctx.Err()) res->Canceled = ctx.Err();
  return res;
}

void TestingSetBookWait(std::chrono::milliseconds wait) { book_wait_ms.store(wait.count()); }

std::vector<std::string> SharedUserPaths() {
  std::vector<std::string> out;
  if (auto home = homeDir()) out.push_back(*home + "/.penlark/skills");
  return out;
}

void Lease::release() {
  if (holds_.empty()) return;
  Book book;
  for (const auto& h : holds_) book.Release(h);
  holds_.clear();
}

namespace {

std::mutex strict_mu;
std::optional<bool> strict_works;  // under strict_mu

bool startStrict(const Spec& spec) {
  auto bwrap = base::LookPath("bwrap");
  auto sh = base::LookPath("sh");
  if (!bwrap || !sh) return false;
  Spec strict = spec;
  strict.Strict = true;
  auto inv = WrapWith(strict, {*sh, "-c", ":"}, true, *bwrap);
  if (!inv || !inv->Wrapped) return false;
  base::ProcessOptions opts;
  opts.Argv = inv->Argv;
  opts.Env = inv->Environment(base::env::Environ());
  opts.NewSession = true;
  opts.StdinNull = true;
  opts.MergeStderr = true;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  auto res = base::RunProcess(ctx, opts, {}, base::RunOptions{.MaxOutputBytes = 4096});
  return res && res->Signal == 0 && res->ExitCode == 0;
}

}  // namespace

bool StrictWorks(const Spec& spec) {
  if (!spec.Enforce()) return false;
  std::lock_guard lock(strict_mu);
  if (!strict_works) strict_works = startStrict(spec);
  return *strict_works;
}

void StrictFailed() {
  std::lock_guard lock(strict_mu);
  strict_works.reset();
}

}  // namespace penlark::sandbox
