#include "checkpoint/checkpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "tests/support/temp_dir.h"

namespace penlark::checkpoint {
namespace {

namespace stdfs = std::filesystem;
namespace encoding = fileutil::encoding;
using namespace std::string_literals;

diff::Change modify(const std::string& path, const std::string& old_text) {
  return diff::Change{.Path = path, .Kind = std::string(diff::kKindModify), .OldText = old_text};
}

diff::Change create(const std::string& path) {
  return diff::Change{.Path = path, .Kind = std::string(diff::kKindCreate)};
}

class CheckpointTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ws_ = path("ws");
    ckdir_ = path("session.ckpt");
    stdfs::create_directories(ws_);
  }

  std::string read(const std::string& full) const {
    auto data = base::fs::ReadFile(full);
    return data ? *data : "<missing>";
  }
  std::string readWs(const std::string& name) const { return read(ws_ + "/" + name); }
  void writeWs(const std::string& name, const std::string& data) const {
    ASSERT_TRUE(base::fs::WriteFile(ws_ + "/" + name, data));
  }

  // What an editing tool does: its preview decodes the file, the store sees the change, then the
  // tool writes the new bytes.
  void edit(Store& s, const std::string& name, const std::string& new_bytes) const {
    const std::string old = read(ws_ + "/" + name);
    s.Snapshot(modify(name, encoding::Decode(old, encoding::Detect(old))));
    writeWs(name, new_bytes);
  }

