#include "searchcore/ignore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace penlark::searchcore {
namespace {

namespace stdfs = std::filesystem;

TEST(WildMatchTest, Table) {
  struct Case {
    const char* Pattern;
    const char* Text;
    bool Want;
  };
  const Case cases[] = {
      {"foo", "foo", true},
      {"foo", "fo", false},
      {"f*", "foo", true},
      {"*", "a/b", false},
      {"a/*", "a/b", true},
      {"a/*", "a/b/c", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"a**b", "axb", true},
      {"a**b", "a/b", false},  // "**" not between slashes is a plain star
      {"[ab]c", "bc", true},
      {"[!ab]c", "bc", false},
      {"[^ab]c", "cc", true},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[]a]", "]", true},
      {"[!]a]", "b", true},
      {"[a-]", "-", true},
      {"[[:digit:]]x", "7x", true},
      {"[[:digit:]]x", "ax", false},
      {"[[:bogus:]]", "a", false},
      {"[ab", "a", false},  // an unclosed class matches nothing
      {"[/]", "/", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\", "a", false},  // a trailing backslash matches nothing
      {"\\[a]", "[a]", true},
      {"*.log", "x.log", true},
      {"*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WildMatch(c.Pattern, c.Text), c.Want) << c.Pattern << " vs " << c.Text;
}

TEST(IgnoreMatcherTest, LastMatchDecidesAndDirectoryPatterns) {
  IgnoreMatcher m({"*.log", "!keep.log", "out/", "/top", "docs/*.md"});
  EXPECT_TRUE(m.Match("a/b/x.log"));
  EXPECT_FALSE(m.Match("a/keep.log"));
  EXPECT_TRUE(m.Match("a/out/"));
  EXPECT_FALSE(m.Match("a/out"));  // a file named out
  EXPECT_TRUE(m.Match("top"));
  EXPECT_FALSE(m.Match("a/top"));
  EXPECT_TRUE(m.Match("docs/x.md"));
  EXPECT_FALSE(m.Match("a/docs/x.md"));
  EXPECT_FALSE(IgnoreMatcher({}).Match("x"));
}

TEST(IgnoreMatcherTest, AnchoredLiteralStartAndEscapes) {
  // A "**" right after the literal start of an anchored pattern behaves as at a segment start.
  EXPECT_TRUE(IgnoreMatcher({"bar**/*"}).Match("bar"));
  EXPECT_TRUE(IgnoreMatcher({"bar**/*"}).Match("barx/y"));
  EXPECT_FALSE(IgnoreMatcher({"bar**/*"}).Match("ba"));
}

TEST(ReanchorTest, Table) {
  struct Case {
    const char* Line;
    const char* Base;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {"*.log", "", {"*.log"}},
      {"*.log", ".", {"*.log"}},
      {"*.log", "sub", {"/sub/**/*.log"}},
      {"/build", "sub", {"/sub/build"}},
      {"out/", "sub", {"/sub/**/out/"}},
      {"a/b", "sub/x", {"/sub/x/a/b"}},
      {"!keep.log", "sub", {"!/sub/**/keep.log"}},
      {"!/keep", "sub", {"!/sub/keep"}},
      // A backslash is an escape, kept for the matcher: "\!" is a literal "!", not a negation.
      {"\\#name", "", {"\\#name"}},
      {"\\!x", "", {"\\!x"}},
      {"!\\!x", "sub", {"!/sub/**/\\!x"}},
      {"\\*.gz", "sub", {"/sub/**/\\*.gz"}},
      // A folder whose name holds wildcard characters stands for itself.
      {"*.log", "[draft]/notes*", {"/\\[draft]/notes\\*/**/*.log"}},
      {"x", "a?\\b", {"/a\\?\\\\b/**/x"}},
      {"# comment", "sub", {}},
      {" # not a comment", "", {" # not a comment"}},  // git: only a "#" in the first column starts a comment
      // Trailing spaces go unless escaped; one carriage return goes; a tab stays.
      {"x  \r", "", {"x"}},
      {"x\\ ", "", {"x\\ "}},
      {"x\\  ", "", {"x\\ "}},
      {"x\t", "", {"x\t"}},
      {"x\\", "", {}},  // a backslash that escapes nothing: the pattern names nothing
      // Lines that name nothing match nothing, also below a nested ignore file.
      {"   ", "", {}},
      {"\\", "sub", {}},
      {"!\r", "sub", {}},
      {"! ", "sub", {}},
      {"/", "sub", {}},
      {"!/", "sub", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReanchorLines({c.Line}, c.Base), c.Want) << c.Line << " in " << c.Base;
}

class IgnoreFilesTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    stdfs::create_directories(path("home"));
    env_.Set("HOME", path("home"));
    env_.Set("XDG_CONFIG_HOME", std::nullopt);
    env_.Set("GIT_CONFIG_GLOBAL", std::nullopt);
  }
  void TearDown() override {
    env_.Restore();
    TempDirTest::TearDown();
  }
  void put(const std::string& rel, const std::string& text) {
    stdfs::create_directories(stdfs::path(path(rel)).parent_path());
    write(rel, text);
  }
  testsupport::ScopedEnv env_;
};

// Walks root as a search does and returns the entries it would visit, relative to root.
std::set<std::string> visited(const std::string& root) {
  std::set<std::string> out;
  WalkIgnorer ign(root);
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir, const std::string& rel) {
    std::vector<stdfs::directory_entry> entries{stdfs::directory_iterator(dir), stdfs::directory_iterator()};
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      std::string name = e.path().filename();
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      bool is_dir = e.is_directory() && !e.is_symlink();
      if (ign.Skip(e.path(), name, is_dir)) continue;
      out.insert(child_rel);
      if (is_dir) {
        ign.Enter(e.path());
        walk(e.path(), child_rel);
      }
    }
  };
  walk(root, "");
  return out;
}

