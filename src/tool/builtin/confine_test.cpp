#include "tool/builtin/confine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/fs.h"
#include "tests/support/process_probe.h"
#include "tool/builtin/files.h"
#include "tool/tool.h"

namespace penlark::tool::builtin {
namespace {

namespace stdfs = std::filesystem;

TEST(ResolveInTest, Table) {
  struct Case {
    std::string Work, Path, Want;
  };
  for (const auto& c : std::vector<Case>{
           {"/w", "", "/w"},
           {"/w", ".", "/w"},
           {"/w", "notes/a.md", "/w/notes/a.md"},
           {"/w", "/etc/x", "/etc/x"},
           {"/w", "../x", "/x"},
           {"/w", "a/../b", "/w/b"},
           {"", "", ""},
           {"", "rel/a", "rel/a"},
           {"", "../x", "../x"},
       }) {
    EXPECT_EQ(ResolveIn(c.Work, c.Path), c.Want) << c.Work << " " << c.Path;
  }
}

class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/penlark-confine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The temporary folder may itself lie behind a link: compare against real paths.
    base_ = *base::fs::RealPath(tmpl);
    w_ = base_ + "/w";
    out_ = base_ + "/elsewhere";
    stdfs::create_directories(w_ + "/sub");
    stdfs::create_directories(base_ + "/w-evil");
    stdfs::create_directories(out_);
    ASSERT_TRUE(base::fs::WriteFile(out_ + "/secret", "outside"));
    stdfs::create_directory_symlink(out_, w_ + "/link-out");
    stdfs::create_directory_symlink(w_ + "/sub", w_ + "/link-in");
    stdfs::create_symlink(out_ + "/not-yet", w_ + "/dangling-out");
    stdfs::create_symlink(w_ + "/sub/not-yet", w_ + "/dangling-in");
    stdfs::create_symlink("loop-b", w_ + "/loop-a");
    stdfs::create_symlink("loop-a", w_ + "/loop-b");
    stdfs::create_directory_symlink(w_, base_ + "/w-alias");
  }
  void TearDown() override { stdfs::remove_all(base_); }

  std::string outsideText(const std::string& path) {
    return "path \"" + path + "\" is outside the workspace (writes are confined to " + w_ +
           "); write inside it, or widen [sandbox] workspace_root / allow_write in penlark.toml";
  }

  std::string base_, w_, out_;
};

TEST_F(ConfineTest, Table) {
  const WriteRoots roots = BindRoots({w_});
  struct Case {
    std::string Path;
    bool Ok;
    std::string Rel;  // where the write goes beneath the root
  };
  for (const auto& c : std::vector<Case>{
           {w_, true, "."},
           {w_ + "/a.md", true, "a.md"},
           {w_ + "/new-dir/sub/file.md", true, "new-dir/sub/file.md"},  // missing components
           {w_ + "/..draft", true, "..draft"},
           {w_ + "/sub/../a.md", true, "a.md"},
           {w_ + "/../elsewhere/secret", false, ""},
           {base_ + "/w-evil/a", false, ""},  // prefix sibling
           {w_ + "/link-out/file", false, ""},
           {w_ + "/link-out/secret", false, ""},
           {w_ + "/link-in/file", true, "sub/file"},
           {w_ + "/dangling-out", false, ""},  // judged by its target
           {w_ + "/dangling-in", true, "sub/not-yet"},
           {w_ + "/loop-a", true, "loop-a"},         // a loop is judged by its directory
           {base_ + "/w-alias/a.md", true, "a.md"},  // a root spelled through a link
           {"/etc/passwd", false, ""},
       }) {
    SCOPED_TRACE(c.Path);
    auto t = Confine(roots, c.Path);
    ASSERT_EQ(t.has_value(), c.Ok) << (t ? t->Rel : t.error().Message());
    if (c.Ok) {
      EXPECT_EQ(t->Root, w_);
      EXPECT_EQ(t->Rel, c.Rel);
    } else {
      EXPECT_EQ(t.error().Message(), outsideText(c.Path));
    }
  }
}

