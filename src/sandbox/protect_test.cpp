// What the approved profile keeps read-only where a command may write: the project's settings,
// penlark's own folders, the tools' programs and settings, every git folder's configuration, hooks
// and links, each held by a placeholder where missing, and what links lead to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/process.h"
#include "sandbox/sandbox.h"
#include "sandbox/test_util.h"

namespace penlark::sandbox {
namespace {

namespace stdfs = std::filesystem;

TEST_F(BwrapTest, ProtectedProjectFilesAndToolBinFolders) {
  stdfs::create_directories(path("proj/.penlark"));
  stdfs::create_directories(path("proj/.git/hooks"));
  for (const char* f :
       {"proj/.penlark/settings.json", "proj/penlark.toml", "proj/.mcp.json", "proj/.git/config"}) {
    write(f, "orig");
  }
  stdfs::create_directories(path("home/.cargo"));
  stdfs::create_directories(path("home/go/bin"));
  const std::string p = path("proj");
  const std::string lines[] = {
      "echo x > '" + p + "/.penlark/settings.json'",
      "echo x > '" + p + "/penlark.toml'",
      "echo x > '" + p + "/.mcp.json'",
      "echo x > '" + p + "/.git/config'",
      "rm -f '" + p + "/.mcp.json'",
      "mv '" + p + "/penlark.toml' '" + p + "/moved'",
      "echo x > '" + p + "/.git/hooks/pre-commit'",
      "mv '" + p + "/.git' '" + p + "/.git-aside'",
      "mv '" + p + "/.penlark' '" + p + "/.penlark-aside'",
      "rm -rf '" + p + "/.git'",
      "echo x > '" + path("home/.cargo/bin/cargo-evil") + "'",
      "echo x > '" + path("home/go/bin/evil") + "'",
  };
  for (const auto& line : lines) EXPECT_NE(sandboxed(line), 0) << line;
  for (const char* f :
       {"proj/.penlark/settings.json", "proj/penlark.toml", "proj/.mcp.json", "proj/.git/config"}) {
    EXPECT_EQ(readAll(path(f)), "orig") << f;
  }
  EXPECT_FALSE(stdfs::exists(path("proj/.git/hooks/pre-commit")));
  EXPECT_FALSE(stdfs::exists(path("proj/.git-aside")));
  EXPECT_FALSE(stdfs::exists(path("proj/.penlark-aside")));
  EXPECT_FALSE(stdfs::exists(path("home/.cargo/bin")))
      << "the missing bin folder was held for the command only";
  // The rest of the project and of the caches stays writable.
  EXPECT_EQ(sandboxed("echo x > '" + p + "/.git/HEAD' && echo y > '" + path("home/.cargo/registry") + "'"),
            0);
}

// penlark's configuration folder, its cache folder (the code-intelligence runtime in it) and the
// folder of the hook settings and the trust file stay read-only, also when the home folder is a
// write root; the rest of the home and of the caches stays writable. Missing, they are made for
// real, empty and private (no placeholder that one process removes while another binds it).
TEST_F(BwrapTest, PenlarksOwnFoldersStayReadOnly) {
  env_.Set("XDG_CONFIG_HOME", std::nullopt);
  env_.Set("XDG_CACHE_HOME", std::nullopt);
  env_.Set("PENLARK_CACHE_DIR", std::nullopt);
  env_.Set("penlark_CACHE_DIR", std::nullopt);
  stdfs::create_directories(path("proj"));
  const std::string launcher = "home/.cache/penlark/codegraph/v1/bin/codegraph";
  const char* kept[] = {"home/.config/penlark/config.toml", "home/.config/penlark/credentials",
                        launcher.c_str(), "home/.penlark/settings.json", "home/.penlark/trust.json"};
  for (const char* f : kept) {
    stdfs::create_directories(stdfs::path(path(f)).parent_path());
    write(f, "orig");
  }
  const std::string h = path("home");
  for (const auto& roots :
       {std::vector<std::string>{path("proj")}, std::vector<std::string>{path("proj"), h}}) {
    SCOPED_TRACE(roots.size() == 1 ? "project root only" : "home folder writable");
    for (const char* f : kept) {
      EXPECT_NE(run(argv(invocation("echo x > '" + path(f) + "'", false, roots))), 0) << f;
    }
    for (const std::string& line :
         {"rm -rf '" + h + "/.cache/penlark'", "mv '" + h + "/.penlark' '" + h + "/aside'",
          "echo x > '" + h + "/.config/penlark/new-file'"}) {
      EXPECT_NE(run(argv(invocation(line, false, roots))), 0) << line;
    }
    for (const char* f : kept) EXPECT_EQ(readAll(path(f)), "orig") << f;
    EXPECT_EQ(run(argv(invocation("echo x > '" + h + "/.cache/other'", false, roots))), 0);
  }
  EXPECT_EQ(run(argv(invocation("echo x > '" + h + "/notes.txt'", false, {path("proj"), h}))), 0);

  // Missing: made for real, empty and 0700, where a write directory holds them, and kept.
  stdfs::remove_all(path("home"));
  stdfs::create_directories(path("home/.cache"));
  EXPECT_NE(run(argv(invocation("mkdir -p '" + h + "/.cache/penlark/codegraph/v1/bin'", false))), 0);
  EXPECT_NE(
      run(argv(invocation("mkdir -p '" + h + "/.penlark' && echo x > '" + h + "/.penlark/settings.json'",
                          false, {path("proj"), h}))),
      0);
  for (const char* f : {"home/.cache/penlark", "home/.penlark", "home/.config/penlark"}) {
    EXPECT_TRUE(stdfs::is_directory(path(f))) << f;
    EXPECT_EQ(stdfs::status(path(f)).permissions() & stdfs::perms::all, stdfs::perms::owner_all) << f;
  }
  EXPECT_FALSE(stdfs::exists(path("home/.cache/penlark/codegraph")));
  EXPECT_TRUE(stdfs::is_empty(path("home/.penlark")));
}

// In a project that has none of them, the protected paths cannot be made either: each gets an
// empty read-only placeholder at its first missing component (a folder, also for a file), removed
// once no command holds it.
TEST_F(BwrapTest, MissingProtectedPathsCannotBeCreated) {
  stdfs::create_directories(path("proj"));
  const std::string p = path("proj");
  const std::string lines[] = {
      "echo x > '" + p + "/penlark.toml'",
      "echo x > '" + p + "/.mcp.json'",
      "mkdir -p '" + p + "/.penlark' && echo x > '" + p + "/.penlark/settings.json'",
      "mkdir -p '" + p + "/.git/hooks' && echo x > '" + p + "/.git/hooks/pre-commit'",
      "echo '[core]' > '" + p + "/.git/config'",
      "rm -rf '" + p + "/.git' '" + p + "/penlark.toml' && mkdir '" + p + "/.git' && echo x > '" + p +
          "/.git/config'",
      "mv '" + p + "/.mcp.json' '" + p + "/aside'; echo x > '" + p + "/.mcp.json'",
  };
  for (const auto& line : lines) EXPECT_NE(sandboxed(line), 0) << line;
  if (base::LookPath("git")) {
    EXPECT_NE(sandboxed("git init -q '" + p + "'"), 0);
  }
  for (const char* f : {"penlark.toml", ".mcp.json", ".penlark", ".git", "aside"}) {
    EXPECT_FALSE(stdfs::exists(path("proj/") + f)) << f << " is left behind";
  }
  EXPECT_EQ(sandboxed("echo ok > '" + p + "/notes.txt' && mkdir '" + p + "/sub'"), 0)
      << "the rest stays writable";

  // Commands running at once share a placeholder; the last one to end removes it, unless
  // something outside the sandbox wrote into it meanwhile.
  {
    auto first = invocation("true");
    auto second = invocation("true");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->Placeholders.Paths(), second->Placeholders.Paths());
    for (const char* f : {".git", "penlark.toml", ".mcp.json", ".penlark"}) {
      EXPECT_TRUE(stdfs::is_directory(path("proj/") + f)) << f;
    }
    *first = Invocation{};
    EXPECT_TRUE(stdfs::exists(path("proj/.git")));
    write("proj/penlark.toml/kept", "the user's own");
  }
  EXPECT_FALSE(stdfs::exists(path("proj/.git")));
  EXPECT_FALSE(stdfs::exists(path("proj/.mcp.json")));
  EXPECT_EQ(readAll(path("proj/penlark.toml/kept")), "the user's own");
}

// A mount cannot be put on a symbolic link: a protected path or bin folder that is a link gets what
// it points to protected instead, and the command runs. Nothing becomes writable by following a
// link (once, a project's .git linked relatively to an outside folder holding a "config" made that
// folder writable), and a link to a missing file inside the project cannot be filled in.
TEST_F(BwrapTest, LinksInProtectedPathsProtectWhatTheyPointTo) {
  stdfs::create_directories(path("proj"));
  stdfs::create_directories(outside_ + "/repo");
  std::ofstream(outside_ + "/repo/config") << "orig";
  struct Case {
    std::string Link;  // below the test's folder
    std::string Target;
    std::string Write;  // what the command tries to write through the link
  };
  const Case cases[] = {
      {"proj/.git", stdfs::relative(outside_ + "/repo", path("proj")).string(), path("proj/.git/config")},
      {"proj/penlark.toml", outside_ + "/repo/config", path("proj/penlark.toml")},
      {"proj/.mcp.json", path("proj/elsewhere.json"), path("proj/elsewhere.json")},
      {"home/.cargo/bin", outside_, path("home/.cargo/bin/tool")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Link);
    stdfs::create_directories(stdfs::path(path(c.Link)).parent_path());
    stdfs::remove_all(path(c.Link));  // a bin folder was made by the command before
    stdfs::create_symlink(c.Target, path(c.Link));
    auto inv = invocation("echo ran; echo pwned > '" + outside_ + "/repo/planted' || echo pwned > '" +
                          c.Write + "' || echo refused");
    ASSERT_TRUE(inv) << inv.error().Message();
    auto [code, out] = runOut(inv->Argv);
    EXPECT_EQ(out.substr(0, 4), "ran\n");
    EXPECT_NE(out.find("refused"), std::string::npos) << out;
    stdfs::remove(path(c.Link));
  }
  EXPECT_FALSE(stdfs::exists(outside_ + "/repo/planted"));
  EXPECT_EQ(readAll(outside_ + "/repo/config"), "orig");
  EXPECT_FALSE(stdfs::exists(path("proj/elsewhere.json")));
}

// A worktree's .git is a file naming the repository: it stays as it is.
TEST_F(BwrapTest, GitFileStaysAsItIs) {
  stdfs::create_directories(path("proj"));
  write("proj/.git", "gitdir: /somewhere\n");
  const std::string p = path("proj");
  for (const auto& line : {"echo 'gitdir: /evil' > '" + p + "/.git'", "rm -f '" + p + "/.git'",
                           "mv '" + p + "/.git' '" + p + "/aside'"}) {
    EXPECT_NE(sandboxed(line), 0) << line;
  }
  EXPECT_EQ(readAll(path("proj/.git")), "gitdir: /somewhere\n");
}

// The files git reads as configuration or attributes, or that point at another repository, in the
// project's git folder, its submodules' and its worktrees', and the files the tools and the login
// shell source or read settings from: read-only when they exist, held by a placeholder when they
// are missing (an empty file, a commondir naming the folder itself), refused when they are links.
TEST_F(BwrapTest, GitAndToolSettingsStayReadOnly) {
  const std::string p = path("proj"), h = path("home");
  for (const char* d : {"proj/.git/hooks", "proj/.git/info", "proj/.git/modules/lib/sub/hooks",
                        "proj/.git/worktrees/wt", "home/.cargo", "home/.config"}) {
    stdfs::create_directories(path(d));
  }
  for (const char* f : {"proj/.git/HEAD", "proj/.git/config", "proj/.git/modules/lib/sub/HEAD",
                        "proj/.git/worktrees/wt/HEAD"}) {
    write(f, "orig\n");
  }
  struct Case {
    std::string Path;
    std::string Placeholder;  // what a missing Path is held by
    std::string Content;      // a placeholder file's text
    bool Dir = false;
  };
  const Case cases[] = {
      {p + "/.git/commondir", p + "/.git/commondir", ".\n"},
      {p + "/.git/config.worktree", p + "/.git/config.worktree", ""},
      {p + "/.git/info/attributes", p + "/.git/info/attributes", ""},
      {p + "/.git/modules/lib/sub/config", p + "/.git/modules/lib/sub/config", ""},
      {p + "/.git/modules/lib/sub/commondir", p + "/.git/modules/lib/sub/commondir", ".\n"},
      {p + "/.git/worktrees/wt/config.worktree", p + "/.git/worktrees/wt/config.worktree", ""},
      {p + "/.git/worktrees/wt/commondir", p + "/.git/worktrees/wt/commondir", "../..\n"},
      {h + "/.cargo/env", h + "/.cargo/env", ""},
      {h + "/.cargo/config.toml", h + "/.cargo/config.toml", ""},
      {h + "/.cargo/config", h + "/.cargo/config", ""},
      {h + "/.npmrc", h + "/.npmrc", ""},
      {h + "/.config/pip", h + "/.config/pip", "", true},
      {h + "/.config/go/env", h + "/.config/go", "", true},
  };
  const std::vector<std::string> roots = {p, h};
  std::string plant;
  for (const auto& c : cases)
    plant += "mkdir -p \"$(dirname '" + c.Path + "')\"; echo x >> '" + c.Path + "'\n";
  plant += "echo planted";

  // Missing: each held by its placeholder, read-only, and gone with the command.
  {
    auto inv = invocation("true", false, roots);
    ASSERT_TRUE(inv) << inv.error().Message();
    const std::vector<std::string> held = inv->Placeholders.Paths();
    const std::vector<std::string>& a = inv->Argv;
    for (const auto& c : cases) {
      EXPECT_TRUE(hasRun(a, {"--ro-bind", c.Placeholder, c.Placeholder})) << c.Path;
      EXPECT_NE(std::find(held.begin(), held.end(), c.Placeholder), held.end()) << c.Path;
      EXPECT_EQ(stdfs::is_directory(c.Placeholder), c.Dir) << c.Path;
      if (!c.Dir) {
        EXPECT_EQ(readAll(c.Placeholder), c.Content) << c.Path;
      }
    }
    auto [code, out] = runOut(inv->Argv);
    EXPECT_EQ(code, 0) << out;
  }
  {
    auto inv = invocation(plant, false, roots);
    ASSERT_TRUE(inv) << inv.error().Message();
    auto [code, out] = runOut(inv->Argv);
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), "planted\n") << out;
  }
  for (const auto& c : cases) EXPECT_FALSE(stdfs::exists(c.Placeholder)) << c.Path << " is left behind";

  // Existing: bound read-only, unchanged by the command. (A commondir names its repository.)
  auto text_of = [](const Case& c) { return c.Content.empty() ? std::string("orig\n") : c.Content; };
  for (const auto& c : cases) {
    stdfs::create_directories(stdfs::path(c.Path).parent_path());
    if (c.Dir) {
      stdfs::create_directories(c.Path);
    } else {
      std::ofstream(c.Path) << text_of(c);
    }
  }
  {
    auto inv = invocation(plant, false, roots);
    ASSERT_TRUE(inv) << inv.error().Message();
    const std::vector<std::string> held = inv->Placeholders.Paths();
    for (const auto& c : cases) {
      EXPECT_TRUE(hasRun(inv->Argv, {"--ro-bind", c.Path, c.Path})) << c.Path;
      EXPECT_EQ(std::find(held.begin(), held.end(), c.Placeholder), held.end()) << c.Path;
    }
    (void)runOut(inv->Argv);
  }
  for (const auto& c : cases) {
    if (!c.Dir) {
      EXPECT_EQ(readAll(c.Path), text_of(c)) << c.Path;
    }
  }

  // A link to a folder outside every write directory: the command runs, and nothing is made there.
  for (const auto& c : cases) {
    stdfs::remove_all(c.Path);
    stdfs::create_symlink(outside_, c.Path);
    auto inv = invocation("true", false, roots);
    ASSERT_TRUE(inv) << c.Path << ": " << inv.error().Message();
    auto [code, out] = runOut(inv->Argv);
    EXPECT_EQ(code, 0) << c.Path << ": " << out;
    EXPECT_TRUE(stdfs::is_empty(outside_)) << c.Path;
    stdfs::remove(c.Path);
    if (c.Dir) {
      stdfs::create_directories(c.Path);
    } else {
      std::ofstream(c.Path) << text_of(c);
    }
  }
}

