// @-references against files in the working directory and the resources and prompts of a real
// tool server (server-everything over stdio).
#include "control/refs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "control/ops_fixture_test.h"
#include "plugin/peers_test.h"

namespace penlark::control {
namespace {

using agent::testing::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RefsTest : public testing::OpsTest {};

TEST_F(RefsTest, FilesDirectoriesAndTheirLimits) {
  const std::string png("\x89PNG\r\n\x1a\n rest", 13);
  std::string zero_at_100(200, 'a');
  zero_at_100[100] = '\0';
  std::string zero_at_9000(9100, 'a');
  zero_at_9000[9000] = '\0';
  write(project_ + "/notes.md", "the notes");
  write(project_ + "/big.txt", std::string(70000, 'b'));
  write(project_ + "/exact.txt", std::string(65536, 'e'));
  write(project_ + "/picture.dat", png);
  write(project_ + "/empty.webp", "");
  write(project_ + "/z100.bin", zero_at_100);
  write(project_ + "/z9000.txt", zero_at_9000);
  write(project_ + "/src/main.go", "package main");
  write(project_ + "/src/node_modules/dep/index.js", "x");
  write(project_ + "/src/.git/HEAD", "x");
  write(project_ + "/src/lib/util.go", "package lib");
  for (int i = 0; i < 150; ++i) write(project_ + "/many/f" + std::to_string(1000 + i), "");

  struct Case {
    std::string Path;
    std::string Want;  // the content, or its start when Prefix
    bool Prefix = false;
    bool Dir = false;
  };
  const Case cases[] = {
      {"notes.md", "the notes"},
      {"big.txt", std::string(65536, 'b') + "\n…[truncated; file is 70000 bytes]…"},
      {"exact.txt", std::string(65536, 'e')},
      {"picture.dat",
       "[image file picture.dat, mime=image/png, 13 bytes — image bytes are not inlined. Use an available MCP "
       "image/OCR/vision tool with this path when visual understanding is needed.]"},
      {"empty.webp", "[image file empty.webp, mime=image/webp, 0 bytes — image bytes are not inlined.", true},
      {"z100.bin", "[binary file z100.bin, 200 bytes — not shown]"},
      {"z9000.txt", zero_at_9000},
      {"src", "lib/\nlib/util.go\nmain.go\n", false, true},
      {"many", "f1000\nf1001\n", true, true},
  };
  for (const auto& cs : cases) {
    auto got = ReadFileRef(cs.Path);
    ASSERT_TRUE(got) << cs.Path << ": " << got.error().Message();
    EXPECT_EQ(got->Dir, cs.Dir) << cs.Path;
    if (cs.Prefix) {
      EXPECT_THAT(got->Content, StartsWith(cs.Want)) << cs.Path;
    } else {
      EXPECT_EQ(got->Content, cs.Want) << cs.Path;
    }
  }
  auto many = ReadFileRef("many").value().Content;
  EXPECT_THAT(many, ::testing::EndsWith("f1099\n\n…[truncated; directory has more entries]…"));
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 101);  // 100 entries, then the note
}

// A reference written inside the project is read beneath it: a link there that leads out of the
// project is not followed, one that stays inside is. A path written outside the project names
// what the user chose and is read as written.
TEST_F(RefsTest, LinksThatLeaveTheProject) {
  write(root_ + "/secret.txt", "the key");
  write(root_ + "/secretdir/k.txt", "a key in a folder");
  write(project_ + "/notes.md", "the notes");
  write(project_ + "/sub/s.md", "in sub");
  namespace stdfs = std::filesystem;
  stdfs::create_symlink("notes.md", project_ + "/inside.md");
  stdfs::create_symlink(root_ + "/secret.txt", project_ + "/leak.md");
  stdfs::create_symlink("../secret.txt", project_ + "/up.md");
  stdfs::create_symlink("missing.md", project_ + "/dangling.md");
  stdfs::create_directory_symlink(root_ + "/secretdir", project_ + "/docs");
  stdfs::create_directory_symlink("sub", project_ + "/inner");
  const std::string here = stdfs::current_path().string();  // the project, as the kernel names it
  struct Case {
    std::string Path;
    std::string Want;  // the content, or the start of the error
    bool Fails = false;
  };
  const Case cases[] = {
      {"inside.md", "the notes"},
      {"inner", "s.md\n"},
      {"inner/s.md", "in sub"},
      {"leak.md", here + "/leak.md leads outside " + here + " through a link", true},
      {"up.md", here + "/up.md leads outside " + here + " through a link", true},
      {"sub/../leak.md", here + "/leak.md leads outside", true},
      {"docs", "docs leads outside the project through a link", true},
      {"docs/k.txt", here + "/docs/k.txt leads outside", true},
      {"dangling.md", "stat dangling.md", true},
      {root_ + "/secret.txt", "the key"},
      {"../secret.txt", "the key"},
  };
  for (const auto& cs : cases) {
    auto got = ReadFileRef(cs.Path);
    if (cs.Fails) {
      ASSERT_FALSE(got) << cs.Path;
      EXPECT_THAT(got.error().Message(), StartsWith(cs.Want)) << cs.Path;
    } else {
      ASSERT_TRUE(got) << cs.Path << ": " << got.error().Message();
      EXPECT_EQ(got->Content, cs.Want) << cs.Path;
    }
  }
}

TEST_F(RefsTest, ResolveRefsBuildsBlocksAndNotes) {
  write(project_ + "/notes.md", "the notes");
  write(project_ + "/srv:thing", "a file with a colon");
  write(project_ + "/.penlark/attachments/clipboard-1.png", "png");
  ASSERT_EQ(::mkfifo((project_ + "/pipe").c_str(), 0600), 0);
  auto c = make();
  struct Case {
    std::string Text;
    std::string Blocks;
    std::vector<std::string> Notes;
  };
  const Case cases[] = {
      {"see @notes.md, then @notes.md.", "<file path=\"notes.md\">\nthe notes\n</file>", {}},
      {"mail me@example.com", "", {}},
      {"mail x@notes.md", "<file path=\"notes.md\">\nthe notes\n</file>", {}},
      {"@srv:thing", "<file path=\"srv:thing\">\na file with a colon\n</file>", {}},
      {"@nosrv:thing", "", {}},
      // A FIFO would block the turn: it becomes a note; the block text has no leading blank line.
      {"@pipe and @notes.md", "<file path=\"notes.md\">\nthe notes\n</file>", {"@pipe — not a regular file"}},
      {"@/dev/null", "", {"@/dev/null — not a regular file"}},
      {"@.penlark/attachments/clipboard-1.png",
       "<image path=\".penlark/attachments/clipboard-1.png\">\n[image attachment available at "
       "@.penlark/attachments/clipboard-1.png; use an image/OCR/vision MCP tool if visual understanding is "
       "needed]\n</image>",
       {}},
  };
  for (const auto& cs : cases) {
    auto got = c->ResolveRefs(base::Context::Background(), cs.Text);
    EXPECT_EQ(got.Blocks, cs.Blocks) << cs.Text;
    EXPECT_EQ(got.Notes, cs.Notes) << cs.Text;
    EXPECT_EQ(c->HasRefs(cs.Text), !cs.Blocks.empty() || !cs.Notes.empty()) << cs.Text;
  }
  auto two = c->ResolveRefs(base::Context::Background(), "@notes.md @srv:thing");
  EXPECT_EQ(two.Blocks,
            "<file path=\"notes.md\">\nthe notes\n</file>\n\n<file path=\"srv:thing\">\na file with a colon\n</file>");
}

TEST_F(RefsTest, TokensAndPastedLines) {
  EXPECT_THAT(ParseRefTokens("a @x, @y). @x @ @@z @w!?"), ElementsAre("x", "y", "@z", "w"));
  write(project_ + "/my file.md", "x");
  struct Case {
    std::string Line;
    std::string Want;
    bool Ok;
  };
  const Case cases[] = {
      {"'" + project_ + "/my file.md'", "@" + project_ + "/my file.md", true},
      {"  \"" + project_ + "/my file.md\"  ", "@" + project_ + "/my file.md", true},
      {project_, "", false},  // a directory stays as typed
      {project_ + "/missing", "", false},
      {"", "", false},
  };
  for (const auto& cs : cases) {
    auto [ref, ok] = FileRefLine(cs.Line);
    EXPECT_EQ(ok, cs.Ok) << cs.Line;
    EXPECT_EQ(ref, cs.Want) << cs.Line;
  }
}

TEST_F(RefsTest, ServerResourcesAndPrompts) {
  auto host = std::make_shared<plugin::Host>();
  ASSERT_TRUE(host->Add(base::Context::Background(), plugin::testing::EverythingSpec("ev")));
  host->StartPhaseB(base::Context::Background(), event::Nop);
  ASSERT_TRUE(Eventually([&] { return !host->Resources().empty() && !host->Prompts().empty(); }, std::chrono::seconds(20)));
  std::string uri;
  for (const auto& r : host->Resources())
    if (r.URI.find("/text/") != std::string::npos && uri.empty()) uri = r.URI;
  if (uri.empty()) uri = host->Resources().front().URI;
  Options o;
  o.Host = host;
  auto c = make(std::move(o));

  auto got = c->ResolveRefs(base::Context::Background(), "read @ev:" + uri + " and @ev:");
  EXPECT_THAT(got.Blocks, StartsWith("<resource ref=\"@ev:" + uri + "\">\n"));
  EXPECT_TRUE(got.Notes.empty());
  auto missing = c->ResolveRefs(base::Context::Background(), "@ev:test://no/such/resource");
  EXPECT_TRUE(missing.Blocks.empty());
  ASSERT_EQ(missing.Notes.size(), 1u);
  EXPECT_THAT(missing.Notes[0], StartsWith("@ev:test://no/such/resource — "));

  // A prompt declaring two arguments takes the first two words; the third is dropped.
  auto p = c->MCPPrompt(base::Context::Background(), "/mcp__ev__args-prompt Lyon France extra");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->Found);
  EXPECT_THAT(p->Text, HasSubstr("Lyon"));
  EXPECT_THAT(p->Text, HasSubstr("France"));
  EXPECT_THAT(p->Text, ::testing::Not(HasSubstr("extra")));
  EXPECT_FALSE(c->MCPPrompt(base::Context::Background(), "/mcp__ev__nope").value().Found);
  auto done = submitTurn(*c, "/mcp__ev__args-prompt Paris");
  EXPECT_FALSE(done.Err);
  EXPECT_THAT(lastPrompt(), HasSubstr("Paris"));
  host->Close();
}

}  // namespace
}  // namespace penlark::control