TEST_F(ConfineTest, RootsThroughLinksNoRootsAndFailingClosed) {
  // A root given through a link contains paths under either spelling.
  const WriteRoots alias = BindRoots({base_ + "/w-alias"});
  EXPECT_TRUE(Confine(alias, w_ + "/a"));
  EXPECT_TRUE(Confine(alias, base_ + "/w-alias/a"));
  // No roots configured: everything passes and goes where it was named.
  auto free = Confine(BindRoots({}), "/etc/x");
  ASSERT_TRUE(free);
  EXPECT_EQ(free->Root, "");
  EXPECT_EQ(free->Rel, "/etc/x");
  // Roots configured but none resolves: refused.
  WriteRoots none{.Real = {}, .Configured = true};
  auto refused = Confine(none, w_ + "/a");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("none of the configured write roots resolves"), std::string::npos);
}

// A link swapped in after the check cannot redirect the write: the writer opens beneath the root.
TEST_F(ConfineTest, LinkSwappedInAfterTheCheckDoesNotWriteOutside) {
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "openat walk" : "openat2");
    base::fs::TestingDisableOpenat2(walk);
    stdfs::create_directories(w_ + "/victim");
    auto t = Confine(BindRoots({w_}), w_ + "/victim/secret");
    ASSERT_TRUE(t);
    stdfs::remove_all(w_ + "/victim");
    stdfs::create_directory_symlink(out_, w_ + "/victim");
    EXPECT_FALSE(MkdirParents(*t));
    EXPECT_FALSE(WriteTo(base::Context::Background(), *t, "pwned"));
    EXPECT_EQ(*base::fs::ReadFile(out_ + "/secret"), "outside");
    stdfs::remove(w_ + "/victim");

    // The final element swapped for a link to the outside.
    auto f = Confine(BindRoots({w_}), w_ + "/plain.txt");
    ASSERT_TRUE(f);
    stdfs::create_symlink(out_ + "/secret", w_ + "/plain.txt");
    EXPECT_FALSE(WriteTo(base::Context::Background(), *f, "pwned"));
    EXPECT_EQ(*base::fs::ReadFile(out_ + "/secret"), "outside");
    stdfs::remove(w_ + "/plain.txt");
  }
  base::fs::TestingDisableOpenat2(false);
}

// The root, or the folder above it, swapped for a link while writes run: no write lands outside,
// and once the root is back in place writes go on.
TEST_F(ConfineTest, RootSwappedDuringWritesNeverWritesOutside) {
  struct Flip {
    const char* Name;
    std::string Root;     // the bound write root
    std::string Swapped;  // the folder the flipper replaces by a link
    std::string Target;   // where the link leads
    std::string Landing;  // where a write through the link would land
  };
  stdfs::create_directories(base_ + "/p/w");
  stdfs::create_directories(base_ + "/q/w");
  for (const auto& f : std::vector<Flip>{
           {"the root", w_, w_, out_, out_ + "/f.txt"},
           {"its parent", base_ + "/p/w", base_ + "/p", base_ + "/q", base_ + "/q/w/f.txt"},
       }) {
    SCOPED_TRACE(f.Name);
    const WriteRoots roots = BindRoots({f.Root});
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
      const std::string saved = f.Swapped + ".saved";
      for (int i = 0; i < 200000 && !stop.load(); ++i) {
        ::rename(f.Swapped.c_str(), saved.c_str());
        ::symlink(f.Target.c_str(), f.Swapped.c_str());
        ::unlink(f.Swapped.c_str());
        ::rename(saved.c_str(), f.Swapped.c_str());
      }
    });
    int outside = 0;
    for (int i = 0; i < 1000; ++i) {
      if (auto t = Confine(roots, f.Root + "/f.txt")) (void)WriteTo(base::Context::Background(), *t, "x");
      if (::unlink(f.Landing.c_str()) == 0) ++outside;
    }
    stop = true;
    flipper.join();
    EXPECT_EQ(outside, 0);
    auto t = Confine(roots, f.Root + "/f.txt");
    ASSERT_TRUE(t);
    EXPECT_TRUE(WriteTo(base::Context::Background(), *t, "after"));
    EXPECT_EQ(*base::fs::ReadFile(f.Root + "/f.txt"), "after");
  }
}