TEST_F(IgnoreFilesTest, LayersFromRepositoryRootDownToTheWalkRoot) {
  put("repo/.git/info/exclude", "*.tmp\n");
  put("repo/.gitignore", "*.log\n");
  put("repo/sub/.gitignore", "/build\n");
  put("repo/sub/inner/.gitignore", "!keep.log\nout/\n");
  for (const char* f : {"a.log", "a.txt", "x.tmp", "build/f", "sub/build/f", "sub/inner/build/f", "sub/inner/keep.log",
                        "sub/inner/drop.log", "sub/inner/out/f", "sub/inner/out2", "sub/inner/x/out", ".hidden/f",
                        "node_modules/m.js", "sub/inner/x/vendor/v"}) {
    put(std::string("repo/") + f, "x");
  }
  put("repo/sub/inner/out2", "file");
  auto seen = visited(path("repo/sub"));
  std::set<std::string> want = {"inner",   "inner/build", "inner/build/f", "inner/keep.log", "inner/out2",
                                "inner/x", "inner/x/out"};
  EXPECT_EQ(seen, want);

  // A walk started in an ignored or a hidden directory skips nothing at all.
  put("repo/logs.log/.h", "x");
  put("repo/logs.log/a.log", "x");
  EXPECT_EQ(visited(path("repo/logs.log")), (std::set<std::string>{".h", "a.log"}));
  EXPECT_TRUE(WalkIgnorer(path("repo/.hidden")).Disabled());
  EXPECT_FALSE(WalkIgnorer(path("repo/sub")).Disabled());
}

