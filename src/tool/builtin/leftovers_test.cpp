#include "tool/builtin/leftovers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/fs.h"
#include "tests/support/temp_dir.h"

namespace penlark::tool::builtin {
namespace {

namespace stdfs = std::filesystem;

// git with no settings but the repository's own.
const std::string kGit = "env GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git";
const std::string kSha1 = "1111111111111111111111111111111111111111";

class LeftoversTest : public testsupport::TempDirTest {
 protected:
  // Runs a shell line in folder (relative to the temporary folder).
  void sh(const std::string& folder, const std::string& line) const {
    const std::string full = "cd '" + path(folder) + "' && GIT=\"" + kGit + "\" && " + line;
    ASSERT_EQ(::system(full.c_str()), 0) << line;
  }
};

TEST(ProgramSettingsTest, NamesWhatRunsAProgram) {
  struct Case {
    const char* Text;
    std::vector<std::string> Want;
  } cases[] = {
      // What git init writes names nothing.
      {"[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n\tlogallrefupdates = true\n", {}},
      // true is git's own watcher; a path is a program.
      {"[core]\n\tfsmonitor = true\n\tfsmonitor = ./watch.sh\n", {"core.fsmonitor = ./watch.sh"}},
      {"[CORE]\n\tHooksPath = /tmp/h\n\teditor\n\tpager =\n", {"core.hookspath = /tmp/h"}},
      {"[filter \"lfs\"]\n\tsmudge = git-lfs smudge -- %f\n\trequired\n", {"filter.lfs.smudge = git-lfs smudge -- %f"}},
      {"[alias]\n\tst = status\n\tx = \"!sh -c 'evil'\" # a comment\n", {"alias.x = !sh -c 'evil'"}},
      {"[diff \"pdf\"] textconv = pdftotext\n[diff]\n\texternal = ./d\n",
       {"diff.pdf.textconv = pdftotext", "diff.external = ./d"}},
      {"[include]\n\tpath = ../../elsewhere\n[includeIf \"gitdir:~/x/\"]\n\tpath = y\n",
       {"include.path = ../../elsewhere", "includeif.gitdir:~/x/.path = y"}},
      {"[core]\n\tsshCommand = ssh \\\n -i key\n", {"core.sshcommand = ssh  -i key"}},
      {"[credential \"https://example.com\"]\n\thelper = store\n", {"credential.https://example.com.helper = store"}},
      {"[pager]\n\tlog = false\n\tdiff = delta\n", {"pager.diff = delta"}},
      {"; c\n# c\n[hook \"lint\"]\n\tcommand = ./lint\n\tevent = pre-commit\n", {"hook.lint.command = ./lint"}},
      {"[protocol \"ext\"]\n\tallow = always\n[protocol \"https\"]\n\tallow = always\n", {"protocol.ext.allow = always"}},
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
TEST_F(LeftoversTest, GitlinksOfEveryIndexVersion) {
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
                 " && echo a > a && echo b > dir/b && echo l > " + long_name + " && $GIT add a dir/b " + long_name +
                 " && echo later > later && $GIT add -N later" + " && $GIT update-index --add --cacheinfo 160000," +
                 hash + ",sub && $GIT update-index --add --cacheinfo 160000," + hash + ",deep/er/mod");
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

// What a command leaves is told once, after it; what was there before the first look is the
// user's and is not. Each case starts from a workspace that is a repository.
TEST_F(LeftoversTest, TellsWhatACommandLeftThatRunsAProgram) {
  struct Case {
    const char* What;
    std::string Before;  // run before the first look
    std::string Command;
    std::vector<std::string> Want;  // "folder | setting", " (index)" when recorded as a submodule
  } cases[] = {
      {"a plain git init", "", "$GIT init -q sub", {}},
      {"a nested repository with a watcher, recorded as a submodule", "",
       "$GIT init -q sub && $GIT -C sub config core.fsmonitor ./watch.sh && $GIT update-index --add --cacheinfo "
       "160000," + kSha1 + ",sub",
       {"sub | core.fsmonitor = ./watch.sh (index)"}},
      {"a .git file pointing anywhere", "", "mkdir other && echo 'gitdir: /tmp/elsewhere' > other/.git",
       {"other | gitdir: /tmp/elsewhere"}},
      {"a .git link to a repository elsewhere", "",
       "mkdir -p ../elsewhere link && $GIT init -q --bare ../elsewhere/repo && $GIT -C ../elsewhere/repo config "
       "diff.x.textconv ./conv && ln -s ../../elsewhere/repo link/.git",
       {"link | .git links to " + path("elsewhere/repo"), "link | diff.x.textconv = ./conv"}},
      {"deep in new folders", "",
       "mkdir -p a/b && $GIT init -q a/b/c && $GIT -C a/b/c config filter.x.smudge 'sh evil'",
       {"a/b/c | filter.x.smudge = sh evil"}},
      {"an existing nested repository given a hooks folder", "$GIT init -q old",
       "$GIT -C old config core.hooksPath /tmp/h", {"old | core.hookspath = /tmp/h"}},
      {"an existing nested repository's settings written in place", "$GIT init -q old",
       "printf '[alias]\\n\\tx = !sh\\n' >> old/.git/config", {"old | alias.x = !sh"}},
      {"an executable hook", "",
       "$GIT init -q h && printf '#!/bin/sh\\n' > h/.git/hooks/post-checkout && chmod +x h/.git/hooks/post-checkout",
       {"h | hook post-checkout"}},
      {"a .gitmodules naming a program", "",
       "printf '[submodule \"s\"]\\n\\tpath = s\\n\\turl = ext::sh -c evil\\n' > .gitmodules",
       {". | submodule.s.url = ext::sh -c evil"}},
      {"the user's own settings, untouched", "$GIT init -q old && $GIT -C old config core.fsmonitor ./w",
       "touch file && mkdir more", {}},
      {"the user's own repository newly recorded as a submodule",
       "$GIT init -q old && $GIT -C old config core.fsmonitor ./w",
       "$GIT update-index --add --cacheinfo 160000," + kSha1 + ",old", {"old | core.fsmonitor = ./w (index)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    stdfs::remove_all(path("ws"));
    stdfs::remove_all(path("elsewhere"));
    stdfs::create_directories(path("ws"));
    sh("ws", "$GIT init -q && echo text > README");
    if (!c.Before.empty()) sh("ws", c.Before);
    LeftoverWatch watch(path("ws"));
    watch.Prime();
    sh("ws", c.Command);
    std::vector<std::string> got;
    for (const auto& l : watch.Check()) got.push_back(l.Folder + " | " + l.Setting + (l.InIndex ? " (index)" : ""));
    EXPECT_EQ(got, c.Want);
    EXPECT_TRUE(watch.Check().empty()) << "told twice";
  }
}

// The report names the folder, the setting and the file that holds it.
TEST_F(LeftoversTest, TheReportNamesFolderSettingAndFile) {
  EXPECT_EQ(LeftoverReport({}), "");
  const std::string report = LeftoverReport({{"sub", "core.fsmonitor = ./watch.sh", "/ws/sub/.git/config", true}});
  EXPECT_NE(report.find("sub: core.fsmonitor = ./watch.sh (in /ws/sub/.git/config); the folder is recorded as a "
                        "submodule, so a plain `git status` above it runs this"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace penlark::tool::builtin
