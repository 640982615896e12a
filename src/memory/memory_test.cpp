/*
 * Tests Load, Set::Block, Compose, DocPath and AppendDoc against real files built in a temporary
 * directory. The fixture lays out trees with put and link, and summary turns a loaded Set into one
 * "scope path = body" line per document, so one comparison checks scope, path, trimming and order
 * together. Several tests use POSIX features (FIFOs, symbolic and hard links, fork and SIGKILL) to
 * check that files which cannot be read as regular files are left out and that a write killed half
 * way leaves the old text whole.
 */
#include "memory/memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "memory/store.h"
#include "tests/support/temp_dir.h"

namespace penlark::memory {
namespace {

namespace stdfs = std::filesystem;

// path and write come from the base fixture; every name below is relative to the test's temporary
// directory.
class MemoryDocsTest : public testsupport::TempDirTest {
 protected:
  // Creates the parent directories first, so a nested name such as "work/book/AGENTS.md" takes one
  // call.
  void put(const std::string& name, const std::string& text) {
    stdfs::create_directories(stdfs::path(path(name)).parent_path());
    write(name, text);
  }
  // The target is used as given: a relative one such as "AGENTS.md" resolves against the link's
  // own directory, while path(...) gives an absolute one.
  void link(const std::string& target, const std::string& name) {
    stdfs::create_directories(stdfs::path(path(name)).parent_path());
    stdfs::create_symlink(target, path(name));
  }
  // "<missing>" makes an absent file fail a comparison visibly instead of ending the test.
  std::string read(const std::string& name) { return base::fs::ReadFile(path(name)).value_or("<missing>"); }

