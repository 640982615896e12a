/*
 * Exercises the ls and glob tools through their JSON arguments against files made in a temporary
 * folder, checking the exact text each returns: sorted names, a tab and size after files, a slash
 * after folders, the notices for empty folders and no matches, the error prefixes, and the
 * handling of links, skipped folders, places of secrets, depth, cancellation and the result limit.
 * The fixture's helpers build each call's arguments and strip the temporary folder from outputs,
 * so cases can name paths relative to it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tool/builtin/search.h"

namespace penlark::tool::builtin {
namespace {

namespace stdfs = std::filesystem;

class ListingTest : public testsupport::TempDirTest {
 protected:
  // Creates any missing parent folders first, so a case can name a file deep in a tree that does
  // not exist yet.
  void put(const std::string& rel, const std::string& data = "x") {
    stdfs::create_directories(stdfs::path(path(rel)).parent_path());
    write(rel, data);
  }
  void mkdir(const std::string& rel) { stdfs::create_directories(path(rel)); }

  // Each call builds a fresh tool rooted at the fixture's folder, so no state passes between
  // calls; ctx lets a test hand in a cancelled context.
  ExecResult ls(const std::string& p, bool recursive,
                const base::Context& ctx = base::Context::Background()) {
    base::json::Value v = base::json::Value::object();
    v["path"] = p;
    v["recursive"] = recursive;
    return NewListDir(dir_)->Execute(ctx, base::json::Marshal(v));
  }
  ExecResult glob(const std::string& pattern, const base::Context& ctx = base::Context::Background()) {
    base::json::Value v = base::json::Value::object();
    v["pattern"] = pattern;
    return NewGlob(dir_)->Execute(ctx, base::json::Marshal(v));
  }
  // The listed paths with the fixture's folder left out.
  std::string rel(std::string out) const {
    // Erases every occurrence, so a multi-line output comes back with each path relative; an
    // output that never names the folder is returned unchanged.
    for (size_t at; (at = out.find(dir_ + "/")) != std::string::npos;) out.erase(at, dir_.size() + 1);
    return out;
  }
};

// A place of secrets is named but never entered by a listing or a glob, known by the real folder
// it is: here one that a hidden link of the home leads to.
TEST_F(ListingTest, PlacesOfSecretsAreNotEntered) {
  // The home is moved into the fixture so the home's .ssh link, and the folder it leads to, lie
  // inside the temporary folder.
  testsupport::ScopedEnv env;
  env.Set("HOME", path("home"));
  env.Set("XDG_CONFIG_HOME", std::nullopt);
  put("home/notes.md");
  put("home/dotfiles/ssh/id_ed25519");
  put("home/dotfiles/ssh/config.md");
  put("home/dotfiles/readme.md");
  ASSERT_EQ(::symlink("dotfiles/ssh", path("home/.ssh").c_str()), 0);
  ASSERT_EQ(::symlink("home/dotfiles", path("dots").c_str()), 0);

  // The .ssh link is listed with its own size, 12 bytes for the target text "dotfiles/ssh";
  // dotfiles/ssh/ is named but its two files are not, because the place is recognised by the real
  // folder and not by the link's name.
  EXPECT_EQ(rel(ls("home", true).Output),
            ".ssh\t12\ndotfiles/\ndotfiles/readme.md\t1\ndotfiles/ssh/\nnotes.md\t1\n");
  // Reached through a second link, the same folder is still recognised and not entered.
  EXPECT_EQ(rel(ls("dots", true).Output), "readme.md\t1\nssh/\n");
  // Globs skip the place too: ssh/config.md matches the pattern but is left out.
  EXPECT_EQ(rel(glob("home/**/*.md").Output), "home/dotfiles/readme.md\nhome/notes.md");
  EXPECT_EQ(rel(glob("dots/**").Output), "dots/readme.md");
  // Started inside the place, the call was judged as a whole: it lists what the place holds.
  EXPECT_EQ(rel(glob("home/dotfiles/ssh/**").Output),
            "home/dotfiles/ssh/config.md\nhome/dotfiles/ssh/id_ed25519");
}

