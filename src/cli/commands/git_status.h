// The git status behind the status line's tag: six read-only git runs under one deadline, and the
// parsing of their output. Git runs with optional locks off and with the repository's fsmonitor,
// external diff and text conversion programs disabled, since the refresh runs unasked after turns.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/chat/chat.h"
#include "tui/cmd.h"

namespace penlark::cli {

// The deadline that covers one whole refresh.
inline constexpr std::chrono::milliseconds kGitStatusDeadline{700};

// Runs git with args in dir (empty: the working directory) in its own process group, standard
// input from /dev/null and GIT_OPTIONAL_LOCKS=0 added to the environment; standard output on a
// zero exit. The group is killed when ctx ends.
base::Result<std::string> RunGit(const base::Context& ctx, const std::string& dir,
                                 const std::vector<std::string>& args);

// The repository, branch and change counts of dir (empty: the working directory). Fails only when
// dir is not in a repository (or git cannot run); the counts stay 0 when their runs fail.
base::Result<GitStatus> LoadGitStatus(const base::Context& ctx, const std::string& dir);

// Added and removed line counts of "diff --numstat" output; binary files ("-") add nothing.
std::pair<int64_t, int64_t> ParseGitNumstat(std::string_view out);
// The untracked files ("?? " lines) of "status --porcelain=v1" output.
int64_t CountUntracked(std::string_view out);

// The background command that loads the working directory's status under kGitStatusDeadline and
// delivers one GitStatusMsg (an empty status on any failure, which hides the tag).
tui::Cmd FetchGitStatus();

}  // namespace penlark::cli
