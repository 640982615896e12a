#include "gitrepo/gitrepo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "base/context.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "tests/support/temp_dir.h"

namespace penlark::gitrepo {
namespace {

namespace stdfs = std::filesystem;

// git with no settings but the repository's own.
const std::string kGit = "env GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git";

class GitRepoTest : public testsupport::TempDirTest {
 protected:
  // Runs a shell line in folder (relative to the temporary folder).
  void sh(const std::string& folder, const std::string& line) const {
    const std::string full = "cd '" + path(folder) + "' && GIT=\"" + kGit + "\" && " + line;
    ASSERT_EQ(::system(full.c_str()), 0) << line;
  }
};

// Runs argv with env; the exit code (-1 when it could not run) and the output, both streams.
std::pair<int, std::string> gitOut(const std::vector<std::string>& argv, std::vector<std::string> env) {
  base::ProcessOptions opts;
  opts.Argv = argv;
  opts.Env = std::move(env);
  opts.NewSession = true;
  opts.StdinNull = true;
  opts.MergeStderr = true;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  auto res = base::RunProcess(ctx, opts);
  if (!res) return {-1, res.error().Message()};
  return {res->ExitCode, res->StdoutText};
}

TEST(ProgramSettingsTest, NamesWhatRunsAProgram) {
  struct Case {
    const char* Text;
    std::vector<std::string> Want;
  } cases[] = {
      // What git init writes names nothing.
      {"[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n\tlogallrefupdates = true\n",
       {}},
      // true is git's own watcher; a path is a program.
      {"[core]\n\tfsmonitor = true\n\tfsmonitor = ./watch.sh\n", {"core.fsmonitor = ./watch.sh"}},
      {"[CORE]\n\tHooksPath = /tmp/h\n\teditor\n\tpager =\n", {"core.hookspath = /tmp/h"}},
      {"[filter \"lfs\"]\n\tsmudge = git-lfs smudge -- %f\n\trequired\n",
       {"filter.lfs.smudge = git-lfs smudge -- %f"}},
      {"[alias]\n\tst = status\n\tx = \"!sh -c 'evil'\" # a comment\n", {"alias.x = !sh -c 'evil'"}},
      {"[diff \"pdf\"] textconv = pdftotext\n[diff]\n\texternal = ./d\n",
       {"diff.pdf.textconv = pdftotext", "diff.external = ./d"}},
      {"[include]\n\tpath = ../../elsewhere\n[includeIf \"gitdir:~/x/\"]\n\tpath = y\n",
       {"include.path = ../../elsewhere", "includeif.gitdir:~/x/.path = y"}},
      {"[core]\n\tsshCommand = ssh \\\n -i key\n", {"core.sshcommand = ssh  -i key"}},
      {"[credential \"https://example.com\"]\n\thelper = store\n",
       {"credential.https://example.com.helper = store"}},
      {"[pager]\n\tlog = false\n\tdiff = delta\n", {"pager.diff = delta"}},
      {"; c\n# c\n[hook \"lint\"]\n\tcommand = ./lint\n\tevent = pre-commit\n",
       {"hook.lint.command = ./lint"}},
      {"[protocol \"ext\"]\n\tallow = always\n[protocol \"https\"]\n\tallow = always\n",
       {"protocol.ext.allow = always"}},
      {"[submodule \"s\"]\n\tpath = s\n\turl = ext::sh -c evil\n\tupdate = !rm -rf x\n",
       {"submodule.s.url = ext::sh -c evil", "submodule.s.update = !rm -rf x"}},
      {"[merge.ours]\n\tdriver = true\n", {"merge.ours.driver = true"}},
      {"[core]\n\teditor = \"a\nb\"\n", {"core.editor = a"}},  // a line feed ends even a quoted value
      {"not a config at all \x01\x02", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgramSettings(c.Text), c.Want) << c.Text;
  }
}

// The submodules of an index written by git itself, in each index version and with SHA-256 names;
// an entry with extended flags (added with intent to add) and a long path on the way.
// The files a configuration includes, found as git finds them, whatever an includeIf's condition.
TEST(IncludedFilesTest, RelativeHomeAndAbsolutePaths) {
  const std::string text =
      "[include]\n\tpath = shared.inc\n\tpath = ../up/x\n[includeIf \"gitdir:~/work/\"]\n\tpath = ~/w.inc\n"
      "[include]\n\tpath = /etc/abs.inc\n\tpath =\n[core]\n\tpath = not-an-include\n";
  EXPECT_EQ(IncludedFiles(text, "/r/.git/config", "/home/u"),
            (std::vector<std::string>{"/r/.git/shared.inc", "/r/up/x", "/home/u/w.inc", "/etc/abs.inc"}));
  EXPECT_EQ(IncludedFiles(text, "/r/.git/config", ""),
            (std::vector<std::string>{"/r/.git/shared.inc", "/r/up/x", "/etc/abs.inc"}));
}

// A folder git takes for a repository by itself: a bare one, not a work tree or a folder with a
// stray HEAD file.
TEST_F(GitRepoTest, AFolderLaidOutAsAGitFolder) {
  sh("",
     "$GIT init -q --bare bare && $GIT init -q tree && mkdir stray && touch stray/HEAD && mkdir stray/refs");
  EXPECT_TRUE(IsGitFolder(path("bare")));
  EXPECT_TRUE(IsGitFolder(path("tree/.git")));
  EXPECT_FALSE(IsGitFolder(path("tree")));
  EXPECT_FALSE(IsGitFolder(path("stray")));
}

TEST_F(GitRepoTest, GitlinksOfEveryIndexVersion) {
  struct Case {
    const char* Format;
    size_t HashSize;
  } cases[] = {{"sha1", 20}, {"sha256", 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Format);
    const std::string repo = std::string("repo-") + c.Format;
    stdfs::create_directories(path(repo + "/dir"));
    const std::string hash(c.HashSize * 2, '1');
    const std::string long_name = std::string(150, 'n') + "/" + std::string(150, 'm');
    sh(repo, "$GIT init -q --object-format=" + std::string(c.Format) + " && mkdir " + std::string(150, 'n') +
                 " && echo a > a && echo b > dir/b && echo l > " + long_name + " && $GIT add a dir/b " +
                 long_name + " && echo later > later && $GIT add -N later" +
                 " && $GIT update-index --add --cacheinfo 160000," + hash +
                 ",sub && $GIT update-index --add --cacheinfo 160000," + hash + ",deep/er/mod");
    EXPECT_EQ(ObjectNameSize(base::fs::ReadFile(path(repo + "/.git/config")).value_or("")), c.HashSize);
    for (int version : {2, 3, 4}) {
      sh(repo, "$GIT update-index --index-version " + std::to_string(version));
      auto index = base::fs::ReadFile(path(repo + "/.git/index"));
      ASSERT_TRUE(index);
      auto links = GitlinksIn(*index, c.HashSize);
      ASSERT_TRUE(links) << version;
      EXPECT_EQ(*links, (std::set<std::string>{"deep/er/mod", "sub"})) << version;
    }
  }
  EXPECT_FALSE(GitlinksIn("DIRC\0\0\0\x02\0\0\0\x05short", 20));
  EXPECT_FALSE(GitlinksIn("not an index", 20));
}

TEST(GitReadEnvTest, EntriesFollowThoseGiven) {
  struct Case {
    std::vector<std::string> Env;
    int From;  // the index of the first entry added
  };
  const Case cases[] = {
      {{"PATH=/bin", "GIT_OPTIONAL_LOCKS=1"}, 0},
      {{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=user.name", "GIT_CONFIG_VALUE_0=me"}, 1},
      {{"GIT_CONFIG_COUNT= 2 "}, 2},
      {{"GIT_CONFIG_COUNT=junk"}, 0},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> env = GitReadEnv(c.Env);
    auto has = [&](const std::string& e) { return std::count(env.begin(), env.end(), e); };
    const std::string n0 = std::to_string(c.From), n1 = std::to_string(c.From + 1);
    EXPECT_EQ(has("GIT_CONFIG_KEY_" + n0 + "=core.fsmonitor"), 1) << n0;
    EXPECT_EQ(has("GIT_CONFIG_VALUE_" + n0 + "=false"), 1) << n0;
    EXPECT_EQ(has("GIT_CONFIG_KEY_" + n1 + "=core.hooksPath"), 1) << n0;
    EXPECT_EQ(has("GIT_CONFIG_VALUE_" + n1 + "=/dev/null"), 1) << n0;
    EXPECT_EQ(has("GIT_CONFIG_COUNT=" + std::to_string(c.From + 2)), 1) << n0;
    EXPECT_EQ(has("GIT_OPTIONAL_LOCKS=0"), 1) << n0;
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.starts_with("GIT_OPTIONAL_LOCKS="); }),
              1);
    for (const auto& e : c.Env) {
      if (e.starts_with("GIT_CONFIG_KEY_0=") || e.starts_with("PATH=")) {
        EXPECT_EQ(has(e), 1) << e;
      }
    }
  }
  // git reads them so.
  if (auto git = base::LookPath("git")) {
    auto [code, out] = gitOut({*git, "config", "--get", "core.hooksPath"}, GitReadEnv(base::env::Environ()));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "/dev/null\n");
  }
}

