#include "tool/builtin/read_scope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "lsp/manager.h"
#include "lsp/tools.h"
#include "tests/support/temp_dir.h"
#include "tool/builtin/workspace.h"

namespace penlark::tool::builtin {
namespace {

namespace stdfs = std::filesystem;

// Every tool a session can offer that is built here: the workspace tools and the language-server
// tools.
std::vector<std::shared_ptr<Tool>> sessionTools(const std::string& root) {
  std::vector<std::shared_ptr<Tool>> tools = Workspace{}.Tools({});
  for (auto& t : lsp::Tools(std::make_shared<lsp::Manager>(root, lsp::SpecTable{}))) tools.push_back(std::move(t));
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
  EXPECT_EQ(OutsideRead(BindReadScope(path("ws"), {}, sessionTools(path("ws"))), "read_file", args("path", secret)),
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

}  // namespace
}  // namespace penlark::tool::builtin