// Each form where a reading of the ignore files other than git's would search or skip the wrong
// files: folders named with wildcard characters, a byte-order mark, escapes, a directory taken
// back by a directory-only negation, an escaped trailing space, lines that name nothing.
TEST_F(IgnoreFilesTest, EscapesMarksAndFolderNamesReadAsGitReadsThem) {
  put("repo/.git/HEAD", "x");
  put("repo/.gitignore", "\xEF\xBB\xBF*.tmp\n\\*.gz\n\\!keep\n\\#x\nbuild\n!build/\nname\\ \n");
  put("repo/[draft]/.gitignore", "*.log\n");
  put("repo/notes*/.gitignore", "*.log\n");
  put("repo/sub/.gitignore", "\\\n!\r\n! \n/\n");
  for (const char* f : {"a.tmp", "x.gz", "*.gz", "keep", "!keep", "#x", "build/a.txt", "name", "name ",
                        "[draft]/a.log", "[draft]/a.txt", "d/a.log", "notes*/a.log", "notesX/a.log", "sub/d/f"}) {
    put(std::string("repo/") + f, "x");
  }
  const std::set<std::string> want = {"[draft]",     "[draft]/a.txt", "build", "build/a.txt", "d",       "d/a.log",
                                      "keep",        "name",          "notes*", "notesX",      "notesX/a.log",
                                      "sub",         "sub/d",         "sub/d/f", "x.gz"};
  EXPECT_EQ(visited(path("repo")), want);
}

TEST_F(IgnoreFilesTest, ExcludesFileComesFromTheCoreSectionOnly) {
  struct Case {
    const char* Text;
    const char* Want;
  };
  const Case cases[] = {
      {"[core]\n\texcludesFile = ~/a\n", "~/a"},
      {"[Core]\nEXCLUDESFILE=\"~/my ignore\"\n", "~/my ignore"},
      {"[core \"x\"]\n\texcludesFile = ~/sub\n", ""},  // a subsection of core
      {"[Core \"x\"]\n\texcludesFile = ~/sub\n[core]\nexcludesfile = ~/b\n", "~/b"},
      {"[core.x]\nexcludesfile = ~/old-style\n", ""},
      {"[user]\nexcludesfile = ~/nope\n", ""},
      {"[core] excludesfile = ~/same-line\n", "~/same-line"},
      {"\xEF\xBB\xBF[core]\nexcludesfile = ~/bom\n", "~/bom"},
  };
  const bool have_git = std::system("git --version >/dev/null 2>&1") == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    write("cfg", c.Text);
    EXPECT_EQ(ScanGitConfigExcludes(path("cfg")), c.Want);
    if (have_git) {
      std::string cmd = "git config --file " + path("cfg") + " core.excludesFile > " + path("git-out");
      std::string got;
      if (std::system(cmd.c_str()) == 0) std::getline(std::ifstream(path("git-out")), got);
      EXPECT_EQ(got, c.Want) << "git disagrees with the table";
    }
  }
}

TEST_F(IgnoreFilesTest, OutsideARepositoryOnlyHiddenAndSkippedDirectories) {
  put("plain/.gitignore", "*.txt\n");
  put("plain/a.txt", "x");
  put("plain/.h", "x");
  put("plain/vendor/v.txt", "x");
  put("plain/d/e.txt", "x");
  // The temporary directory itself may lie in a repository; only run when it does not.
  if (!FindRepoRoot(path("plain")).empty()) GTEST_SKIP() << "temporary folder inside a repository";
  EXPECT_EQ(visited(path("plain")), (std::set<std::string>{"a.txt", "d", "d/e.txt"}));
}

