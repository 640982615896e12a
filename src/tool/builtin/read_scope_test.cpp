#include "tool/builtin/read_scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "lsp/manager.h"
#include "lsp/tools.h"
#include "sandbox/secret_places.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_home.h"
#include "tool/builtin/workspace.h"

namespace penlark::tool::builtin {
namespace {

namespace stdfs = std::filesystem;

// Every tool a session can offer that is built here: the workspace tools and the language-server
// tools.
std::vector<std::shared_ptr<Tool>> sessionTools(const std::string& root) {
  std::vector<std::shared_ptr<Tool>> tools = Workspace{}.Tools({});
  for (auto& t : lsp::Tools(std::make_shared<lsp::Manager>(root, lsp::SpecTable{})))
    tools.push_back(std::move(t));
  return tools;
}

// A workspace "ws" with a second root "extra" beside it, a folder "outside" and a file "top.md"
// that no root holds, and links from inside the workspace to the outside.
class ReadScopeTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = stdfs::canonical(dir_).string();
    for (auto d : {"ws/sub", "extra", "outside"}) stdfs::create_directories(path(d));
    for (auto f : {"ws/notes.md", "ws/sub/a.md", "extra/e.md", "outside/secret.md", "top.md"}) write(f, "x");
    stdfs::create_directory_symlink("../outside", path("ws/out"));
    stdfs::create_symlink("../outside/secret.md", path("ws/leak.md"));
    stdfs::create_directory_symlink("sub", path("ws/inner"));
    stdfs::create_directory_symlink("/proc/self/root", path("ws/root"));
    stdfs::create_directory_symlink("../outside", path("ws/o[u]t"));  // a name that reads as a pattern
    scope_ = BindReadScope(path("ws"), {path("ws"), path("extra")}, sessionTools(path("ws")));
  }

  static std::string args(const std::string& key, const std::string& value) {
    return base::json::Marshal(base::json::Value{{key, value}});
  }

  ReadScope scope_;
};

TEST_F(ReadScopeTest, WhatEachReadToolReadsOutsideTheRoots) {
  const std::string secret = path("outside/secret.md");
  struct Case {
    std::string Tool, Args, Want;
  };
  const std::vector<Case> cases = {
      // inside: the workspace, a second root, a link that stays inside
      {"read_file", args("path", "notes.md"), ""},
      {"read_file", args("path", path("ws/sub/a.md")), ""},
      {"read_file", args("path", path("extra/e.md")), ""},
      {"read_file", args("path", "inner/a.md"), ""},
      {"read_file", args("path", "sub/../notes.md"), ""},
      // outside: a plain path, "..", a link to a file and through a linked folder, /proc/self/root
      {"read_file", args("path", secret), secret},
      {"read_file", args("path", "../outside/secret.md"), secret},
      {"read_file", args("path", "leak.md"), secret},
      {"read_file", args("path", "out/secret.md"), secret},
      {"read_file", args("path", "/proc/self/root" + secret), secret},
      {"read_file", args("path", "root" + secret), secret},
      // an absolute path is opened as written: ".." after a link climbs from the link's target
      {"read_file", args("path", path("ws/out/../top.md")), path("top.md")},
      // calls the tool refuses read nothing
      {"read_file", args("path", ""), ""},
      {"read_file", R"({"path":5})", ""},
      {"read_file", "not json", ""},
      // ls and grep read the working directory by default
      {"ls", "", ""},
      {"ls", "{}", ""},
      {"ls", args("path", "out"), path("outside")},
      {"grep", R"({"pattern":"x"})", ""},
      {"grep", base::json::Marshal(base::json::Value{{"pattern", "x"}, {"path", "../outside"}}),
       path("outside")},
      // glob: the folder its pattern starts from
      {"glob", args("pattern", "**/*.md"), ""},
      {"glob", args("pattern", ".s*"), ""},
      {"glob", args("pattern", "d*/*.md"), ""},
      {"glob", args("pattern", "sub/*.md"), ""},
      {"glob", args("pattern", "../outside/*.md"), path("outside")},
      {"glob", args("pattern", "out/**"), path("outside")},
      {"glob", args("pattern", path("outside") + "/*"), path("outside")},
      {"glob", args("pattern", "secret.md"), ""},
      {"glob", args("pattern", path("ws/*/../../outside/*")), path("outside/*")},
      // a wildcard of any kind ends the base; below it the glob follows no link
      {"glob", args("pattern", "o?t/*.md"), ""},
      {"glob", args("pattern", "o[u]t/*.md"), ""},
      {"glob", args("pattern", "../[o]utside/*"), dir_},
      {"glob", args("pattern", "../outside/[s]ecret.md"), path("outside")},
      // a "**" pattern walks from the folder before its "**", taken as written
      {"glob", args("pattern", "o[u]t/**"), path("outside")},
      {"glob", args("pattern", path("ws/out/../sub") + "/**"), ""},
      {"glob", args("pattern", "sub/a**"), ""},
      // the language-server tools clean an absolute path by its text before they open it
      {"lsp_hover", args("file", "leak.md"), secret},
      {"lsp_diagnostics", args("file", path("ws/out/../notes.md")), ""},
      {"lsp_definition", args("file", "notes.md"), ""},
      // other tools
      {"web_fetch", args("url", "file:///etc/passwd"), ""},
      {"bash", args("command", "cat " + secret), ""},
      {"write_file", args("path", secret), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutsideRead(scope_, c.Tool, c.Args), c.Want) << c.Tool << " " << c.Args;
  }
  // No root resolved: nothing is judged.
  EXPECT_EQ(
      OutsideRead(BindReadScope(path("ws"), {}, sessionTools(path("ws"))), "read_file", args("path", secret)),
      "");
  // A tool the scope was not told of reads nothing it judges.
  EXPECT_EQ(OutsideRead(BindReadScope(path("ws"), {path("ws")}, {}), "read_file", args("path", secret)), "");
}