  std::vector<std::string> ckFiles() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(ckdir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string ws_;
  std::string ckdir_;
};

// A file in each encoding is edited in one turn and rewound, byte for byte, by the store that
// recorded it (memory only) and by a new store that loads the checkpoint file.
TEST_F(CheckpointTest, RestoresEveryEncodingByteForByte) {
  const std::string utf16 = "Chapter one: the river, 第一章\n";
  struct Case {
    const char* Name;
    std::string Bytes;
    encoding::Kind Kind;  // what detection must make of the bytes
    bool KeepsBytes;      // whether the record needs the exact bytes
  } cases[] = {
      {"utf8.md", "第一章 河流\n", encoding::Kind::UTF8, false},
      {"bom.md", "\xEF\xBB\xBFtitle\n", encoding::Kind::UTF8BOM, false},
      {"gb.txt", "\xD6\xD0\xCE\xC4\xD5\xC2\xBD\xDA\n", encoding::Kind::GB18030, false},
      {"le-bom.txt", encoding::Encode(utf16, encoding::Kind::UTF16LEBOM), encoding::Kind::UTF16LEBOM, false},
      {"be.txt", encoding::Encode(utf16, encoding::Kind::UTF16BE), encoding::Kind::UTF16BE, false},
      // Latin-1, Shift-JIS and binary data: not UTF-8, so taken for GB18030.
      {"latin1.txt", "caf\xE9 na\xEFve \xFC\xE9\xE9\n", encoding::Kind::GB18030, true},
      {"sjis.txt", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD \xB1\n", encoding::Kind::GB18030, true},
      {"blob.bin", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\xFF\xFE\x80"s, encoding::Kind::GB18030, true},
  };
  for (bool on_disk : {false, true}) {
    SCOPED_TRACE(on_disk ? "reloaded from disk" : "memory only");
    stdfs::remove_all(ckdir_);
    auto s = New(on_disk ? ckdir_ : "", ws_);
    s->Begin(0, "rewrite everything", 1);
    for (const auto& c : cases) {
      writeWs(c.Name, c.Bytes);
      ASSERT_EQ(encoding::Detect(c.Bytes), c.Kind) << c.Name;
      edit(*s, c.Name, "new text\n");
    }
    // A pre-image taken as the file's raw bytes (as a range deletion does) is kept exactly too.
    const std::string raw = "\xC0\xC1 raw \xF5\n";
    writeWs("raw.bin", raw);
    s->Snapshot(modify("raw.bin", raw));
    writeWs("raw.bin", "");

    auto reader = on_disk ? New(ckdir_, ws_) : s;
    auto res = reader->RestoreCode(0);
    EXPECT_FALSE(res.Err) << res.Err->Message();
    EXPECT_EQ(res.Restored.size(), std::size(cases) + 1);
    for (const auto& c : cases) EXPECT_EQ(readWs(c.Name), c.Bytes) << c.Name;
    EXPECT_EQ(readWs("raw.bin"), raw);

    if (on_disk) {
      // Text that round-trips keeps the plain form; only the others carry bytes.
      auto ck = Unmarshal(read(ckdir_ + "/turn-0.json"));
      ASSERT_TRUE(ck);
      ASSERT_EQ(ck->Files.size(), std::size(cases) + 1);
      for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(ck->Files[i].Encoding, cases[i].Kind) << cases[i].Name;
        EXPECT_EQ(ck->Files[i].Bytes.has_value(), cases[i].KeepsBytes) << cases[i].Name;
      }
      EXPECT_TRUE(ck->Files.back().Bytes);
    }
  }
}

TEST_F(CheckpointTest, FileFormat) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  Checkpoint c{.Turn = 3, .Prompt = "fix <b> & \"c\"", .MsgIndex = 4};
  c.Time = base::timefmt::ParseRFC3339("2026-03-01T06:05:09.1234Z").value();
  EXPECT_EQ(Marshal(c),
            R"({"turn":3,"time":"2026-03-01T14:05:09.1234+08:00","prompt":"fix \u003cb\u003e \u0026 \"c\"",)"
            R"("msgIndex":4,"files":null})");
  c.Files = {{.Path = "a.md", .Content = "x", .Encoding = encoding::Kind::GB18030},
             {.Path = "new.md"},
             {.Path = "b.bin", .Content = "\xEF\xBF\xBD", .Encoding = encoding::Kind::Unknown, .Bytes = "\xFF\x00\x01"s}};
  const std::string text = Marshal(c);
  EXPECT_EQ(text,
            R"({"turn":3,"time":"2026-03-01T14:05:09.1234+08:00","prompt":"fix \u003cb\u003e \u0026 \"c\"",)"
            R"("msgIndex":4,"files":[{"path":"a.md","content":"x","encoding":4},{"path":"new.md","content":null},)"
            R"({"path":"b.bin","content":"�","encoding":5,"bytes":"/wAB"}]})");
  EXPECT_EQ(Unmarshal(text), c);
  ::unsetenv("TZ");
  ::tzset();

  // Files written before the bytes key existed, and null members, still read.
  auto old = Unmarshal(R"({"turn":2,"time":"2026-03-01T14:05:09+08:00","prompt":null,"msgIndex":7,)"
                       R"("files":[{"path":"a.md","content":"x","encoding":2}],"extra":1})");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Files, (std::vector<FileSnap>{{.Path = "a.md", .Content = "x", .Encoding = encoding::Kind::UTF16LEBOM}}));
  for (const char* bad : {"[]", R"({"turn":"3"})", R"({"time":"yesterday"})", R"({"files":{}})",
                          R"({"files":[{"bytes":"abc"}]})", "{"}) {
    EXPECT_FALSE(Unmarshal(bad)) << bad;
  }
}