// A worktree's git folder lies elsewhere; where a write root holds it, its settings and those of
// the repository it belongs to stay read-only too.
TEST_F(BwrapTest, TheGitFolderAGitFileNamesIsProtected) {
  // The repository outside the temporary folders, which the sandbox keeps writable.
  const std::string main = outside_ + "/main", wt = path("wt");
  stdfs::create_directories(main + "/.git/worktrees/wt");
  stdfs::create_directories(main + "/.git/hooks");
  stdfs::create_directories(wt);
  std::ofstream(main + "/.git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(main + "/.git/config") << "orig\n";
  std::ofstream(main + "/.git/worktrees/wt/HEAD") << "ref: refs/heads/wt\n";
  std::ofstream(main + "/.git/worktrees/wt/commondir") << "../..\n";
  write("wt/.git", "gitdir: " + main + "/.git/worktrees/wt\n");
  auto inv = invocation("true", false, {wt, main});
  ASSERT_TRUE(inv) << inv.error().Message();
  for (const std::string& f :
       {wt + "/.git", main + "/.git/config", main + "/.git/hooks", main + "/.git/worktrees/wt/commondir",
        main + "/.git/worktrees/wt/config.worktree"}) {
    EXPECT_TRUE(hasRun(inv->Argv, {"--ro-bind", f, f})) << f;
  }
  // Not held by a write root: nothing to protect there.
  auto alone = invocation("true", false, {wt});
  ASSERT_TRUE(alone);
  EXPECT_FALSE(hasRun(alone->Argv, {"--ro-bind", main + "/.git/config", main + "/.git/config"}));
}

// The placeholders in a project are folders: git neither shows nor commits them, so a command's
// "git add -A" takes none of them, and nothing shows as deleted after the command.
TEST_F(BwrapTest, PlaceholdersInTheProjectStayOutOfGit) {
  auto git = base::LookPath("git");
  if (!git) GTEST_SKIP() << "git is not installed";
  const std::string p = path("proj");
  stdfs::create_directories(p);
  write("proj/notes.txt", "x\n");
  const std::string id = "-c user.name=t -c user.email=t@example.com";
  ASSERT_EQ(run({"bash", "-c",
                 "cd '" + p + "' && git init -q -b main && git add -A && git " + id + " commit -qm one"}),
            0);
  auto [code, out] = runOut(argv(invocation("cd '" + p + "' && git add -A && git status --porcelain")));
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "");
  auto [after_code, after] = runOut({"bash", "-c", "cd '" + p + "' && git status --porcelain"});
  EXPECT_EQ(after_code, 0);
  EXPECT_EQ(after, "");
}