// A repository and a linked worktree as git itself makes them: the repository's own files lie in
// its common folder, each worktree's in its own git folder, and the ".git" file and "commondir"
// lead from one to the other.
TEST_F(GitRepoTest, TheFilesOfAWorktreeAndOfItsRepository) {
  if (!base::LookPath("git")) GTEST_SKIP() << "git is not installed";
  stdfs::create_directories(path("repo"));
  sh("repo",
     "$GIT init -q && $GIT -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m one && $GIT worktree add -q ../wt");
  stdfs::create_directories(path("wt/sub"));
  auto places = FindRepository(path("wt/sub"));
  ASSERT_TRUE(places);
  const std::string common = path("repo/.git");
  EXPECT_EQ(places->Top, path("wt"));
  EXPECT_EQ(places->GitDir, common + "/worktrees/wt");
  EXPECT_EQ(places->CommonDir, common);
  EXPECT_EQ(CommonDirOf(places->GitDir), common);
  EXPECT_EQ(CommonDirOf(common), common);
  EXPECT_EQ(base::fs::ReadFile(places->GitDir + "/commondir").value_or(""), std::string(kWorktreeCommonDir));

  std::vector<std::string> worktrees;
  GitFoldersBelow(common + "/worktrees", 1, worktrees);
  EXPECT_EQ(worktrees, std::vector<std::string>{places->GitDir});

  std::vector<std::string> files;
  for (const auto& f : GitFilesOf(places->GitDir, common)) files.push_back(f.Path);
  EXPECT_EQ(files,
            (std::vector<std::string>{common + "/config", common + "/hooks", places->GitDir + "/commondir",
                                      places->GitDir + "/config.worktree", common + "/info/attributes"}));
  // What git itself reads as the worktree's settings are those files.
  sh("wt", "$GIT config extensions.worktreeConfig true && $GIT config --worktree core.editor ed");
  EXPECT_EQ(ProgramSettings(base::fs::ReadFile(places->GitDir + "/config.worktree").value_or("")),
            std::vector<std::string>{"core.editor = ed"});
}

}  // namespace
}  // namespace penlark::gitrepo
