/*
 * Builds the status line's git tag. GitTag picks the repository colour from the chat's permission
 * mode and hands it to GitRenderWithin. That function makes the names terminal-safe, shortens them
 * to the width with GitCompactIdentity, colours them with GitRender and, last of all, cuts the
 * whole tag. dirtyParts supplies the same texts to the plain summary used for measuring and to the
 * coloured one that is drawn.
 */
#include "cli/chat/git_tag.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/term.h"
#include "cli/render/textfit.h"
#include "tui/text.h"

namespace penlark::cli {

namespace {

struct DirtyPart {
  std::string Text;
  const CliColor* Color;
};

// Added and removed go in as a pair once either is positive, so "+3" comes with "-0". Untracked
// follows only when positive. The colours point into the current theme's palette.
std::vector<DirtyPart> dirtyParts(const GitStatus& s) {
  const Palette& p = CurrentTheme();
  std::vector<DirtyPart> parts;
  if (s.Added > 0 || s.Removed > 0) {
    parts.push_back({base::Sprintf("+%d", s.Added), &p.Success});
    parts.push_back({base::Sprintf("-%d", s.Removed), &p.Err});
  }
  if (s.Untracked > 0) parts.push_back({base::Sprintf("?%d", s.Untracked), &p.Warn});
  return parts;
}

}  // namespace

std::string GitDirtyPlain(const GitStatus& s) {
  const std::vector<DirtyPart> parts = dirtyParts(s);
  if (parts.empty()) return "";
  std::string out = " (";
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? " " : "") + parts[i].Text;
  return out + ")";
}

GitIdentity GitCompactIdentity(const GitStatus& s, int width) {
  const std::string r(base::strings::TrimSpace(s.Repo));
  const std::string b(base::strings::TrimSpace(s.Branch));
  if (width <= 0) return {r, b};
  const int rw = VisibleWidth(r);
  const int bw = VisibleWidth(b);
  const int reserved = VisibleWidth(GitDirtyPlain(s)) + 1;  // the summary and "@"
  const int avail = width - reserved;
  // With two cells or fewer left, only the repository is shown, cut at its end to at least one
  // cell. Width 3 with no changes leaves avail 2, giving "p…".
  if (avail <= 2) return {CompactEnd(r, std::max(avail, 1)), ""};
  if (rw + bw <= avail) return {r, b};
  // The branch stays whole if the repository can keep its full width or eight cells beside it. A
  // 27-cell name next to "main" at width 20 gets 15 cells.
  if (std::min(rw, 8) <= width - reserved - bw) return {CompactMiddle(r, width - reserved - bw), b};
  // Otherwise both shrink. The repository takes a third of avail, clamped to 4..10, and gives up
  // cells so the branch keeps 8. At width 12, t starts at 4 and drops to 3.
  int t = std::min(rw, std::max(4, std::min(10, avail / 3)));
  if (width - (reserved + t) < 8) t = std::max(avail - 8, 1);
  return {CompactMiddle(r, t), CompactMiddle(b, std::max(width - (reserved + t), 1))};
}

std::string GitRender(const GitStatus& s, std::string_view repo_colored, std::string_view branch) {
  const Palette& p = CurrentTheme();
  std::string out(repo_colored);
  out += ThemeFg(p.Faint, "@");
  out += ThemeFg(s.Detached ? p.Warn : p.Success, branch);
  const std::vector<DirtyPart> parts = dirtyParts(s);
  if (parts.empty()) return out;
  out += ThemeFg(p.Faint, " (");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " ";
    out += ThemeFg(*parts[i].Color, parts[i].Text);
  }
  return out + ThemeFg(p.Faint, ")");
}

std::string GitRenderWithin(const GitStatus& s, int width, const CliColor& mode) {
  if (base::strings::TrimSpace(s.Repo).empty() || base::strings::TrimSpace(s.Branch).empty()) return "";
  // Names come from the repository: made safe before they reach the terminal.
  GitStatus safe = s;
  safe.Repo = base::SanitizeTerminal(s.Repo);
  safe.Branch = base::SanitizeTerminal(s.Branch);
  const GitIdentity id = GitCompactIdentity(safe, width);
  std::string tag = GitRender(safe, ThemeFg(mode, id.Repo), id.Branch);
  // The tag can still be too wide when the summary alone overflows. "…@ (+100 -200 ?3)" at width 3
  // becomes "…@…".
  if (width > 0 && VisibleWidth(tag) > width) tag = tui::Truncate(tag, width, "…");
  return tag;
}

CliColor GitModeColor(bool bypass, bool plan) {
  if (bypass) return {"#e5484d", 167};
  if (plan) return {"#2563eb", 27};
  return {"#f59e0b", 214};
}

std::string GitTag(const ChatTUI& chat, int width) {
  if (width <= 0) return "";
  // A chat without a Controller counts as not bypassing.
  return GitRenderWithin(chat.Git, width, GitModeColor(chat.Ctrl && chat.Ctrl->Bypass(), chat.PlanMode));
}

}  // namespace penlark::cli
