// The code-intelligence runtime, an outside program: finding its launcher, preparing a project
// for it, installing its pinned release into the per-user cache, and its read-only tool names.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netclient/netclient.h"

namespace penlark::codegraph {

// The pinned release.
inline constexpr std::string_view kReleaseTag = "v0.9.7";

// An install with no release address: the runtime has no address of its own, and nothing is
// downloaded until the user names one ("release_url" under [codegraph] in config.toml).
extern const base::Error ErrNoReleaseURL;

// The install directory: base/codegraph/<tag>, base being penlark's cache folder
// (base::fs::AppCacheDir: PENLARK_CACHE_DIR, or its older spelling penlark_CACHE_DIR, as the
// process started with it, else the user's cache directory/penlark, else the user's configuration
// directory/penlark). Empty when none is known.
std::string CacheDir();

// The launcher inside a runtime directory.
std::string LauncherIn(const std::string& runtime_dir);

// Whether path is an executable file: it exists, is not a directory, has an execute bit.
bool IsExecutableFile(const std::string& path);

// The launcher to use, first match wins: the configured path ($VAR, ${VAR} and a leading "~/"
// expanded) when executable, the install directory's, "codegraph" on PATH, the copy beside the
// running program (<its directory>/codegraph/bin/codegraph). nullopt when there is none.
std::optional<std::string> Resolve(const std::string& configured);

// Whether the project root holds the directory .codegraph.
bool Initialized(const std::string& root);

// Runs "<launcher> init <root>" in root unless root is empty or already initialised, for at most
// 30 seconds (its whole process group is killed at the limit or when ctx ends). A failure gives
// "codegraph init: %w: %s" with the combined output trimmed.
base::Status EnsureInit(const base::Context& ctx, const std::string& launcher, const std::string& root);

// The archive of this platform: "codegraph-<os>-<cpu>.tar.gz".
std::string AssetName();

// Where and what InstallWithClient installs; tests point it at a loopback release folder.
struct InstallOptions {
  std::string ReleaseURL{};  // the folder holding the release's SHA256SUMS and archives
  std::string InstallDir = CacheDir();
  std::string Asset = AssetName();
};

// Most bytes a download may have; a larger one fails.
inline constexpr size_t kMaxChecksumsBytes = size_t{1} << 20;
inline constexpr size_t kMaxArchiveBytes = size_t{512} << 20;

using Progress = std::function<void(std::string_view line)>;

// Downloads, verifies and unpacks the release into the install directory unless its launcher is
// already there; returns the launcher's path. Without a release address it downloads nothing and
// fails with ErrNoReleaseURL. A null client means netclient::DefaultClient();
// progress may be empty. Two processes may install at once: the later one returns the
// earlier one's launcher, and a failed install never removes a working runtime.
base::Result<std::string> InstallWithClient(const base::Context& ctx,
                                            std::shared_ptr<netclient::HTTPClient> client,
                                            const Progress& progress, const InstallOptions& opts = {});

// The run-time name of the archive library, loaded by the first Unpack.
inline constexpr const char* kArchiveLibrary = "libarchive.so.13";

// Whether library loads as the archive library with every function Unpack uses; the error names
// the library, as Unpack's does when kArchiveLibrary cannot be loaded.
base::Status CheckArchiveLibrary(const std::string& library);

// Unpacks a gzip-compressed tar archive (or, for a name ending in ".zip", a zip archive) held in
// memory into the existing directory dest. Entries and link targets must stay inside dest, and
// nothing is ever created through a symbolic link on disk.
base::Status Unpack(std::string_view archive, const std::string& dest, bool zip);


// The ten tools of the runtime's server that are read-only.
std::set<std::string> ReadOnlyToolNames();

// The process's one background install. StartInstallTask runs fn on the slot's task and returns
// true; while an earlier task still runs it returns false and fn does not run (that install
// serves every session). The slot owns the task: JoinInstallTask waits for it, bounded by the
// installer's own time limits, and the program's exit path calls it.
bool StartInstallTask(std::function<void()> fn);
void JoinInstallTask();

}  // namespace penlark::codegraph
