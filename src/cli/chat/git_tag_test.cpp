/*
 * Checks the git tag step by step: the plain change summary, each shortening step chosen by width,
 * the fitted plain tag with sanitized names and the final cut, the escapes picked by mode and
 * state, and the tag's place at the end of the chat's status line.
 */
#include "cli/chat/git_tag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/render/textfit.h"
#include "cli/render/theme.h"
#include "tests/support/scoped_env.h"

namespace penlark::cli {
namespace {

// Colour is turned off on both sides of each test, so expected strings are plain and a test that
// enables colour leaves none behind.
class GitTagTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUseColor(false); }
  void TearDown() override { SetUseColor(false); }
};

// Sets only the fields the tag reads. The counts default to zero and detached to false.
GitStatus status(std::string repo, std::string branch, int64_t added = 0, int64_t removed = 0,
                 int64_t untracked = 0, bool detached = false) {
  GitStatus s;
  s.Repo = std::move(repo);
  s.Branch = std::move(branch);
  s.Added = added;
  s.Removed = removed;
  s.Untracked = untracked;
  s.Detached = detached;
  return s;
}

TEST_F(GitTagTest, ChangeSummary) {
  struct Case {
    int64_t Added, Removed, Untracked;
    std::string Want;
  };
  // Added and removed show as a pair once either is positive, so a lone 3 added still prints "-0".
  const Case cases[] = {
      {0, 0, 0, ""},           {3, 0, 0, " (+3 -0)"},    {0, 2, 0, " (+0 -2)"},
      {0, 0, 4, " (?4)"},      {1, 2, 3, " (+1 -2 ?3)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GitDirtyPlain(status("r", "b", c.Added, c.Removed, c.Untracked)), c.Want)
        << c.Added << " " << c.Removed << " " << c.Untracked;
  }
}

// One row per step of the shortening: the width decides which step applies.
TEST_F(GitTagTest, CompactIdentityByWidth) {
  const std::string long_repo = "a-very-long-repository-name";       // 27 cells
  const std::string long_branch = "feature/some-really-long-branch";  // 31 cells
  struct Case {
    std::string Repo, Branch;
    int64_t Untracked;
    int Width;
    std::string WantRepo, WantBranch;
  };
  // In the traces, width 20 leaves the repository 15 cells beside "main". Width 30 gives it 9
  // cells and the branch 20. Width 12 starts it at 4 cells, then drops to 3 so the branch keeps 8.
  const Case cases[] = {
      // width 0: unchanged (trimmed)
      {" penlark ", " main ", 0, 0, "penlark", "main"},
      // two cells or fewer left: the repository cut at the end, no branch
      {"penlark", "main", 0, 3, "p…", ""},
      {"penlark", "main", 0, 2, "…", ""},
      {"penlark", "main", 5, 6, "…", ""},
      // both fit
      {"penlark", "main", 0, 12, "penlark", "main"},
      // the repository shortened in the middle, the branch kept
      {long_repo, "main", 0, 20, "a-very-…ry-name", "main"},
      // both shortened in the middle
      {long_repo, long_branch, 0, 30, "a-ve…name", "feature/s…ong-branch"},
      // ... with the repository narrowed further so the branch keeps 8 cells
      {long_repo, long_branch, 0, 12, "a-…", "fea…anch"},
  };
  for (const auto& c : cases) {
    GitStatus s = status(c.Repo, c.Branch, 0, 0, c.Untracked);
    GitIdentity id = GitCompactIdentity(s, c.Width);
    EXPECT_EQ(id.Repo, c.WantRepo) << c.Repo << " @ " << c.Width;
    EXPECT_EQ(id.Branch, c.WantBranch) << c.Branch << " @ " << c.Width;
    if (c.Width > 0 && !id.Branch.empty()) {
      // Whenever a branch is kept, repository, "@", branch and summary together fit the width.
      EXPECT_LE(VisibleWidth(id.Repo) + 1 + VisibleWidth(id.Branch) + VisibleWidth(GitDirtyPlain(s)), c.Width);
    }
  }
}

TEST_F(GitTagTest, RenderWithinPlain) {
  struct Case {
    GitStatus Status;
    int Width;
    std::string Want;
  };
  // At width 3, two cells are left for names, so the tag is "p…" and "@" with no branch.
  const Case cases[] = {
      {status("penlark", "main", 3), 80, "penlark@main (+3 -0)"},
      {status("penlark", "main", 0, 0, 2), 80, "penlark@main (?2)"},
      {status("penlark", "ab12cd3", 0, 0, 0, true), 80, "penlark@ab12cd3"},
      {status("penlark", "main"), 3, "p…@"},
      // a summary wider than the width: the whole tag is cut with "…"
      {status("penlark", "main", 100, 200, 3), 3, "…@…"},
      {status("  ", "main"), 80, ""},
      {status("penlark", " "), 80, ""},
      // names from the repository never carry escapes to the terminal
      {status("pen\x1b[2Jlark", "main"), 80, "pen^[[2Jlark@main"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GitRenderWithin(c.Status, c.Width, GitModeColor(false, false)), c.Want) << c.Want;
  }
}

TEST_F(GitTagTest, ColoursFollowTheModeAndTheState) {
  // With COLORTERM and TERM_PROGRAM unset, the colours come out as 256-colour escapes, so each
  // mode's index can be matched.
  testsupport::ScopedEnv env;
  env.Set("COLORTERM", std::nullopt);
  env.Set("TERM_PROGRAM", std::nullopt);
  SetUseColor(true);
  struct Case {
    bool Bypass, Plan;
    std::string Escape;
  };
  // Bypass wins over plan: both on gives the same escape as bypass alone.
  const Case modes[] = {
      {true, true, "\x1b[38;5;167m"}, {true, false, "\x1b[38;5;167m"}, {false, true, "\x1b[38;5;27m"},
      {false, false, "\x1b[38;5;214m"},
  };
  for (const auto& m : modes) {
    const std::string tag = GitRenderWithin(status("penlark", "main"), 80, GitModeColor(m.Bypass, m.Plan));
    // Only the repository carries the mode colour, reset before the "@".
    EXPECT_TRUE(tag.starts_with(m.Escape + "penlark\x1b[0m")) << m.Bypass << m.Plan;
  }
  const Palette& p = CurrentTheme();
  const std::string detached = GitRenderWithin(status("r", "abc", 1, 2, 3, true), 80, GitModeColor(false, false));
  // A detached head draws its branch in the warning colour, and each summary part gets its own
  // colour.
  EXPECT_NE(detached.find(FgSgr(p.Warn) + "abc"), std::string::npos);
  EXPECT_NE(detached.find(FgSgr(p.Success) + "+1"), std::string::npos);
  EXPECT_NE(detached.find(FgSgr(p.Err) + "-2"), std::string::npos);
  EXPECT_NE(detached.find(FgSgr(p.Warn) + "?3"), std::string::npos);
  const std::string on_branch = GitRenderWithin(status("r", "main"), 80, GitModeColor(false, false));
  EXPECT_NE(on_branch.find(FgSgr(p.Success) + "main"), std::string::npos);
  // Once truecolor is announced, the same bypass colour comes out as a 24-bit escape.
  env.Set("COLORTERM", "truecolor");
  EXPECT_TRUE(GitRenderWithin(status("r", "main"), 80, GitModeColor(true, false)).starts_with("\x1b[38;2;229;72;77mr"));
}

TEST_F(GitTagTest, StatusLineEndsWithTheTag) {
  ChatTUI chat(nullptr, "", nullptr, 80);
  chat.Update(tui::WindowSizeMsg{80, 24});
  // With no git data the repository is blank, so the line carries no tag.
  EXPECT_EQ(chat.LeftStatusLine().find('@'), std::string::npos);
  chat.Git = status("penlark", "main", 0, 0, 1);
  const std::string line = chat.LeftStatusLine();
  // The tag closes the line after the " · " separator.
  EXPECT_TRUE(line.ends_with(" · penlark@main (?1)")) << line;
  EXPECT_EQ(GitTag(chat, 0), "");
  // A narrow chat shortens the tag to the columns left after the rest of the line.
  ChatTUI narrow(nullptr, "", nullptr, 50);
  narrow.Update(tui::WindowSizeMsg{50, 24});
  narrow.Git = status("a-very-long-repository-name", "feature/some-really-long-branch");
  const std::string cut = narrow.LeftStatusLine();
  // The 50-column line still fits and keeps its "@", so the tag was shortened to the columns left
  // instead of vanishing.
  EXPECT_LE(VisibleWidth(cut), 50) << cut;
  EXPECT_NE(cut.find('@'), std::string::npos) << cut;
}

}  // namespace
}  // namespace penlark::cli