TEST_F(IgnoreFilesTest, GlobalExcludesFileSources) {
  // No configuration: the ignore file of the configuration home, when present.
  EXPECT_EQ(GlobalExcludesFile(), "");
  put("home/.config/git/ignore", "x\n");
  EXPECT_EQ(GlobalExcludesFile(), path("home/.config/git/ignore"));

  put("global.cfg", "; c\n[user]\n excludesfile = nope\n[Core]\n\tExcludesFile = \"~/my ignore\"\n");
  base::env::Setenv("GIT_CONFIG_GLOBAL", path("global.cfg"));
  EXPECT_EQ(ScanGitConfigExcludes(path("global.cfg")), "~/my ignore");
  // The named file does not exist yet: the configuration home's file.
  EXPECT_EQ(GlobalExcludesFile(), path("home/.config/git/ignore"));
  put("home/my ignore", "*.secret\n");
  EXPECT_EQ(GlobalExcludesFile(), path("home/my ignore"));

  put("repo/.git/HEAD", "x");
  put("repo/a.secret", "x");
  put("repo/b", "x");
  EXPECT_EQ(visited(path("repo")), (std::set<std::string>{"b"}));

  // Without GIT_CONFIG_GLOBAL the XDG config comes before ~/.gitconfig.
  base::env::Unsetenv("GIT_CONFIG_GLOBAL");
  put("xdg/git/config", "[core]\nexcludesFile=" + path("xdg-excl") + "\n");
  put("xdg-excl", "");
  put("home/.gitconfig", "[core]\nexcludesFile=~/my ignore\n");
  EXPECT_EQ(GlobalExcludesFile(), path("home/my ignore"));
  base::env::Setenv("XDG_CONFIG_HOME", path("xdg"));
  EXPECT_EQ(GlobalExcludesFile(), path("xdg-excl"));
}

TEST_F(IgnoreFilesTest, AFifoNamedAsIgnoreFileDoesNotBlock) {
  put("repo/.git/HEAD", "x");
  put("repo/a", "x");
  ASSERT_EQ(::mkfifo(path("repo/.gitignore").c_str(), 0600), 0);
  EXPECT_TRUE(ReadIgnoreLines(path("repo/.gitignore")).empty());
  EXPECT_EQ(visited(path("repo")), (std::set<std::string>{"a"}));
}

// Generated patterns in nested ignore files, decided by a walk here and by git itself. The
// patterns mix wildcards with escapes, "!" and "#" as names, trailing blanks (escaped or not),
// carriage returns, byte-order marks and lines that name nothing; some ignore files sit in folders
// whose names hold wildcard characters.
class GitAgreementTest : public IgnoreFilesTest {};

std::string randomPattern(std::mt19937& rng) {
  static const std::vector<std::string> kTokens = {
      "a",  "b",  "ab",  "foo", "bar", ".log", "x",    "*",   "?",     "[ab]", "[!a]", "[^b]", "[a-c]", "\\a",
      "**", "o",  "\\*", "\\!", "\\#", "!",    "#",    "\\\\", "\\[ab]", "n*",   "\\?"};
  static const std::vector<std::string> kEndings = {" ", "  ", "\\ ", "\\  ", "\r", " \r", "\t", "\\", "\\\\ "};
  static const std::vector<std::string> kNothing = {"\\", "!\r", "! ", "!", "/", "!/", "   ", "\r", "//"};
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  if (pick(12) == 0) return kNothing[static_cast<size_t>(pick(static_cast<int>(kNothing.size())))];
  std::string p;
  if (pick(5) == 0) p += "!";
  if (pick(5) == 0) p += "/";
  int segments = 1 + pick(3);
  for (int s = 0; s < segments; ++s) {
    if (s > 0) p += "/";
    if (pick(6) == 0) {
      p += "**";
      continue;
    }
    int tokens = 1 + pick(2);
    for (int t = 0; t < tokens; ++t) p += kTokens[static_cast<size_t>(pick(static_cast<int>(kTokens.size())))];
  }
  if (pick(5) == 0) p += "/";
  if (pick(5) == 0) p += kEndings[static_cast<size_t>(pick(static_cast<int>(kEndings.size())))];
  return p;
}