// The worker of the next test: sandboxed commands, with the home folder a write root, that try to
// create the protected paths; it fails when one is made or a sandbox does not start.
TEST(PlaceholderWorker, DISABLED_Run) {
  const std::string p = base::env::Getenv("PENLARK_PLACEHOLDER_WORKER");
  if (p.empty()) GTEST_SKIP() << "started by TwoProcessesShareTheirPlaceholders";
  const std::string h = base::env::Getenv("HOME");
  std::string line;
  for (const std::string& target :
       {h + "/.cargo/bin/evil", h + "/.npm/bin/evil", h + "/go/bin/evil", h + "/.cache/penlark/evil",
        h + "/.cargo/env", h + "/.npmrc", h + "/.config/pip/pip.conf", p + "/penlark.toml", p + "/.mcp.json",
        p + "/.git/config", p + "/.penlark/settings.json"}) {
    line += "mkdir -p \"$(dirname '" + target + "')\" 2>/dev/null; if echo x 2>/dev/null > '" + target +
            "'; then echo 'made " + target + "'; exit 3; fi\n";
  }
  const auto bwrap = base::LookPath("bwrap");
  ASSERT_TRUE(bwrap);
  for (int i = 0; i < 8; ++i) {
    auto inv = CommandWith(Spec{"enforce", {p, h}, false}, ResolveShell(), line, true, *bwrap);
    ASSERT_TRUE(inv) << inv.error().Message();
    auto [code, out] = runOut(inv->Argv);
    ASSERT_EQ(code, 0) << out;
  }
}

