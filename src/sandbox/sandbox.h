// Shell resolution and the OS sandbox for shell commands: which shell runs a command, the
// argument vector that runs it, and, when the sandbox is on, the bubblewrap wrapper that keeps
// the command's writes inside the write directories and, unless allowed, off the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace penlark::sandbox {

// The shell sandbox settings.
struct Spec {
  std::string Mode{};                     // exactly "enforce" turns the sandbox on
  std::vector<std::string> WriteRoots{};  // where commands may write, besides the fixed directories
  bool Network = false;                   // true allows network use inside the sandbox
  // The strict profile, for a command that runs unasked because it only reads: the whole file
  // system read-only, a private empty /tmp the only writable place, no network whatever Network
  // says, and the home folder replaced by an empty one in which only the write roots and
  // ReadRoots are shown (read-only); secret folders stay hidden (StrictOptions).
  bool Strict = false;
  // Folders the strict profile shows read-only besides the write roots (the repository that
  // penlark's own git reads look at).
  std::vector<std::string> ReadRoots{};
  // Caps for what a sandboxed command may use; zero: no cap.
  struct Caps {
    uint64_t MemoryBytes = 2ull << 30;  // resident memory of the command and what it starts
    uint64_t Processes = 512;           // processes (and threads) at once
    uint64_t TmpBytes = 1ull << 30;     // the private /tmp
    uint64_t FileBytes = 1ull << 30;    // any one file the command writes
  } Limits{};
  // The approved profile's /tmp: a folder of the session (SessionTmp) bound there, so that what
  // one command leaves in /tmp is there for the next; empty: a fresh empty /tmp for each command.
  std::string Tmp{};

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

// The placeholders a sandboxed command needs: each an empty folder or file made where a
// protected path is missing, bound read-only so that the command cannot create the path. Every
// penlark process of the user keeps the same book of them (in penlark's cache folder, which no
// sandboxed command can change): a placeholder is recognised as one by any process, shared by
// all the commands that hold it at once (a shared lock on its record for the command's life), and
// removed only by the last of them to end (an exclusive lock that succeeds at once), and only
// while it is still exactly as it was made.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept : holds_(std::move(o.holds_)) { o.holds_.clear(); }
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  // The placeholders held, in the order they were taken.
  std::vector<std::string> Paths() const;

 private:
  friend class Book;
  struct Hold {
    std::string Path;
    int Fd = -1;  // the record, locked shared
  };
  void release();
  std::vector<Hold> holds_;
};

// How Invocation::Run runs a command.
struct RunSettings {
  std::string Dir{};               // the working directory; empty: the current one
  std::vector<std::string> Env{};  // what the command's environment is made from (Environment)
  bool MergeStderr = true;         // standard error into the standard-output stream
  base::RunOptions Output{};       // how the output is collected and how long it is waited for
};

// The control group made for one strict command, where the kernel lets penlark make one: the
// process cap then holds for root too, whom the process limit of prlimit does not bind. Removed when the
// command ended (the next command removes what is left over, when its maker has gone).
class CapsGroup {
 public:
  CapsGroup() = default;
  CapsGroup(CapsGroup&& o) noexcept : dirs_(std::move(o.dirs_)) { o.dirs_.clear(); }
  CapsGroup& operator=(CapsGroup&& o) noexcept;
  CapsGroup(const CapsGroup&) = delete;
  CapsGroup& operator=(const CapsGroup&) = delete;
  ~CapsGroup();

  // Groups with these caps, in every hierarchy that has the controller and lets penlark write;
  // an empty CapsGroup where none can be made.
  static CapsGroup Make(const Spec::Caps& caps);
  // The "cgroup.procs" files a process writes itself into to join them.
  std::vector<std::string> ProcsFiles() const;
  // The program and options that join them and then run the rest: empty when there are none.
  std::vector<std::string> JoinWrapper() const;

 private:
  void release();
  std::vector<std::string> dirs_;
};

// One command ready to run: its argument vector, and the placeholders to hold until it ended.
struct Invocation {
  std::vector<std::string> Argv{};
  Lease Placeholders{};
  CapsGroup Group{};      // held until the command ended, as the placeholders
  bool Strict = false;    // made for the strict profile
  bool Wrapped = false;   // runs in bubblewrap
  std::string Tmp{};      // the folder bound at /tmp, when the approved profile has one of its own
  uint64_t TmpBytes = 0;  // what that folder may hold before a command (zero: no cap)

  // The command's environment made from env: for a strict command only the basics of env (PATH,
  // HOME, USER, LOGNAME, SHELL, LANG, LC_*, TERM, COLORTERM, NO_COLOR, TZ, TMPDIR, PWD, and git's
  // settings unless they carry a credential), git kept from the programs a repository names
  // (GitReadEnv) and, in bubblewrap, TMPDIR and go's caches in its private /tmp with go's
  // downloads off; any other command gets env unchanged (a child's environment is already without
  // its secrets: base::env::Environ).
  std::vector<std::string> Environment(std::vector<std::string> env) const;