TEST_F(GitAgreementTest, GeneratedPatternsDecideAsGitDoes) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  const std::string repo = path("repo");
  stdfs::create_directories(repo);
  const std::string env = "env -i PATH=/usr/bin:/bin HOME=" + path("home") + " XDG_CONFIG_HOME=" + path("home") +
                          " GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null ";
  ASSERT_EQ(std::system((env + "git init -q " + repo).c_str()), 0);
  const std::vector<std::string> files = {
      "a/b/x.log", "a/b/foo", "a/b/ab/bar", "a/x", "a/foo/x.log", "a/ab", "ab/a/b", "ab/x.log", "foo/bar/a", "foo/a.log",
      "foo/o", "b/a/foo/bar", "bar", "x.log", "c/ba/ab", "a/b/c/x", "a/bb/foo.log", "ax/b", "oo/foo",
      // Names only an escape, a kept blank or a wildcard taken literally can match.
      "*", "a/*.log", "!a", "a/!ab", "#a", "a/b/#x", "ab ", "a/x ", "a/\\", "[ab]/x.log", "[ab]/foo", "[ab]/b/a",
      "n*/bar", "n*/a/b", "nx/bar", "nx/a/b", "a/?"};
  std::set<std::string> tree;
  for (const auto& f : files) {
    for (size_t i = f.find('/'); i != std::string::npos; i = f.find('/', i + 1)) tree.insert(f.substr(0, i));
    tree.insert(f);
  }

  // Each round is a folder of its own holding the same tree and its ignore files of generated
  // patterns; one run of git answers for all of them.
  constexpr int kRounds = 150;
  std::mt19937 rng(11);
  const std::vector<std::string> ignore_files = {".gitignore",  "a/.gitignore",    "a/b/.gitignore",
                                                 "[ab]/.gitignore", "n*/.gitignore"};
  std::vector<std::string> shown(kRounds);
  std::string list;
  for (int round = 0; round < kRounds; ++round) {
    std::string dir = "r" + std::to_string(round) + "/";
    for (const auto& f : files) put("repo/" + dir + f, "x");
    for (const auto& file : ignore_files) {
      std::string text = rng() % 6 == 0 ? "\xEF\xBB\xBF" : "";
      int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) text += randomPattern(rng) + "\n";
      put("repo/" + dir + file, text);
      shown[static_cast<size_t>(round)] += file + ":\n" + text;
    }
    for (const auto& p : tree) list += dir + p + '\0';
  }
  write("paths", list);
  // -z: names holding blanks, backslashes or quotes pass unquoted, each field ending in a NUL.
  std::string cmd =
      "cd " + repo + " && " + env + "git check-ignore -z -v -n --stdin < " + path("paths") + " > " + path("out");
  int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) <= 1) << cmd;
  std::ifstream in(path("out"), std::ios::binary);
  std::vector<std::string> fields;
  for (std::string field; std::getline(in, field, '\0');) fields.push_back(field);
  ASSERT_EQ(fields.size() % 4, 0u);
  std::set<std::string> direct;
  for (size_t i = 0; i < fields.size(); i += 4) {
    const std::string& pattern = fields[i + 2];
    if (!pattern.empty() && pattern.front() != '!') direct.insert(fields[i + 3]);
  }

  int disagreements = 0;
  for (int round = 0; round < kRounds && disagreements < 5; ++round) {
    std::string dir = "r" + std::to_string(round) + "/";
    // git's answer for one path; the walk never enters an ignored directory, so its contents
    // count as ignored.
    std::set<std::string> git_visible;
    for (const auto& p : tree) {
      bool ignored = direct.count(dir + p) > 0;
      for (size_t i = p.find('/'); !ignored && i != std::string::npos; i = p.find('/', i + 1)) {
        ignored = direct.count(dir + p.substr(0, i)) > 0;
      }
      if (!ignored) git_visible.insert(p);
    }
    std::set<std::string> ours;
    for (const auto& p : visited(repo + "/" + dir)) {
      if (tree.count(p)) ours.insert(p);
    }
    if (ours != git_visible) {
      ++disagreements;
      std::string diff;
      for (const auto& p : tree) {
        if (ours.count(p) != git_visible.count(p)) diff += " [" + p + (ours.count(p) ? "](git hides)" : "](we hide)");
      }
      ADD_FAILURE() << "round " << round << "\n" << shown[static_cast<size_t>(round)] << "differs at:" << diff;
    }
  }
}

}  // namespace
}  // namespace penlark::searchcore
