// The git status behind the status line's tag: six read-only git runs, made one after the other by
// one shell under one deadline, and the parsing of their output. The runs happen unasked at chat start and
// after turns, in whatever folder the chat opens, so a repository's own configuration must not make them
// start programs: they run in the sandbox's strict profile (nothing writable, no network, only the repository
// to see), with optional locks off and with the file monitor, hooks, external diff and text conversion
// disabled; where the sandbox is off or cannot run, they run only in a project the user trusts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/chat/chat.h"
#include "config/config.h"
#include "gitrepo/gitrepo.h"
#include "tui/cmd.h"

namespace penlark::cli {

// The deadline that covers one whole refresh.
inline constexpr std::chrono::milliseconds kGitStatusDeadline{700};

// How penlark's own git reads may run: in the strict sandbox when the settings enforce it and it
// can run here, else unconfined and only in a trusted project.
struct GitReadAccess {
  bool Sandbox = true;   // the [sandbox] settings enforce the bash sandbox
  bool Trusted = false;  // the user trusts the project
};

// The access of the project in the working directory, from its configuration as the session
// loaded it: the trust-filtered tree and the trust decision that load made.
GitReadAccess ProjectGitReadAccess(const config::Trusted& loaded);

// The repository's folders, found as the sandbox finds them for a line that runs git.
using gitrepo::FindRepository;
using gitrepo::GitPlaces;

// The repository, branch and change counts of dir (empty: the working directory). Fails when dir is
// not in a repository, when git may not run there (no sandbox and an untrusted project) or cannot
// run; the counts stay 0 when their runs fail.
base::Result<GitStatus> LoadGitStatus(const base::Context& ctx, const std::string& dir,
                                      const GitReadAccess& access);

// Added and removed line counts of "diff --numstat" output; binary files ("-") add nothing.
std::pair<int64_t, int64_t> ParseGitNumstat(std::string_view out);
// The untracked files ("?? " lines) of "status --porcelain=v1" output.
int64_t CountUntracked(std::string_view out);

// The background command that loads the working directory's status under kGitStatusDeadline and
// delivers one GitStatusMsg (an empty status on any failure, which hides the tag).
tui::Cmd FetchGitStatus(const GitReadAccess& access);

}  // namespace penlark::cli