  // Runs the command to its end in a session of its own with no input, its environment made from
  // how.Env, and its placeholders held until then. When ctx ends, the command is killed with what
  // it started (also what runs in the sandbox's own session). A note for the command's output
  // comes back in note (the private /tmp emptied because it had outgrown its cap).
  base::Result<base::RunResult> Run(const base::Context& ctx, RunSettings how,
                                    std::string* note = nullptr) &&;
};

// The private /tmp of one session's approved commands: a folder of its own (0700) in penlark's
// cache folder, made on the first use and removed, with all it holds, when the object goes (the
// session's end). A folder left by a session that ended without that is removed by the next one.
class SessionTmp {
 public:
  SessionTmp() = default;
  SessionTmp(const SessionTmp&) = delete;
  SessionTmp& operator=(const SessionTmp&) = delete;
  ~SessionTmp();

  // The folder, made now when it is not there yet; empty when it cannot be made (the commands
  // then get a fresh empty /tmp each).
  std::string Path();
  // Removes the folder with what it holds (the session ended); later calls of Path give empty.
  void Remove();

 private:
  std::mutex mu_;
  std::string path_;
  int lock_ = -1;  // held while the session lives, so that no other session removes the folder
  bool tried_ = false;
};

// Removes path and all it holds without following a link anywhere: what a command left there may
// be a link into the user's files. Missing: no error.
base::Status RemoveTree(const std::string& path);

// The argument vector for one command: the shell's own, wrapped in bubblewrap when the settings
// enforce the sandbox and Available holds. An error when the sandbox cannot protect what it must
// (see BwrapOptions): the command must not run then.
base::Result<Invocation> Command(const Spec& spec, const Shell& shell, std::string_view command);
// The same with the sandbox's availability given (bwrap: the program that runs it).
base::Result<Invocation> CommandWith(const Spec& spec, const Shell& shell, std::string_view command,
                                     bool available, const std::string& bwrap = "bwrap");
// A program with its arguments (argv) made ready the same way.
base::Result<Invocation> Wrap(const Spec& spec, std::vector<std::string> argv);
base::Result<Invocation> WrapWith(const Spec& spec, std::vector<std::string> argv, bool available,
                                  const std::string& bwrap = "bwrap");

// The directories a sandboxed command may write to: the write roots, "/dev", "/tmp",
// "/private/tmp", "/private/var/folders", the temporary directory, then the tool caches under the
// home directory; each made absolute, links resolved where they can be, duplicates dropped.
std::vector<std::string> WriteAllowDirs(const Spec& spec);

// The sandbox profile text for those directories: everything allowed except writes outside
// them and, unless network is true, network use.
std::string Profile(const std::vector<std::string>& dirs, bool network);
// A profile string literal: backslashes doubled, double quotes escaped, in double quotes.
std::string ProfileString(std::string_view s);

// The bubblewrap options (without the program and without the command) for these settings; a
// strict spec gets StrictOptions. Otherwise (the approved profile): BaseOptions, the user's
// process IDs in view (ps, kill), /tmp the session's own folder (Spec::Tmp) or a fresh empty one,
// each existing write directory writable (the user's temporary folders aside), the network cut off
// unless allowed, the secret places hidden as from a strict command (SecretPlaces, the
// credentials file always; SharedUserPaths bound back read-only), and, where a write directory
// holds them, these bound read-only: penlark's own folders (ProtectedUserPaths, made for real,
// empty and 0700, when missing), the tool caches' bin folders and the files the tools source or
// read settings from (kToolConfigFiles, kToolConfigFolders), and the files of a write root that
// make penlark or git run programs later (kProtectedProjectPaths, and in every git folder of the
// project, its modules and its worktrees the configuration, attributes, hooks and links to another
// repository). A protected path that is missing gets a placeholder at its first missing component
// (see Lease): in a project, outside its git folder, an empty folder even where a file is
// protected, since git neither shows nor commits an empty folder; elsewhere an empty folder or
// file, a missing "commondir" one that names its own folder. A mount cannot be put on a symbolic
// link: a protected path that is one, or lies below one, gets what the link points to protected
// instead, and the link's folder, when writable and outside the write roots (~/.cargo), is bound
// read-only with what it holds bound back writable, so that the link can be neither replaced nor
// removed.
struct BwrapSetup {
  std::vector<std::string> Options{};
  Lease Placeholders{};
};
base::Result<BwrapSetup> BwrapOptions(const Spec& spec);

// The options every bubblewrap run of penlark starts with, whatever the profile: the root file
// system read-only, fresh /dev and /proc, every capability dropped (root's too: a command must not
// remount, unmount or leave a namespace), a session of its own (no terminal to push input into)
// and the end of the sandbox when penlark ends.
std::vector<std::string> BaseOptions();