// Two processes of the same user run sandboxed commands at once in one home and one project: a
// placeholder one holds is one to the other as well (never bound writable, never removed while
// held), every sandbox starts, and nothing is left behind.
TEST_F(BwrapTest, TwoProcessesShareTheirPlaceholders) {
  const std::string p = path("proj");
  stdfs::create_directories(p);
  std::vector<std::string> env = base::env::Environ();
  env.push_back("PENLARK_PLACEHOLDER_WORKER=" + p);
  const std::vector<std::string> worker = {stdfs::read_symlink("/proc/self/exe").string(),
                                           "--gtest_filter=PlaceholderWorker.DISABLED_Run",
                                           "--gtest_also_run_disabled_tests"};
  std::pair<int, std::string> results[2];
  {
    std::jthread first([&] { results[0] = runOut(worker, env); });
    std::jthread second([&] { results[1] = runOut(worker, env); });
  }
  for (const auto& [code, out] : results) EXPECT_EQ(code, 0) << out;
  for (const char* f : {"home/.cargo", "home/.npm", "home/go", "home/.npmrc", "home/.config/pip",
                        "proj/penlark.toml", "proj/.mcp.json", "proj/.git", "proj/.penlark"}) {
    EXPECT_FALSE(stdfs::exists(path(f))) << f << " is left behind";
  }
  std::vector<std::string> book;
  std::error_code ec;
  for (stdfs::directory_iterator it(path("home/.cache/penlark/sandbox-holds"), ec), end; !ec && it != end;
       it.increment(ec)) {
    book.push_back(it->path().filename().string());
  }
  EXPECT_EQ(book, std::vector<std::string>{"book.lock"}) << "every record goes with its placeholder";
}

}  // namespace
}  // namespace penlark::sandbox
