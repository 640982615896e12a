// Shell resolution and the OS sandbox for shell commands: which shell runs a command, the
// argument vector that runs it, and, when the sandbox is on, the bubblewrap wrapper that keeps
// the command's writes inside the write directories and, unless allowed, off the network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace penlark::sandbox {

// The shell sandbox settings.
struct Spec {
  std::string Mode{};                    // exactly "enforce" turns the sandbox on
  std::vector<std::string> WriteRoots{};  // where commands may write, besides the fixed directories
  bool Network = false;                   // true allows network use inside the sandbox

  bool Enforce() const { return Mode == "enforce"; }
};

enum class ShellKind { Bash = 0, PowerShell = 1 };

// "powershell" for PowerShell, "bash" for every other value.
std::string_view String(ShellKind k);

struct Shell {
  ShellKind Kind = ShellKind::Bash;
  std::string Path{};  // the executable; empty: resolved when used

  // Whether the shell parses "&&" and "||": bash and pwsh do, Windows PowerShell does not.
  bool SupportsChaining() const;
};

// The shell found on PATH now (nothing is cached): bash there, else bash by name.
Shell ResolveShell();

// The line written once at start-up when the sandbox is requested but cannot run.
inline constexpr std::string_view kUnavailableWarning =
    "warning: bash sandbox requested but unavailable on this platform; running bash unconfined";

// The start-up warning for these settings: kUnavailableWarning when they enforce the sandbox and
// the sandbox is not available, else empty.
std::string_view StartupWarning(const Spec& spec, bool available);

// Whether the sandbox can run here: bubblewrap is on PATH and runs a trivial command. Probed on
// the first call; later calls return that answer. With a probe record path set, a success that
// an earlier process recorded there for this boot and the same bwrap and sh stands in for the
// probe (starting bwrap costs a noticeable part of a short run), and a fresh success is recorded.
// Only successes are recorded, so a record can send a command through bwrap but never around it:
// when bwrap stops working later in the boot, sandboxed commands fail rather than run unconfined.
bool Available();
// The probe behind Available, run afresh (the PATH of now), no record read or written.
bool ProbeAvailable();
// The probe with its record at record (none when empty): a matching record answers true
// without running bwrap; a fresh success writes it (mode 0600, its folder made 0700).
bool ProbeAvailableWithRecord(const std::string& record);
// Where Available keeps its record; empty (the default) keeps none. The program's entry sets it
// before anything asks Available; tests leave it empty.
void SetProbeRecordPath(std::string path);

struct BwrapSetup;

// The placeholders a sandboxed command needs: each an empty file or folder made where a
// protected project path is missing, bound read-only so that the command cannot create the path.
// A placeholder is shared by the commands that run at once; when the last Lease holding it is
// destroyed, it is removed if it is still empty.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept : paths_(std::move(o.paths_)) { o.paths_.clear(); }
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  const std::vector<std::string>& Paths() const { return paths_; }

 private:
  friend base::Result<BwrapSetup> BwrapOptions(const Spec& spec);
  void release();
  std::vector<std::string> paths_;
};

// One command ready to run: its argument vector, and the placeholders to hold until it ended.
struct Invocation {
  std::vector<std::string> Argv{};
  Lease Placeholders{};
};

// The argument vector for one command: the shell's own, wrapped in bubblewrap when the settings
// enforce the sandbox and Available holds. An error when the sandbox cannot protect what it must
// (see BwrapOptions): the command must not run then.
base::Result<Invocation> Command(const Spec& spec, const Shell& shell, std::string_view command);
// The same with the sandbox's availability given (bwrap: the program that runs it).
base::Result<Invocation> CommandWith(const Spec& spec, const Shell& shell, std::string_view command,
                                     bool available, const std::string& bwrap = "bwrap");

// The directories a sandboxed command may write to: the write roots, "/dev", "/tmp",
// "/private/tmp", "/private/var/folders", the temporary directory, then the tool caches under the
// home directory; each made absolute, links resolved where they can be, duplicates dropped.
std::vector<std::string> WriteAllowDirs(const Spec& spec);

// The sandbox profile text for those directories: everything allowed except writes outside
// them and, unless network is true, network use.
std::string Profile(const std::vector<std::string>& dirs, bool network);
// A profile string literal: backslashes doubled, double quotes escaped, in double quotes.
std::string ProfileString(std::string_view s);

// The bubblewrap options (without the program and without the command) for these settings: the
// root file system read-only, each existing write directory writable, fresh /dev and /proc, the
// network cut off unless allowed, and, where a write directory holds them, penlark's own folders
// (ProtectedUserPaths), the tool caches' bin folders and the files of a write root that make
// penlark or git run programs later bound read-only. A protected path that is missing gets a
// placeholder at its first missing component (an empty read-only folder or file, held by the
// returned lease and removed after the command when still empty). A mount cannot be put on a
// symbolic link, so a protected path that is one, or lies below one inside a write directory, is
// an error: the command could swap the link for a file of its own.
struct BwrapSetup {
  std::vector<std::string> Options{};
  Lease Placeholders{};
};
base::Result<BwrapSetup> BwrapOptions(const Spec& spec);

// penlark's configuration folder (UserConfigDir/penlark), its cache folder (base::fs::AppCacheDir)
// and ~/.penlark (the user's hook settings, the trust file, the older configuration): what
// penlark, hooks and tool servers start programs from or read settings that start programs from.
// Read-only inside the sandbox wherever a write directory holds them.
std::vector<std::string> ProtectedUserPaths();

// The files and folders of a project root that stay read-only inside the sandbox.
inline constexpr std::string_view kProtectedProjectPaths[] = {".penlark/settings.json", "penlark.toml",
                                                              ".mcp.json", ".git/hooks", ".git/config"};
// The executable folders of the tool caches under the home directory, kept read-only.
inline constexpr std::string_view kToolBinFolders[] = {".cargo/bin", "go/bin", ".npm/bin"};

}  // namespace penlark::sandbox
