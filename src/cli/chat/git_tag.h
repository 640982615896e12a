// The git tag at the end of the status line: repository, "@", branch and the working tree's
// changes, fitted into the columns left and coloured by the permission mode.
#pragma once

#include <string>
#include <string_view>

#include "cli/chat/chat.h"
#include "cli/render/theme.h"

namespace penlark::cli {

// The repository and branch texts shown at a width.
struct GitIdentity {
  std::string Repo, Branch;
};

// " (+A -R ?U)": the added and removed pair when either is positive, the untracked part when
// positive; empty when there are no parts.
std::string GitDirtyPlain(const GitStatus& s);
// The repository and branch shortened so that the tag fits width (unchanged when width <= 0).
GitIdentity GitCompactIdentity(const GitStatus& s, int width);
// The tag from the already coloured repository text and the branch text.
std::string GitRender(const GitStatus& s, std::string_view repo_colored, std::string_view branch);
// The tag fitted into width with the repository in the mode colour; empty when the repository or
// the branch is blank.
std::string GitRenderWithin(const GitStatus& s, int width, const CliColor& mode);
// The repository's colour: bypass before plan mode before the default.
CliColor GitModeColor(bool bypass, bool plan);
// The chat's tag at width; empty for a width of 0 or less.
std::string GitTag(const ChatTUI& chat, int width);

}  // namespace penlark::cli