// The writers replace a file whole: a new inode with the old one's mode, a link written through
// to its target, and other names of a hard-linked file reached.
TEST_F(ConfineTest, WritesReplaceTheFileAndKeepItsMode) {
  const WriteRoots roots = BindRoots({w_});
  ASSERT_TRUE(base::fs::WriteFile(w_ + "/sub/ch1.md", "old"));
  ASSERT_EQ(::chmod((w_ + "/sub/ch1.md").c_str(), 0640), 0);
  stdfs::create_symlink("sub/ch1.md", w_ + "/current.md");
  auto t = Confine(roots, w_ + "/current.md");
  ASSERT_TRUE(t);
  ASSERT_TRUE(WriteTo(base::Context::Background(), *t, "new"));
  EXPECT_TRUE(stdfs::is_symlink(w_ + "/current.md"));
  EXPECT_EQ(*base::fs::ReadFile(w_ + "/sub/ch1.md"), "new");
  EXPECT_EQ(stdfs::status(w_ + "/sub/ch1.md").permissions(), stdfs::perms(0640));

  ASSERT_EQ(::link((w_ + "/sub/ch1.md").c_str(), (w_ + "/ch1-alias.md").c_str()), 0);
  ASSERT_TRUE(WriteTo(base::Context::Background(), *t, "newer"));
  EXPECT_EQ(*base::fs::ReadFile(w_ + "/ch1-alias.md"), "newer");

  // Unconfined, a link is written through to its target too.
  auto free = Confine(BindRoots({}), w_ + "/current.md");
  ASSERT_TRUE(free);
  ASSERT_TRUE(WriteTo(base::Context::Background(), *free, "unconfined"));
  EXPECT_TRUE(stdfs::is_symlink(w_ + "/current.md"));
  EXPECT_EQ(*base::fs::ReadFile(w_ + "/ch1-alias.md"), "unconfined");
}

// A write in a folder where an interrupted write of a hard-linked file left its old text tells of
// it: the user through the call's notice callback, the model in the returned text, with the file
// and the copy named. Copies of a writer still running, and those of other folders, are not
// told; nothing is removed.
TEST_F(ConfineTest, WritesTellOfOldTextThatAnInterruptedWriteLeft) {
  const pid_t ended = testsupport::EndedPid();
  ASSERT_GT(ended, 0);
  ASSERT_TRUE(base::fs::WriteFile(w_ + "/sub/ch2.md", "cut sho"));
  const std::string left = w_ + "/sub/" + base::fs::BackupNameOf("ch2.md", ended, 4);
  const std::string running = w_ + "/sub/" + base::fs::BackupNameOf("ch1.md", 1, 5);  // pid 1 runs
  const std::string elsewhere = w_ + "/" + base::fs::BackupNameOf("top.md", ended, 6);
  for (const auto& p : {left, running, elsewhere}) ASSERT_TRUE(base::fs::WriteFile(p, "the old text"));

  for (bool confined : {true, false}) {
    SCOPED_TRACE(confined ? "confined" : "unconfined");
    // The session's memory of what it was told, as the agent keeps it.
    std::vector<std::string> told;
    const auto ctx = tool::WithNotice(base::Context::Background(), [&](const std::string& t) {
      if (std::find(told.begin(), told.end(), t) != told.end()) return false;
      told.push_back(t);
      return true;
    });
    auto t = Confine(confined ? BindRoots({w_}) : BindRoots({}), w_ + "/sub/ch1.md");
    ASSERT_TRUE(t);
    auto wrote = WriteTo(ctx, *t, "new");
    ASSERT_TRUE(wrote) << wrote.error().Message();
    ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
    EXPECT_NE(told[0].find(w_ + "/sub/ch2.md: "), std::string::npos) << told[0];
    EXPECT_NE(told[0].find(left), std::string::npos) << told[0];
    EXPECT_EQ(*wrote, "\n" + told[0]);
    // The next write in that folder says nothing more of the same copy.
    auto again = WriteTo(ctx, *t, "newer");
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, "");
    EXPECT_EQ(told.size(), 1u);
  }
  for (const auto& p : {left, running, elsewhere}) EXPECT_EQ(*base::fs::ReadFile(p), "the old text");

  // A folder without such a copy adds nothing to the result.
  stdfs::create_directories(w_ + "/calm");
  auto quiet = Confine(BindRoots({w_}), w_ + "/calm/plain.md");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(WriteTo(base::Context::Background(), *quiet, "x").value_or("?"), "");
}

}  // namespace
}  // namespace penlark::tool::builtin