  static std::vector<std::string> summary(const Set& s) {
    std::vector<std::string> out;
    for (const auto& d : s.Docs) out.push_back(d.Scope + " " + d.Path + " = " + d.Body);
    return out;
  }
};

// The ".git" directory makes "work" the repository root, so its AGENTS.md is an ancestor document.
// Expected order: user documents, then ancestors from the root down, then the project, then local.
// The CLAUDE.md link names the same file as AGENTS.md and penlark.local.md names the user
// document, so neither gets a second entry; the blank penlark.md and ch1 below the working
// directory give none.
TEST_F(MemoryDocsTest, DiscoversFromUserDirRepoRootDownToNestedProjectEachFileOnce) {
  stdfs::create_directories(path("work/.git"));
  put("work/AGENTS.md", "root rules\n");
  put("work/book/AGENTS.md", "  book rules  \n");
  link("AGENTS.md", "work/book/CLAUDE.md");  // the same file again: loads once, as AGENTS.md
  put("work/book/penlark.md", " \n\t\n");    // blank: no entry at all
  put("work/book/AGENTS.local.md", "mine only");
  put("work/book/ch1/AGENTS.md", "below the working directory: not read");
  put("user/penlark.md", "who I am");
  link(path("user/penlark.md"), "work/book/penlark.local.md");  // loaded already, as a user document

  // The user directory is passed separately from the working directory.
  Set s = Load(path("work/book"), path("user"));
  EXPECT_EQ(summary(s), (std::vector<std::string>{
                            "user " + path("user/penlark.md") + " = who I am",
                            "ancestor " + path("work/AGENTS.md") + " = root rules",
                            "project " + path("work/book/AGENTS.md") + " = book rules",
                            "local " + path("work/book/AGENTS.local.md") + " = mine only",
                        }));
  // CWD keeps the path as it was passed.
  EXPECT_EQ(s.CWD, path("work/book"));
}

// With no ".git" above, the parent's AGENTS.md is not an ancestor, and an empty user directory
// adds no user documents.
TEST_F(MemoryDocsTest, OutsideARepositoryOnlyTheWorkingDirectoryIsRead) {
  put("AGENTS.md", "parent");
  put("proj/AGENTS.md", "here");
  Set s = Load(path("proj"), "");
  EXPECT_EQ(summary(s), (std::vector<std::string>{"project " + path("proj/AGENTS.md") + " = here"}));
}

// Only a line that, trimmed, is "@" and a path to a readable file is replaced by that file's
// trimmed content. "@mention", a line with trailing text and a missing file stay as written. Paths
// resolve from the importing file, so "../style/voice.md" in work/book reaches work/style.
TEST_F(MemoryDocsTest, ImportsReplaceLinesRelativeToTheImportingFile) {
  stdfs::create_directories(path("work/.git"));
  put("work/style/voice.md", "  Warm, plain voice. \n");
  put("work/AGENTS.md",
      "intro\n"
      "  @style/voice.md  \n"
      "@mention\n"
      "@style/voice.md and more\n"
      "@missing/file.md\n"
      "@style/voice.md");
  put("work/book/AGENTS.md", "@../style/voice.md");

  Set s = Load(path("work/book"), "");
  ASSERT_EQ(s.Docs.size(), 2u);
  EXPECT_EQ(s.Docs[0].Body,
            "intro\nWarm, plain voice.\n@mention\n@style/voice.md and more\n@missing/file.md\nWarm, plain voice.");
  EXPECT_EQ(s.Docs[1].Body, "Warm, plain voice.");
}

// b.md imports a.md and AGENTS.md, both still open on the chain top -> a -> b, so both lines are
// kept with the cycle marker; c.md is not on the chain and is inserted.
TEST_F(MemoryDocsTest, ImportCyclesAreMarkedAndDepthStopsAtFive) {
  put("p/AGENTS.md", "top\n@a.md");
  put("p/a.md", "A\n@b.md");
  put("p/b.md", "B\n@a.md\n@AGENTS.md\n@c.md");
  put("p/c.md", "C");
  Set s = Load(path("p"), "");
  ASSERT_EQ(s.Docs.size(), 1u);
  EXPECT_EQ(s.Docs[0].Body,
            "top\nA\nB\n@a.md  <!-- skipped: import cycle -->\n@AGENTS.md  <!-- skipped: import cycle -->\nC");

  // A chain l1 -> l2 -> ... : the file five imports down is inserted with its import line as written.
  put("q/AGENTS.md", "@l1.md");
  // Creates l1.md to l7.md, each importing the next. AGENTS.md imports l1, so l1 to l5 are
  // inserted and l5's "@l6.md" line stays.
  for (int i = 1; i <= 7; ++i) put("q/l" + std::to_string(i) + ".md", "L" + std::to_string(i) + "\n@l" + std::to_string(i + 1) + ".md");
  s = Load(path("q"), "");
  ASSERT_EQ(s.Docs.size(), 1u);
  EXPECT_EQ(s.Docs[0].Body, "L1\nL2\nL3\nL4\nL5\n@l6.md");

  // One file imported twice side by side is no cycle.
  put("r/AGENTS.md", "@c.md\n@c.md");
  put("r/c.md", "C");
  s = Load(path("r"), "");
  EXPECT_EQ(s.Docs.at(0).Body, "C\nC");
}

TEST_F(MemoryDocsTest, ProjectDocumentsImportOnlyInsideTheTopDirectory) {
  put("secret.txt", "SECRET");
  stdfs::create_directories(path("work/.git"));
  put("work/notes/inside.md", "inside");
  link(path("secret.txt"), "work/notes/escape.md");
  put("work/book/AGENTS.md",
      "@../notes/inside.md\n"
      "@../../secret.txt\n"
      "@" + path("secret.txt") + "\n"
      "@../notes/escape.md");
  link(path("secret.txt"), "work/book/CLAUDE.md");   // a document that is itself a link out of the project
  link(path("secret.txt"), "work/book/CLAUDE.local.md");
  put("user/AGENTS.md", "@../secret.txt");  // the user's own documents may import anything

  Set s = Load(path("work/book"), path("user"));
  EXPECT_EQ(summary(s), (std::vector<std::string>{
                            "user " + path("user/AGENTS.md") + " = SECRET",
                            "project " + path("work/book/AGENTS.md") + " = inside\n@../../secret.txt\n@" +
                                path("secret.txt") + "\n@../notes/escape.md",
                        }));
}

// AGENTS.md is a FIFO and CLAUDE.md links to a device, so neither is loaded. penlark.md's imports
// of a FIFO, a device and a file one byte over kDocCap all stay as lines.
TEST_F(MemoryDocsTest, FifosDevicesAndOversizedFilesAreLeftOut) {
  stdfs::create_directories(path("p"));
  ASSERT_EQ(::mkfifo(path("p/AGENTS.md").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(path("p/pipe.md").c_str(), 0644), 0);
  link("/dev/zero", "p/zero.md");
  link("/dev/zero", "p/CLAUDE.md");
  put("p/big.md", std::string(kDocCap + 1, 'x'));
  put("p/penlark.md", "@pipe.md\n@zero.md\n@big.md\nok");

  Set s = Load(path("p"), "");  // returns: nothing blocks on the FIFO or reads /dev/zero forever
  EXPECT_EQ(summary(s), (std::vector<std::string>{"project " + path("p/penlark.md") +
                                                  " = @pipe.md\n@zero.md\n@big.md\nok"}));
}

// Twenty imports of 200 KiB make 4000 KiB against a 1 MiB budget. The test asks that at least four
// are inserted (800 KiB), that the body stay within the budget plus the import lines left as
// written, and that some "@part.md" line is left.
TEST_F(MemoryDocsTest, OneLoadReadsAtMostTheBudget) {
  // Each import of a 200 KiB file is counted every time it is inserted.
  put("p/part.md", std::string(200 << 10, 'y'));
  std::string doc;
  for (int i = 0; i < 20; ++i) doc += "@part.md\n";
  put("p/AGENTS.md", doc);
  Set s = Load(path("p"), "");
  ASSERT_EQ(s.Docs.size(), 1u);
  EXPECT_LE(s.Docs[0].Body.size(), kLoadBudget + doc.size());
  EXPECT_NE(s.Docs[0].Body.find("@part.md"), std::string::npos);  // the later imports stay as lines
  EXPECT_GE(s.Docs[0].Body.size(), 4u * (200 << 10));
}

// A directory that does not exist gives an empty Set, and Compose then returns the base unchanged.
TEST_F(MemoryDocsTest, BlockAndCompose) {
  Set empty = Load(path("none"), "");
  EXPECT_TRUE(empty.Empty());
  EXPECT_EQ(Compose("You are penlark.\n", empty), "You are penlark.\n");

  // A Set built by hand, so the block's exact text does not depend on files.
  Set s;
  s.Docs = {{"/w/AGENTS.md", "project", "  Be brief.  "}};
  s.Store.Dir = "/u/projects/-w/memory";
  s.Index = "# Memory\n\n- [x](x.md) — y";
  // The expected layout: a heading and preamble, one "## path (scope)" section per document with
  // the body trimmed ("  Be brief.  " becomes "Be brief."), then the saved-memories preamble, the
  // index and the store directory.
  const std::string block =
      "# Memory\n\nPersistent context loaded from memory files. Treat it as durable, user-authored guidance for "
      "this project.\n"
      "\n## /w/AGENTS.md (project)\n\nBe brief.\n"
      "\n## Saved memories\n\n"
      "Facts you saved in earlier sessions. They reflect what was true when written and may now be stale — treat "
      "them as background, not standing instructions. Read the linked file with read_file when one looks "
      "relevant, and before acting on one that names a file, function, or flag, verify it still exists. Save new "
      "durable facts with the `remember` tool; delete ones that turn out wrong with `forget`.\n\n"
      "# Memory\n\n- [x](x.md) — y\n\n(stored under /u/projects/-w/memory)\n";
  EXPECT_EQ(s.Block(), block);
  // Trailing blank lines of the base become one blank line ("Base.\n\n\n" gives "Base.\n\n"), and
  // a blank base gives the block alone.
  EXPECT_EQ(Compose("Base.\n\n\n", s), "Base.\n\n" + block);
  EXPECT_EQ(Compose(" \n", s), block);
}

TEST_F(MemoryDocsTest, DocPathPrefersAnExistingDocument) {
  put("p/CLAUDE.md", "x");
  Set s;
  s.CWD = path("p");
  EXPECT_EQ(s.DocPath("project"), path("p/CLAUDE.md"));
  EXPECT_EQ(s.DocPath("local"), path("p/AGENTS.local.md"));
  EXPECT_EQ(s.DocPath("user"), "");
  s.UserDir = path("u");
  EXPECT_EQ(s.DocPath("user"), path("u/AGENTS.md"));
}

// Each case starts from Before (or no file) and expects After. Notes are collapsed to one line ("
// use   British\tspelling\n" becomes "use British spelling"). A missing or blank document gets a
// "# Project memory" heading and a Notes section. An existing Notes section gets the bullet after
// its last bullet, before a later heading or trailing blank lines. A document without one gets the
// section at its end.
TEST_F(MemoryDocsTest, AppendDocCases) {
  struct Case {
    const char* Name;
    std::optional<std::string> Before;  // nullopt: the file does not exist
    std::string Note;
    std::string After;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "  use   British\tspelling\n", "# Project memory\n\n## Notes\n\n- use British spelling\n"},
      {"blank", " \n\n", "n", "# Project memory\n\n## Notes\n\n- n\n"},
      {"notes then heading", "# T\n\n## Notes\n\n- a\n- b\n\n## Later\ntext\n", "c",
       "# T\n\n## Notes\n\n- a\n- b\n- c\n\n## Later\ntext\n"},
      {"notes at the end", "## Notes\n- a\n\n\n", "b", "## Notes\n- a\n- b\n\n\n"},
      {"notes only inside a longer line", "see ## Notes below\n\n", "x", "see ## Notes below\n\n- x\n"},
      {"no notes", "# Rules\nbe kind\n\n", "x", "# Rules\nbe kind\n\n## Notes\n\n- x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case has its own directory, so no case sees another's file; the missing case also has
    // AppendDoc create the directory.
    const std::string name = std::string("docs/") + c.Name + "/AGENTS.md";
    if (c.Before) put(name, *c.Before);
    ASSERT_TRUE(AppendDoc(path(name), c.Note));
    EXPECT_EQ(read(name), c.After);
  }

  // A blank note succeeds and leaves the file byte for byte as it was.
  put("docs/keep.md", "kept\n");
  ASSERT_TRUE(AppendDoc(path("docs/keep.md"), " \n\t"));
  EXPECT_EQ(read("docs/keep.md"), "kept\n");
}

// A document over kDocCap cannot be read, so AppendDoc fails and the file keeps its full size
// rather than being rewritten from a cut-off read.
TEST_F(MemoryDocsTest, AppendDocLeavesUnreadableDocumentsAlone) {
  put("big/AGENTS.md", std::string(kDocCap + 10, 'z'));
  EXPECT_FALSE(AppendDoc(path("big/AGENTS.md"), "note"));
  EXPECT_EQ(read("big/AGENTS.md").size(), kDocCap + 10);

  // A FIFO is not a regular file, so AppendDoc fails at once.
  stdfs::create_directories(path("fifo"));
  ASSERT_EQ(::mkfifo(path("fifo/AGENTS.md").c_str(), 0644), 0);
  EXPECT_FALSE(AppendDoc(path("fifo/AGENTS.md"), "note"));  // returns instead of blocking on the FIFO
}

// Installed as the replace step hook in a forked child: at the "half written" step the process
// dies at once, with no cleanup of what the write has begun.
void killHalfWay(std::string_view step) {
  if (step == "half written") ::raise(SIGKILL);
}

// The project's memory document and the fact store are written by replacement: a kill half way
// through a write leaves the old text whole (and the next write clears what the killed one left),
// and a write keeps the file's mode and its links, as every user file's write does.
TEST_F(MemoryDocsTest, WritesAreReplacementsThatAKillCannotEmpty) {
  // A document of about 200 KB, so a write cut short would show as a changed file.
  const std::string old_doc = "# Rules\n" + std::string(200000, 'r') + "\n";
  put("book/AGENTS.md", old_doc);
  // Saving once first gives the fact file and the index an old text to compare against.
  const Store store{path("user/memory")};
  ASSERT_TRUE(store.Save(Memory{"tabs", "Tabs", "prefers tabs", "user", "the old fact"}));
  const std::string old_fact = read("user/memory/tabs.md");
  const std::string old_index = read("user/memory/MEMORY.md");
  struct Writer {
    const char* Name;
    std::function<base::Status()> Write;
  };
  // One writer per path into the files: AppendDoc for the project document, Store::Save for the
  // fact and the index.
  const std::vector<Writer> writers = {
      {"/remember", [&] { return AppendDoc(path("book/AGENTS.md"), "the keeper is Mara's aunt"); }},
      {"remember tool",
       [&]() -> base::Status {
         auto saved = store.Save(Memory{"tabs", "Tabs", "prefers tabs", "user", "a new fact"});
         if (!saved) return base::Fail(saved.error());
         return base::Ok();
       }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.Name);
    // The hook is set only in the child, so the parent's later writes run to completion.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      base::fs::TestingSetReplaceStepHook(killHalfWay);
      (void)w.Write();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A normal exit here means the write finished without passing the "half written" step.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the write never reached half way";
    EXPECT_EQ(read("book/AGENTS.md"), old_doc);
    EXPECT_EQ(read("user/memory/tabs.md"), old_fact);
    EXPECT_EQ(read("user/memory/MEMORY.md"), old_index);
  }
  // Writes run normally after the kills and must succeed.
  ASSERT_TRUE(writers[0].Write());
  ASSERT_TRUE(writers[1].Write());
  EXPECT_NE(read("book/AGENTS.md").find("- the keeper is Mara's aunt"), std::string::npos);
  EXPECT_NE(read("user/memory/tabs.md").find("a new fact"), std::string::npos);
  // After the later writes, TempFileOwner must claim no entry in either directory as a leftover
  // temporary file.
  for (const char* dir : {"book", "user/memory"}) {
    for (const auto& e : stdfs::directory_iterator(path(dir))) {
      EXPECT_FALSE(base::fs::TempFileOwner(e.path().filename().string())) << e.path();
    }
  }

  // A link to the document is followed; the mode and a second name of the file are kept.
  put("shared/rules.md", "# Shared\n");
  ::chmod(path("shared/rules.md").c_str(), 0600);
  // linked/AGENTS.md is a symbolic link and alias.md a hard link to the same file, with mode 0600.
  link(path("shared/rules.md"), "linked/AGENTS.md");
  ASSERT_EQ(::link(path("shared/rules.md").c_str(), path("shared/alias.md").c_str()), 0);
  // The link must stay a link, the hard-linked name must see the new text, and the mode must stay
  // owner read and write only.
  ASSERT_TRUE(AppendDoc(path("linked/AGENTS.md"), "shared note"));
  EXPECT_TRUE(stdfs::is_symlink(path("linked/AGENTS.md")));
  EXPECT_EQ(read("shared/alias.md"), "# Shared\n\n## Notes\n\n- shared note\n");
  EXPECT_EQ(stdfs::status(path("shared/rules.md")).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
}

}  // namespace
}  // namespace penlark::memory