// A tool that only reads and takes a path or a file must say so, or the gate would let it read
// anywhere without asking.
TEST_F(ReadScopeTest, EveryReadToolWithAPathDeclaresIt) {
  for (const auto& t : sessionTools(path("ws"))) {
    if (!t->ReadOnly()) continue;
    auto schema = base::json::Parse(t->Schema());
    ASSERT_TRUE(schema) << t->Name();
    const auto& props = (*schema)["properties"];
    for (const auto* key : {"path", "file"}) {
      if (!props.contains(key)) continue;
      const auto read = ReadPathOf(*t);
      ASSERT_TRUE(read) << t->Name() << " takes \"" << key << "\" but declares no read path";
      EXPECT_EQ(read->Arg, key) << t->Name();
    }
  }
}

// The places of secrets are asked about wherever the workspace is (here the home itself, and
// "/"), by what a call really reads: a link into one counts, a secret folder that is a link is
// known by where it leads, and a search that starts in a hidden folder holding one reaches it.
// An ordinary file of the home is not. A workspace the user opened inside such a place keeps
// its own reads.
TEST_F(ReadScopeTest, PlacesOfSecretsWhereverTheWorkspaceIs) {
  for (auto d : {"h/.ssh", "h/.config/penlark", "h/.config/other", "h/dotfiles/aws", "h/docs"}) {
    stdfs::create_directories(path(d));
  }
  for (auto f : {"h/.ssh/id_ed25519", "h/.git-credentials", "h/.config/penlark/credentials",
                 "h/dotfiles/aws/creds", "h/notes.md", "h/docs/a.md"}) {
    write(f, "x");
  }
  stdfs::create_directory_symlink("dotfiles/aws", path("h/.aws"));
  stdfs::create_symlink(".ssh/id_ed25519", path("h/key.md"));
  const std::string h = path("h");
  const std::vector<std::string> secrets = {h + "/.ssh", h + "/.git-credentials", h + "/.config/penlark",
                                            h + "/.aws", "/run/user/0"};
  struct Case {
    std::string Tool, Args, Want;
  };
  const std::vector<Case> cases = {
      {"read_file", args("path", h + "/.ssh/id_ed25519"), h + "/.ssh/id_ed25519"},
      {"read_file", args("path", ".git-credentials"), h + "/.git-credentials"},
      {"read_file", args("path", ".config/penlark/credentials"), h + "/.config/penlark/credentials"},
      {"read_file", args("path", "key.md"), h + "/.ssh/id_ed25519"},
      {"read_file", args("path", ".aws/creds"), h + "/dotfiles/aws/creds"},
      {"read_file", args("path", "dotfiles/aws/creds"), h + "/dotfiles/aws/creds"},
      {"grep", base::json::Marshal(base::json::Value{{"pattern", "x"}, {"path", ".ssh"}}), h + "/.ssh"},
      {"grep", base::json::Marshal(base::json::Value{{"pattern", "x"}, {"path", ".config"}}), h + "/.config"},
      {"ls", args("path", ".ssh"), h + "/.ssh"},
      {"glob", args("pattern", ".ssh/*"), h + "/.ssh"},
      // a wildcard that passes into a place names what it holds, whatever the place is called
      {"glob", args("pattern", ".s*/*"), h + "/.ssh"},
      {"glob", args("pattern", "dot*/a*/*"), h + "/dotfiles/aws"},
      // what is not a secret: an ordinary file or folder, the home searched (hidden folders skipped)
      {"read_file", args("path", "notes.md"), ""},
      {"read_file", args("path", ".config/other"), ""},
      {"grep", base::json::Marshal(base::json::Value{{"pattern", "x"}, {"path", "."}}), ""},
      {"grep", base::json::Marshal(base::json::Value{{"pattern", "x"}, {"path", "docs"}}), ""},
      {"glob", args("pattern", "**/*.md"), ""},
      {"glob", args("pattern", ".s*"), ""},
      {"glob", args("pattern", "d*/*.md"), ""},
  };
  for (const std::string& root : {h, std::string("/")}) {
    const ReadScope scope = BindReadScope(h, {root}, sessionTools(h), secrets);
    for (const auto& c : cases) {
      EXPECT_EQ(OutsideRead(scope, c.Tool, c.Args), c.Want) << root << ": " << c.Tool << " " << c.Args;
      if (!c.Want.empty()) {
        EXPECT_TRUE(HoldsSecrets(scope, c.Want)) << c.Want;
      }
    }
  }
  // Opened inside a place of secrets, a workspace reads its own files; the other places stay.
  const ReadScope inside =
      BindReadScope(h + "/.config/penlark", {h + "/.config/penlark"}, sessionTools(h), secrets);
  EXPECT_EQ(OutsideRead(inside, "read_file", args("path", "credentials")), "");
  EXPECT_EQ(OutsideRead(inside, "read_file", args("path", h + "/.ssh/id_ed25519")), h + "/.ssh/id_ed25519");
  EXPECT_TRUE(HoldsSecrets(inside, h + "/.ssh/id_ed25519"));
  // Without a list given, the sandbox's list is the one used.
  EXPECT_FALSE(BindReadScope(h, {h}, {}).Secrets.empty());
}