// The bubblewrap options of the strict profile: the root file system read-only with fresh /dev
// and /proc in process-ID and IPC namespaces of their own, a private empty /tmp (the only
// writable place), no network, the home folder replaced by an empty read-only one in which the
// write roots and read roots that lie there are bound back read-only, and, wherever they would
// still show, the secret folders and files (kSecretHomePaths, penlark's own folders, the user's
// runtime folder with its agent sockets, container daemon sockets) hidden behind empty ones.
std::vector<std::string> StrictOptions(const Spec& spec);

// The program and its options that put the strict profile's caps on a command, run inside the
// sandbox (so that in the user namespace bubblewrap makes for an ordinary user the process cap
// counts the command's own processes only): prlimit with the memory cap as the data limit of each
// process (private writable memory, which is what grows; unlike the address space limit it leaves
// alone the large reservations that some runtimes make and never use), the file size cap and the
// process cap. Empty when no cap is set, or prlimit is not found (then these three do not hold).
std::vector<std::string> CapsWrapper(const Spec::Caps& caps);

// The one line penlark adds to the result of a strict command that failed at one of its caps
// (which cap, and the setting under [sandbox] that raises it), told from the command's output and
// its error text; empty when nothing shows a cap was reached.
std::string CapReason(const Spec::Caps& caps, std::string_view output, std::string_view error);

// A size for people: "2 GiB", "512 MiB", "1536 KiB", "100 bytes".
std::string SizeText(uint64_t bytes);

// The folders git reads for the repository that holds dir (gitrepo::FindRepository) as read roots
// for the strict profile (empty outside a repository): a line that runs git in a folder of a larger
// repository, or in a linked worktree, sees the repository.
std::vector<std::string> RepositoryReadRoots(const std::string& dir);

// penlark's configuration folder (UserConfigDir/penlark), its cache folder (base::fs::AppCacheDir)
// and ~/.penlark (the user's hook settings, the trust file, the older configuration): what
// penlark, hooks and tool servers start programs from or read settings that start programs from.
// Read-only inside the sandbox wherever a write directory holds them.
std::vector<std::string> ProtectedUserPaths();

// What of penlark's own folders a command may run, shown read-only to an approved command although
// the folders are hidden: the user's skills (~/.penlark/skills), whose scripts the model is told to
// run. Never the credentials.
std::vector<std::string> SharedUserPaths();

// How long a set-up waits for the placeholder book that another set-up holds (10 s by default).
void TestingSetBookWait(std::chrono::milliseconds wait);

// The places that hold secrets or reach the user's agents, as written (links not resolved):
// penlark's own folders (ProtectedUserPaths, its configuration and credentials among them) and its
// credentials file by itself (hidden also where a root holds its folder), the
// secret files and folders of the home (kSecretHomePaths), and the socket places (the user's
// runtime folder with its agent and bus sockets, the container daemons' sockets). The one list
// that the sandbox hides and that reads are asked about.
std::vector<std::string> SecretPlaces();

// The files and folders of a project root that stay read-only inside the sandbox.
inline constexpr std::string_view kProtectedProjectPaths[] = {".penlark/settings.json", "penlark.toml",
                                                              ".mcp.json"};
// The executable folders of the tool caches under the home directory, kept read-only.
inline constexpr std::string_view kToolBinFolders[] = {".cargo/bin", "go/bin", ".npm/bin"};
// Files and folders under the home directory that the tools and the login shell source or read
// settings from (a registry, a build wrapper, a program run before every build), kept read-only.
inline constexpr std::string_view kToolConfigFiles[] = {
    ".cargo/env", ".cargo/env.fish", ".cargo/config.toml", ".cargo/config", ".npmrc", ".config/go/env"};
inline constexpr std::string_view kToolConfigFolders[] = {".config/pip", ".pip"};
// Secrets under the home directory that a strict command never sees.
inline constexpr std::string_view kSecretHomePaths[] = {".ssh",
                                                        ".gnupg",
                                                        ".aws",
                                                        ".azure",
                                                        ".kube",
                                                        ".docker",
                                                        ".netrc",
                                                        ".git-credentials",
                                                        ".npmrc",
                                                        ".pypirc",
                                                        ".pgpass",
                                                        ".password-store",
                                                        ".vault-token",
                                                        ".config/gh",
                                                        ".config/gcloud",
                                                        ".local/share/keyrings",
                                                        ".cargo/credentials",
                                                        ".cargo/credentials.toml"};

// Whether the strict profile runs here: a real start of it (a command that does nothing, in the
// strict profile of spec) succeeded, not merely bubblewrap found. False when spec does not
// enforce the sandbox. The answer is kept for the process; after StrictFailed the next call
// starts it again. Concurrent callers wait for the one start.
bool StrictWorks(const Spec& spec);
// Says that a strict command's sandbox failed to start: StrictWorks tries again when next asked.
void StrictFailed();

}  // namespace penlark::sandbox