TEST_F(ListingTest, ListOneDirectory) {
  put("a.txt", std::string(120, 'a'));
  mkdir("src");
  put(".hidden", "12");
  ASSERT_EQ(::symlink("a.txt", path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  auto res = ls(".", false);
  ASSERT_FALSE(res.Err);
  // Names sort bytewise, so the dot file comes first; the link shows 5, the length of "a.txt",
  // because sizes come from lstat; the fifo shows 0 and is never opened.
  EXPECT_EQ(res.Output, ".hidden\t2\na.txt\t120\nlink\t5\npipe\t0\nsrc/\n");
  EXPECT_EQ(ls("src", false).Output, "(empty directory)");
  // The default arguments list the working directory.
  EXPECT_EQ(NewListDir(dir_)->Execute(base::Context::Background(), "").Output, res.Output);

  // A missing folder is an error naming the resolved path, not an empty listing.
  res = ls("missing", false);
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err->Message().starts_with("ls " + path("missing") + ": ")) << res.Err->Message();
  // A value of the wrong type fails the whole decode rather than falling back to the default.
  res = NewListDir(dir_)->Execute(base::Context::Background(), "{\"recursive\": \"yes\"}");
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err->Message().starts_with("invalid args: "));
}

TEST_F(ListingTest, ListATree) {
  put("src/main.md", "hello");
  put(".config/c.toml", "k");
  put(".git/HEAD", "ref");
  put("node_modules/m.js", "x");
  put("a/__pycache__/p.pyc", "x");
  put(".vscode/s.json", "x");
  put("notdir/.idea", "a file named like a skipped folder");
  ASSERT_EQ(::symlink("src", path("to-src").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("src/pipe").c_str(), 0600), 0);
  auto res = ls(".", true);
  ASSERT_FALSE(res.Err);
  // The .git, node_modules, __pycache__ and .vscode folders are neither shown nor entered, yet a/
  // still appears without its skipped child; notdir/.idea is a file and is listed; to-src is a
  // link shown with its own size, 3, and not followed.
  EXPECT_EQ(res.Output,
            ".config/\n.config/c.toml\t1\na/\nnotdir/\nnotdir/.idea\t34\nsrc/\nsrc/main.md\t5\nsrc/pipe\t0\n"
            "to-src\t3\n");
  // A link given as the root is followed, so the walk lists the folder it leads to.
  EXPECT_EQ(ls("to-src", true).Output, "main.md\t5\npipe\t0\n");
  mkdir("empty");
  EXPECT_EQ(ls("empty", true).Output, "(empty directory tree)");
}

TEST_F(ListingTest, DeepTreesAreCutAndCancelled) {
  std::string deep;
  // Builds d/d/.../d with 60 levels, deeper than the listing's limit.
  for (int i = 0; i < 60; ++i) deep += (i == 0 ? "" : "/") + std::string("d");
  mkdir("t/" + deep);
  auto res = ls("t", true);
  ASSERT_FALSE(res.Err);
  // d (0 separators) down to the directory with 50 separators in its path: 51 lines.
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = res.Output.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(res.Output.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(std::count(lines.back().begin(), lines.back().end(), '/'), 51);  // 50 separators and the mark

  // A context cancelled before the call makes the walk stop at its first step and report an error
  // instead of a partial tree.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  res = ls("t", true, ctx);
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err->Message().starts_with("ls -R " + path("t") + ": ")) << res.Err->Message();
}

TEST_F(ListingTest, AnUnreadableFolderFailsTheWholeTree) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  put("t/a.txt");
  put("t/locked/b.txt");
  // With no permission bits the folder cannot be read; the mode is restored right after the call
  // and before any ASSERT can return early, so the temporary folder can still be removed.
  ASSERT_EQ(::chmod(path("t/locked").c_str(), 0), 0);
  auto res = ls("t", true);
  ::chmod(path("t/locked").c_str(), 0755);
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err->Message().starts_with("ls -R " + path("t") + ": ")) << res.Err->Message();
}