TEST_F(CheckpointTest, WritesEachTurnWholeAndAtomically) {
  auto s = New(ckdir_, ws_);
  EXPECT_EQ(s->NextTurn(), 0);
  s->Begin(0, "first", 1);
  ASSERT_EQ(ckFiles(), std::vector<std::string>{"turn-0.json"});
  struct stat st {};
  ASSERT_EQ(::stat((ckdir_ + "/turn-0.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Unmarshal(read(ckdir_ + "/turn-0.json"))->Files.empty());

  writeWs("a.md", "v0");
  edit(*s, "a.md", "v1");
  edit(*s, "./a.md", "v2");  // the same file named another way: still the first pre-image
  edit(*s, "a.md", "v3");
  s->Snapshot(create("b.md"));
  writeWs("b.md", "new");
  s->Snapshot(modify("", "ignored"));

  auto ck = Unmarshal(read(ckdir_ + "/turn-0.json"));
  ASSERT_TRUE(ck);
  EXPECT_EQ(ck->Prompt, "first");
  EXPECT_EQ(ck->Files, (std::vector<FileSnap>{{.Path = "a.md", .Content = "v0", .Encoding = encoding::Kind::UTF8},
                                               {.Path = "b.md"}}));
  EXPECT_EQ(ckFiles(), std::vector<std::string>{"turn-0.json"});  // no temporary file left

  auto res = s->RestoreCode(0);
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(res.Restored, std::vector<std::string>{"a.md"});
  EXPECT_EQ(res.Removed, std::vector<std::string>{"b.md"});
  EXPECT_EQ(readWs("a.md"), "v0");
  EXPECT_FALSE(base::fs::Exists(ws_ + "/b.md"));
  // Already gone: nothing to report, no error.
  res = s->RestoreCode(0);
  EXPECT_TRUE(res.Removed.empty());
  EXPECT_FALSE(res.Err);
}

// A rewind killed at the first change of a file leaves that file whole, as it was before the
// rewind; the next rewind then restores it, keeping its mode and the link that leads to it, and
// takes away what the killed one left. The kill comes from the kernel: a child process restores
// under a file-size limit of 0 bytes, so its first byte written to any file ends it (SIGXFSZ).
TEST_F(CheckpointTest, ARewindKilledMidwayNeverCutsTheFile) {
  const std::string before = std::string(64 * 1024, 'b') + "\nthe end of the chapter\n";
  struct Case {
    const char* What;
    bool Workspace;    // a store with a workspace root, or without one (an absolute path)
    bool ThroughLink;  // the tool named a link to the file
  } cases[] = {
      {"in a workspace", true, false},
      {"through a link", true, true},
      {"without a workspace", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    stdfs::remove_all(ws_);
    stdfs::create_directories(ws_ + "/book");
    writeWs("book/draft.md", before);
    ASSERT_EQ(::chmod((ws_ + "/book/draft.md").c_str(), 0600), 0);
    std::string name = c.ThroughLink ? "draft-link.md" : "book/draft.md";
    if (c.ThroughLink) stdfs::create_symlink("book/draft.md", ws_ + "/draft-link.md");
    if (!c.Workspace) name = ws_ + "/" + name;

    auto s = New("", c.Workspace ? ws_ : "");
    s->Begin(0, "p", 0);
    s->Snapshot(modify(name, before));
    writeWs("book/draft.md", "after");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit none{.rlim_cur = 0, .rlim_max = 0};
      ::setrlimit(RLIMIT_CORE, &none);
      ::setrlimit(RLIMIT_FSIZE, &none);
      s->RestoreCode(0);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the restore was not cut short";
    EXPECT_EQ(readWs("book/draft.md"), "after");

    auto res = s->RestoreCode(0);
    EXPECT_FALSE(res.Err) << res.Err->Message();
    EXPECT_EQ(readWs("book/draft.md"), before);
    struct stat st {};
    ASSERT_EQ(::stat((ws_ + "/book/draft.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (c.ThroughLink) {
      EXPECT_TRUE(stdfs::is_symlink(ws_ + "/draft-link.md"));
    }
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(ws_ + "/book")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"draft.md"});
  }
}

// Checkpoints copy the user's text: the folder is the user's alone whether this version made it
// or an older one did (0755, with a 0644 checkpoint in it), and a rewritten checkpoint is too.
TEST_F(CheckpointTest, CheckpointsAreTheUsersAlone) {
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  const std::string older = path("older.ckpt");
  stdfs::create_directories(older);
  ::chmod(older.c_str(), 0755);
  ASSERT_TRUE(base::fs::WriteFile(older + "/turn-0.json", Marshal(Checkpoint{.Turn = 0, .Prompt = "p"}), 0644));
  for (const auto& [dir, written] : {std::pair{ckdir_, "turn-0.json"}, std::pair{older, "turn-1.json"}}) {
    SCOPED_TRACE(dir);
    auto s = New(dir, ws_);
    s->Begin(s->NextTurn(), "secret prompt", 1);
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_EQ(mode(dir + "/" + written), 0600u);
  }
  EXPECT_EQ(mode(older + "/turn-0.json"), 0644u);  // a file left alone keeps working as it was
}

// Turns 2 and 4 both touched notes.md; rewinding to 2 gives the text from before turn 2, to 4
// the one from before 4; a file created in turn 4 goes in both cases; turn 1's file stays.
TEST_F(CheckpointTest, RewindUndoesThatTurnAndLaterOnes) {
  auto s = New("", ws_);  // memory only
  writeWs("notes.md", "n0");
  writeWs("early.md", "e0");
  s->Begin(1, "one", 1);
  edit(*s, "early.md", "e1");
  s->Begin(2, "two", 3);
  edit(*s, "notes.md", "n2");
  s->Begin(3, "three", 5);
  s->Begin(4, "four", 7);
  edit(*s, "notes.md", "n4");
  s->Snapshot(create("sub/new.md"));
  stdfs::create_directories(ws_ + "/sub");
  writeWs("sub/new.md", "x");

  EXPECT_EQ(s->NextTurn(), 5);
  EXPECT_EQ(s->Bounds(), (std::map<int64_t, int64_t>{{1, 1}, {2, 3}, {3, 5}, {4, 7}}));
  auto list = s->List();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3].Paths, (std::vector<std::string>{"notes.md", "sub/new.md"}));
  EXPECT_EQ(list[0].Prompt, "one");

  auto res = s->RestoreCode(4);
  EXPECT_EQ(readWs("notes.md"), "n2");
  EXPECT_EQ(res.Removed, std::vector<std::string>{"sub/new.md"});
  writeWs("sub/new.md", "x");
  res = s->RestoreCode(2);
  EXPECT_EQ(readWs("notes.md"), "n0");
  EXPECT_EQ(res.Removed, std::vector<std::string>{"sub/new.md"});
  EXPECT_EQ(readWs("early.md"), "e1");
  // Nothing was written outside the workspace.
  std::vector<std::string> top;
  for (const auto& e : stdfs::directory_iterator(dir_)) top.push_back(e.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{"ws"});

  // A deleted file without recorded encoding comes back as UTF-8, its directory recreated.
  s->Begin(5, "five", 9);
  s->Snapshot(modify("gone/ch.md", "第一章"));
  res = s->RestoreCode(5);
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(readWs("gone/ch.md"), "第一章");
}

// A conversation rewind to turn 1 and a new turn 1: the older turn-1 file is kept under its own
// name, both load after a reload (older first), and a rewind of code to 1 goes back to before
// the original turn 1.
TEST_F(CheckpointTest, RewindThenNewTurnKeepsTheOlderCheckpoint) {
  writeWs("a.md", "a0");
  {
    auto s = New(ckdir_, ws_);
    s->Begin(0, "zero", 1);
    s->Begin(1, "one", 3);
    edit(*s, "a.md", "a1");
    s->Begin(2, "two", 5);
    edit(*s, "a.md", "a2");
  }
  {
    auto s = New(ckdir_, ws_);  // resumed
    ASSERT_EQ(s->NextTurn(), 3);
    s->Begin(1, "one again", 3);       // after the conversation went back to turn 1
    writeWs("b.md", "b0");
    edit(*s, "b.md", "b1");
    edit(*s, "a.md", "a3");
    EXPECT_EQ(ckFiles(), (std::vector<std::string>{"turn-0.json", "turn-1.1.json", "turn-1.json", "turn-2.json"}));
    EXPECT_EQ(Unmarshal(read(ckdir_ + "/turn-1.json"))->Prompt, "one again");
    // Once more back to 1: the second turn 1 moves aside as well.
    s->Begin(1, "one, third time", 3);
    EXPECT_EQ(ckFiles(), (std::vector<std::string>{"turn-0.json", "turn-1.1.json", "turn-1.2.json", "turn-1.json",
                                                   "turn-2.json"}));
  }
  auto s = New(ckdir_, ws_);
  auto list = s->List();
  std::vector<std::string> prompts;
  for (const auto& m : list) prompts.push_back(m.Prompt);
  EXPECT_EQ(prompts, (std::vector<std::string>{"zero", "one", "one again", "one, third time", "two"}));
  EXPECT_EQ(s->Bounds().at(1), 3);

  auto res = s->RestoreCode(1);
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(readWs("a.md"), "a0");
  EXPECT_EQ(readWs("b.md"), "b0");

  // A checkpoint stamped later than now (the clock went back since): the new turn still follows it.
  ASSERT_TRUE(base::fs::WriteFile(ckdir_ + "/turn-2.json", R"({"turn":2,"time":"2099-01-01T00:00:00Z","prompt":"two",)"
                                                           R"("msgIndex":5,"files":null})"));
  s = New(ckdir_, ws_);
  s->Begin(2, "two again", 5);
  list = s->List();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[4].Prompt, "two");
  EXPECT_EQ(list[5].Prompt, "two again");
  EXPECT_EQ(New(ckdir_, ws_)->List()[5].Prompt, "two again");
}

// Indexes that a rewrite of the conversation made stale are forgotten in memory and on disk, the
// files of those turns still restore code, and a later turn of a forgotten number counts again.
TEST_F(CheckpointTest, ForgottenIndexesStayForgottenAfterReload) {
  writeWs("a.md", "a0");
  {
    auto s = New(ckdir_, ws_);
    s->Begin(0, "zero", 1);
    s->Begin(1, "one", 3);
    edit(*s, "a.md", "a1");
    s->Begin(2, "two", 5);
    s->Begin(3, "three", 7);
    s->ForgetIndexes(3, 3);  // turn 2 lies above index 3, turn 3 is from the cut on
    EXPECT_EQ(s->Bounds(), (std::map<int64_t, int64_t>{{0, 1}, {1, 3}}));
    s->ForgetIndexes(3, 3);  // nothing left to forget: no file is rewritten
  }
  auto s = New(ckdir_, ws_);
  EXPECT_EQ(s->Bounds(), (std::map<int64_t, int64_t>{{0, 1}, {1, 3}}));
  EXPECT_EQ(Unmarshal(read(ckdir_ + "/turn-2.json"))->MsgIndex, kUnknownIndex);
  EXPECT_EQ(s->NextTurn(), 4);
  EXPECT_EQ(s->List().size(), 4u);
  s->Begin(2, "two again", 5);
  EXPECT_EQ(s->Bounds().at(2), 5);
  auto res = s->RestoreCode(1);
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(readWs("a.md"), "a0");
}

// A finished turn's pre-images are read back from its file when code is rewound. A file that is
// gone, or that no longer names the turn's paths, leaves those paths as they are (a later turn's
// pre-image is not their state before that turn) and says so; the other paths are put back.
TEST_F(CheckpointTest, FinishedTurnsAreRestoredFromTheirFiles) {
  struct Case {
    const char* Name;
    std::function<void(const std::string& file)> Spoil;
    bool Unreadable;
  } cases[] = {
      {"intact", [](const std::string&) {}, false},
      {"removed", [](const std::string& f) { stdfs::remove(f); }, true},
      {"other paths",
       [](const std::string& f) {
         ASSERT_TRUE(base::fs::WriteFile(f, R"({"turn":1,"time":"2026-03-01T14:05:09Z","prompt":"one",)"
                                            R"("msgIndex":1,"files":[{"path":"c.md","content":"c0"}]})"));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    stdfs::remove_all(ckdir_);
    writeWs("a.md", "a0");
    writeWs("b.md", "b0");
    auto s = New(ckdir_, ws_);
    s->Begin(1, "one", 1);
    edit(*s, "a.md", "a1");
    s->Begin(2, "two", 3);
    edit(*s, "a.md", "a2");
    edit(*s, "b.md", "b2");
    s->Begin(3, "three", 5);
    c.Spoil(ckdir_ + "/turn-1.json");

    auto res = s->RestoreCode(1);
    EXPECT_EQ(readWs("b.md"), "b0");
    if (c.Unreadable) {
      ASSERT_TRUE(res.Err.has_value());
      EXPECT_NE(res.Err->Message().find("turn-1.json"), std::string::npos) << res.Err->Message();
      EXPECT_EQ(readWs("a.md"), "a2");
      EXPECT_EQ(res.Restored, std::vector<std::string>{"b.md"});
    } else {
      EXPECT_FALSE(res.Err) << res.Err->Message();
      EXPECT_EQ(readWs("a.md"), "a0");
    }
  }
}

TEST_F(CheckpointTest, LoadSkipsWhatItCannotRead) {
  stdfs::create_directories(ckdir_ + "/dir.json");
  ASSERT_EQ(::mkfifo((ckdir_ + "/fifo.json").c_str(), 0644), 0);  // must not block the load
  ASSERT_TRUE(base::fs::WriteFile(ckdir_ + "/turn-3.json", R"({"turn":3,"time":"2026-03-01T14:05:09Z","prompt":"p",)"
                                                           R"("msgIndex":2,"files":null})"));
  ASSERT_TRUE(base::fs::WriteFile(ckdir_ + "/turn-5.json", "{not json"));
  ASSERT_TRUE(base::fs::WriteFile(ckdir_ + "/turn-6.txt", R"({"turn":6})"));
  auto s = New(ckdir_, ws_);
  EXPECT_EQ(s->NextTurn(), 4);
  ASSERT_EQ(s->List().size(), 1u);
  EXPECT_EQ(s->List()[0].Turn, 3);
  EXPECT_TRUE(New(path("nowhere"), ws_)->List().empty());
}

// Recorded paths that lead out of the workspace by "..", an absolute path or a symbolic link are
// neither written nor deleted; the other paths of the same restore proceed and the error says why.
TEST_F(CheckpointTest, RestoreNeverLeavesTheWorkspace) {
  const std::string outside = path("outside");
  stdfs::create_directories(outside);
  ASSERT_TRUE(base::fs::WriteFile(outside + "/secret.txt", "keep"));
  ASSERT_TRUE(base::fs::WriteFile(path("top.txt"), "keep"));
  stdfs::create_symlink(outside, ws_ + "/linkdir");
  stdfs::create_symlink(outside + "/secret.txt", ws_ + "/linkfile");
  stdfs::create_symlink(outside + "/secret.txt", ws_ + "/made-link");
  stdfs::create_symlink(outside + "/absent.txt", ws_ + "/dangling");
  ASSERT_EQ(::mkfifo((ws_ + "/pipe").c_str(), 0644), 0);
  writeWs("ok.txt", "before");

  auto s = New("", ws_);
  s->Begin(0, "p", 0);
  for (const std::string& p : {"../top.txt"s, outside + "/secret.txt", "linkdir/secret.txt"s, "linkfile"s,
                               "dangling"s, "pipe"s}) {
    s->Snapshot(modify(p, "overwritten"));
  }
  s->Snapshot(create("linkdir/secret.txt"));  // seen already: ignored
  s->Snapshot(create("linkdir/new.txt"));
  s->Snapshot(create("made-link"));
  edit(*s, "ok.txt", "after");
  ASSERT_TRUE(base::fs::WriteFile(outside + "/new.txt", "keep"));

  auto res = s->RestoreCode(0);
  EXPECT_EQ(res.Restored, std::vector<std::string>{"ok.txt"});
  // The link itself lies in the workspace: removing it leaves its target alone.
  EXPECT_EQ(res.Removed, std::vector<std::string>{"made-link"});
  EXPECT_EQ(readWs("ok.txt"), "before");
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(read(path("top.txt")), "keep");
  EXPECT_EQ(read(outside + "/secret.txt"), "keep");
  EXPECT_EQ(read(outside + "/new.txt"), "keep");
  EXPECT_FALSE(stdfs::exists(outside + "/absent.txt"));
  EXPECT_FALSE(stdfs::is_symlink(ws_ + "/made-link"));

  // Each escape alone gives the workspace-escape message; the dangling link and the FIFO fail without
  // writing anywhere.
  struct Case {
    std::string Path;
    std::string Want;
  } cases[] = {
      {"../top.txt", "checkpoint path \"../top.txt\" escapes workspace \"" + ws_ + "\""},
      {outside + "/secret.txt", "checkpoint path \"" + outside + "/secret.txt\" escapes workspace \"" + ws_ + "\""},
      {"linkdir/secret.txt", "checkpoint path \"linkdir/secret.txt\" escapes workspace \"" + ws_ + "\""},
      {"linkfile", "checkpoint path \"linkfile\" escapes workspace \"" + ws_ + "\""},
      {"dangling", ""},
      {"pipe", ""},
  };
  for (const auto& c : cases) {
    auto one = New("", ws_);
    one->Begin(0, "p", 0);
    one->Snapshot(modify(c.Path, "overwritten"));
    auto r = one->RestoreCode(0);
    ASSERT_TRUE(r.Err) << c.Path;
    EXPECT_TRUE(r.Restored.empty()) << c.Path;
    if (!c.Want.empty()) {
      EXPECT_EQ(r.Err->Message(), c.Want);
    }
  }
  EXPECT_FALSE(stdfs::exists(outside + "/absent.txt"));
}

// A folder of the workspace swapped for a link to the outside while restores run: the file a
// rewound turn created is removed only inside, never through the link.
TEST_F(CheckpointTest, FolderSwappedForALinkDuringRemovalsNeverRemovesOutside) {
  const std::string outside = path("outside");
  stdfs::create_directories(outside);
  stdfs::create_directories(ws_ + "/sub");
  ASSERT_TRUE(base::fs::WriteFile(outside + "/new.txt", "keep"));
  auto s = New("", ws_);
  s->Begin(0, "p", 0);
  s->Snapshot(create("sub/new.txt"));

  // The folder itself, wherever its name is at the moment.
  const int sub = ::open((ws_ + "/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(sub, 0);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; i < 200000 && !stop.load(); ++i) {
      ::rename((ws_ + "/sub").c_str(), (ws_ + "/sub.saved").c_str());
      ::symlink(outside.c_str(), (ws_ + "/sub").c_str());
      ::unlink((ws_ + "/sub").c_str());
      ::rename((ws_ + "/sub.saved").c_str(), (ws_ + "/sub").c_str());
    }
  });
  int removed_outside = 0;
  for (int i = 0; i < 2000; ++i) {
    if (!stdfs::exists(outside + "/new.txt")) {
      ++removed_outside;
      ASSERT_TRUE(base::fs::WriteFile(outside + "/new.txt", "keep"));
    }
    // The created file, made again in the folder.
    ::close(::openat(sub, "new.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    (void)s->RestoreCode(0);
  }
  stop = true;
  flipper.join();
  ::close(sub);
  if (!stdfs::exists(outside + "/new.txt")) ++removed_outside;
  EXPECT_EQ(removed_outside, 0);
  // Without the flipper the removal happens.
  writeWs("sub/new.txt", "made");
  auto res = s->RestoreCode(0);
  EXPECT_EQ(res.Removed, std::vector<std::string>{"sub/new.txt"});
  EXPECT_FALSE(stdfs::exists(ws_ + "/sub/new.txt"));
}

// Snapshots of one turn from several tasks while others list: the file written last holds every
// entry.
TEST_F(CheckpointTest, ConcurrentSnapshotsAllReachTheFile) {
  auto s = New(ckdir_, ws_);
  s->Begin(0, "p", 0);
  constexpr int kTasks = 4, kPerTask = 10;
  for (int t = 0; t < kTasks; ++t) {
    for (int i = 0; i < kPerTask; ++i) writeWs(base::Sprintf("f%d-%d.md", t, i), "text");
  }
  std::vector<std::jthread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kPerTask; ++i) {
        const std::string name = base::Sprintf("f%d-%d.md", t, i);
        s->Snapshot(modify(name, "text"));
        s->Snapshot(modify(name, "later"));
      }
    });
  }
  tasks.emplace_back([&] {
    for (int i = 0; i < 50; ++i) (void)s->List();
  });
  tasks.clear();
  auto ck = Unmarshal(read(ckdir_ + "/turn-0.json"));
  ASSERT_TRUE(ck);
  EXPECT_EQ(ck->Files.size(), size_t{kTasks * kPerTask});
  for (const auto& f : ck->Files) EXPECT_EQ(f.Content, "text");
}

}  // namespace
}  // namespace penlark::checkpoint