// The sandbox's own list, with the home as the workspace: what the user's tools keep of their
// credentials and sessions (browser profiles, a registry login, histories, a password manager's
// folder, git's credential cache socket, the display's cookie) is asked about, as is a place the
// user's settings add; as root, with "/" as the workspace, the system's password hashes too.
class HomeSecretsTest : public testsupport::TempHomeTest {};

TEST_F(HomeSecretsTest, WhatTheUsersToolsKeepIsAskedAbout) {
  const std::string h = stdfs::canonical(path("home")).string();
  const std::vector<std::string> secret = {".mozilla/firefox/p.default/cookies.sqlite",
                                           ".config/google-chrome/Default/Login Data",
                                           ".config/containers/auth.json",
                                           ".bash_history",
                                           ".local/share/fish/fish_history",
                                           ".python_history",
                                           ".config/rclone/rclone.conf",
                                           ".m2/settings.xml",
                                           ".terraform.d/credentials.tfrc.json",
                                           ".my.cnf",
                                           ".config/op/config",
                                           ".cache/git/credential/socket",
                                           ".Xauthority",
                                           "work/deploy.key"};
  const std::vector<std::string> plain = {"notes.md", ".config/other/settings", ".cache/pip/x",
                                          ".m2/repository/a.jar"};
  for (const auto& list : {secret, plain}) {
    for (const auto& f : list) {
      stdfs::create_directories(stdfs::path(h + "/" + f).parent_path());
      write("home/" + f, "x");
    }
  }
  auto read = [](const std::string& p) { return base::json::Marshal(base::json::Value{{"path", p}}); };
  for (const std::string& root : {h, std::string("/")}) {
    const ReadScope scope =
        BindReadScope(h, {root}, sessionTools(h), sandbox::SecretPlaces({"~/work/deploy.key"}));
    for (const auto& f : secret) EXPECT_EQ(OutsideRead(scope, "read_file", read(f)), h + "/" + f) << root;
    for (const auto& f : plain) EXPECT_EQ(OutsideRead(scope, "read_file", read(f)), "") << root << " " << f;
    if (root == "/" && ::access("/etc/shadow", R_OK) == 0) {
      EXPECT_EQ(OutsideRead(scope, "read_file", read("/etc/shadow")), "/etc/shadow");
    }
  }
}

}  // namespace
}  // namespace penlark::tool::builtin