TEST_F(ListingTest, GlobPatterns) {
  for (const char* f :
       {"a.md", "b.md", "c.txt", "docs/x.md", "docs/sub/y.md", "docs/z.txt", ".hidden/h.md",
        "node_modules/n.md", "vendor/v.md", ".git/g.md", "src/foo/k.md", "src/k.md", "[x].md"}) {
    put(f);
  }
  // A fifo whose name matches is returned by glob without being opened.
  ASSERT_EQ(::mkfifo(path("docs/pipe.md").c_str(), 0600), 0);
  struct Case {
    std::string Pattern;
    std::string Want;  // paths relative to the fixture, one a line
  };
  const std::vector<Case> cases = {
      {"*.md", "[x].md\na.md\nb.md"},
      // None in the working directory: found at every depth.
      {"*.txt", "c.txt"},
      {"z.txt", "docs/z.txt"},
      {"y.md", "docs/sub/y.md"},
      {"**/*.md",
       ".hidden/h.md\n[x].md\na.md\nb.md\ndocs/pipe.md\ndocs/sub/y.md\ndocs/x.md\nsrc/foo/k.md\nsrc/k.md"},
      {"docs/**", "docs/pipe.md\ndocs/sub/y.md\ndocs/x.md\ndocs/z.txt"},
      {"src/**/foo/*.md", "src/foo/k.md"},
      {"d?cs/*.md", "docs/pipe.md\ndocs/x.md"},
      {"[ab].md", "a.md\nb.md"},
      // Nothing in the working directory: the same class at every depth.
      {"[^ab].md", ".hidden/h.md\ndocs/sub/y.md\ndocs/x.md\nsrc/foo/k.md\nsrc/k.md"},
      {"\\[x\\].md", "[x].md"},
      {"docs/*", "docs/pipe.md\ndocs/sub\ndocs/x.md\ndocs/z.txt"},
      {"nothing/*.md", "(no matches)"},
      {"missing.xyz", "(no matches)"},
  };
  for (const auto& c : cases) {
    auto res = glob(c.Pattern);
    ASSERT_FALSE(res.Err) << c.Pattern << ": " << res.Err->Message();
    EXPECT_EQ(rel(res.Output), c.Want) << c.Pattern;
  }

  struct Bad {
    std::string Args;
    std::string Want;
  };
  const std::vector<Bad> bad = {
      {"{\"pattern\": \"[\"}", "glob \"" + path("[") + "\": syntax error in pattern"},
      {"{\"pattern\": \"\"}", "pattern is required"},
      {"{\"pattern\": 1}", "invalid args: "},
      {"{\"pattern\": \"nope/**/*.md\"}", "glob \"" + path("nope") + "/**/*.md\": "},
  };
  for (const auto& b : bad) {
    auto res = NewGlob(dir_)->Execute(base::Context::Background(), b.Args);
    ASSERT_TRUE(res.Err) << b.Args;
    EXPECT_TRUE(res.Err->Message().starts_with(b.Want)) << res.Err->Message();
  }

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto res = glob("**/*.md", ctx);
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err->Message().starts_with("glob \"" + path("**/*.md") + "\": ")) << res.Err->Message();
}

// The folder a pattern names before its first wildcard is read as named, a link included; below
// it, glob passes through no link, at a wildcard level as in a "**" walk.
TEST_F(ListingTest, GlobFollowsNoLinkBelowItsBase) {
  for (const char* f : {"docs/x.md", "docs/sub/y.md"}) put(f);
  ASSERT_EQ(::symlink("docs", path("link").c_str()), 0);
  ASSERT_EQ(::symlink("..", path("docs/up").c_str()), 0);
  ASSERT_EQ(::symlink("x.md", path("docs/l.md").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", path("docs/dangling.md").c_str()), 0);
  struct Case {
    std::string Pattern;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"link/*.md", "link/dangling.md\nlink/l.md\nlink/x.md"},
      {"l[i]nk/*.md", "(no matches)"},
      {"l?nk/*", "(no matches)"},
      {"*/*.md", "docs/dangling.md\ndocs/l.md\ndocs/x.md"},
      {"docs/*/*.md", "docs/sub/y.md"},
      {"docs/up/*", "docs/up/docs\ndocs/up/link"},
      {"link/**", "link/dangling.md\nlink/l.md\nlink/sub/y.md\nlink/up\nlink/x.md"},
      {"**/y.md", "docs/sub/y.md"},
  };
  for (const auto& c : cases) {
    auto res = glob(c.Pattern);
    ASSERT_FALSE(res.Err) << c.Pattern << ": " << res.Err->Message();
    EXPECT_EQ(rel(res.Output), c.Want) << c.Pattern;
  }
}

TEST_F(ListingTest, GlobLimit) {
  // Fixed-width numbers make byte order equal numeric order, so the 1000 kept are f10000 to
  // f10999.
  for (int i = 0; i < 1500; ++i) put("many/f" + std::to_string(10000 + i) + ".md");
  for (const std::string pattern : {"many/**/*.md", "many/*.md"}) {
    auto res = glob(pattern);
    ASSERT_FALSE(res.Err);
    // Both the recursive and the flat pattern stop at 1000, with the notice on its own line after
    // the last path.
    ASSERT_TRUE(res.Output.ends_with("\n... (truncated at 1000 results)")) << pattern;
    std::string body = res.Output.substr(0, res.Output.find("\n..."));
    // 1000 paths joined by newlines leave 999 newlines in the body.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 999) << pattern;
    // Compared with full paths, since rel is not applied here.
    EXPECT_TRUE(body.starts_with(path("many/f10000.md") + "\n")) << pattern;
    EXPECT_TRUE(body.ends_with(path("many/f10999.md"))) << pattern;
  }
}

}  // namespace
}  // namespace penlark::tool::builtin
