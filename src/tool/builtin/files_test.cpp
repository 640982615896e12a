/*
 * Tests read_file, write_file, edit_file, multi_edit and delete_range through their Execute and
 * Preview entry points. Each test gets a fresh folder under /tmp, resolved with RealPath, bound as
 * the only write root and working folder, and removed afterwards. Helpers build the JSON arguments
 * and read files back. The cases cover encodings and line endings kept across edits, refusals that
 * leave a file byte for byte unchanged, atomic multi-step edits, anchor-based range deletion, and
 * read_file's numbering, paging trailer and refusals.
 */
#include "tool/builtin/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "fileutil/encoding/encoding.h"
#include "tests/support/test_paths.h"
#include "tool/builtin/confine.h"

namespace penlark::tool::builtin {
namespace {

namespace stdfs = std::filesystem;
namespace encoding = fileutil::encoding;

// Reads a file from the test data folder whole; the folder comes from a build-time definition.
std::string fixture(const std::string& name) {
  return *base::fs::ReadFile(std::string(PENLARK_TESTDATA_DIR) + "/" + name);
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place and creates the folder; the resolved path becomes the
    // root.
    char tmpl[] = "/tmp/penlark-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = *base::fs::RealPath(tmpl);
    roots_ = BindRoots({dir_});
    read_ = NewReadFile(dir_);
    write_ = NewWriteFile(roots_, dir_);
    edit_ = NewEditFile(roots_, dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  void put(const std::string& name, const std::string& data) {
    ASSERT_TRUE(base::fs::WriteFile(dir_ + "/" + name, data));
  }
  std::string get(const std::string& name) { return *base::fs::ReadFile(dir_ + "/" + name); }

  static std::string args(const base::json::Value& v) { return base::json::Marshal(v); }
  // Zero offset or limit leaves the key out, so the tool's defaults apply.
  ExecResult readArgs(const std::string& path, int64_t offset = 0, int64_t limit = 0) {
    base::json::Value v = base::json::Value::object();
    v["path"] = path;
    if (offset != 0) v["offset"] = offset;
    if (limit != 0) v["limit"] = limit;
    return read_->Execute(base::Context::Background(), args(v));
  }
  ExecResult editArgs(const std::string& path, const std::string& old_s, const std::string& new_s) {
    base::json::Value v = base::json::Value::object();
    v["path"] = path;
    v["old_string"] = old_s;
    v["new_string"] = new_s;
    return edit_->Execute(base::Context::Background(), args(v));
  }
  ExecResult writeArgs(const std::string& path, const std::string& content) {
    base::json::Value v = base::json::Value::object();
    v["path"] = path;
    v["content"] = content;
    return write_->Execute(base::Context::Background(), args(v));
  }
  // Gives "(no error)" on success, so a failed expectation still prints something readable.
  static std::string errOf(const ExecResult& r) { return r.Err ? r.Err->Message() : "(no error)"; }

  std::string dir_;
  WriteRoots roots_;
  std::shared_ptr<Tool> read_, write_, edit_;
};

// Every fixture reads as the same numbered text, and an edit keeps the file's encoding, its
// byte-order mark and (for CRLF) its line endings: the result is the original edit made in UTF-8
// and converted with iconv's output of the same encoding.
TEST_F(FilesTest, EncodingRoundTrips) {
  // Line numbers are padded to the width of the largest shown number; with four lines the width is
  // 1, so there is no padding.
  const std::string want_page =
      "1→Chapter 1: 第一章 灯\n2→\"It is late,\" she said. 她说，把灯放下。\n3→He laughed 他笑了 and wrote "
      "in the "
      "ledger.\n4→The rain kept on until morning. 雨一直下到天亮。\n";
  struct Case {
    std::string File;
    encoding::Kind Kind;
  };
  for (const auto& c : std::vector<Case>{
           {"story.utf8.txt", encoding::Kind::UTF8},
           {"story.utf8bom.txt", encoding::Kind::UTF8BOM},
           {"story.gb18030.txt", encoding::Kind::GB18030},
           {"story.utf16le-bom.txt", encoding::Kind::UTF16LEBOM},
           {"story.utf16be-bom.txt", encoding::Kind::UTF16BEBOM},
           {"story.utf16le.txt", encoding::Kind::UTF16LE},
           {"story.utf16be.txt", encoding::Kind::UTF16BE},
           {"story.crlf.txt", encoding::Kind::UTF8},
       }) {
    SCOPED_TRACE(c.File);
    const std::string original = fixture(c.File);
    put(c.File, original);
    auto page = readArgs(c.File);
    ASSERT_FALSE(page.Err) << errOf(page);
    EXPECT_EQ(page.Output, want_page);

    // The edit spans a line break typed with a bare line feed.
    auto r = editArgs(c.File, "放下。\nHe laughed 他笑了", "放下。\nHe laughed 他哭了");
    ASSERT_FALSE(r.Err) << errOf(r);
    EXPECT_EQ(r.Output, "edited " + dir_ + "/" + c.File);
    std::string expected = original;
    // The same change made on the fixture's own bytes.
    const std::string from = encoding::Encode("笑", c.Kind);
    const std::string to = encoding::Encode("哭", c.Kind);
    // Encoding an empty text yields just the byte-order mark, if the encoding has one. Its length
    // is cut from both encoded characters so only their bodies are searched.
    const size_t bom = encoding::Encode("", c.Kind).size();
    const std::string from_body = from.substr(bom), to_body = to.substr(bom);
    // The changed character occurs once in the page text, so the first match is the edited spot.
    const size_t at = expected.find(from_body);
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, from_body.size(), to_body);
    EXPECT_EQ(get(c.File), expected);

    // write_file always writes UTF-8 without a mark.
    auto w = writeArgs(c.File, "新的\n");
    ASSERT_FALSE(w.Err) << errOf(w);
    EXPECT_EQ(get(c.File), "新的\n");
  }
}

// The file uses CR LF and the old string uses LF, so the inserted third line must also get CR LF.
TEST_F(FilesTest, CRLFEditsKeepCRLFInTheReplacement) {
  put("c.txt", "one\r\ntwo\r\nthree\r\n");
  auto r = editArgs("c.txt", "one\ntwo", "uno\ndos\nextra");
  ASSERT_FALSE(r.Err) << errOf(r);
  EXPECT_EQ(get("c.txt"), "uno\r\ndos\r\nextra\r\nthree\r\n");
  // read_file shows the lines without their carriage returns.
  EXPECT_EQ(readArgs("c.txt").Output, "1→uno\n2→dos\n3→extra\n4→three\n");
}

// Refusals and failures leave the file byte for byte as it was.
TEST_F(FilesTest, RefusalsLeaveTheFileByteIdentical) {
  struct Case {
    std::string File, Data, Old, WantErr;
  };
  // The explicit length keeps the embedded zero bytes, which a plain C string would stop at.
  std::string binary("PK\x03\x04 abc\0\0 text", 16);
  // The two fixtures in other encodings are refused with "not edited" before any match is tried;
  // the others fail at the NUL check or at the count.
  for (const auto& c : std::vector<Case>{
           {"menu.latin1.txt", fixture("menu.latin1.txt"), "Caf", "not edited"},
           {"notes.sjis.txt", fixture("notes.sjis.txt"), "memo", "not edited"},
           {"bin.dat", binary, "abc", "binary file " + dir_ + "/bin.dat (NUL byte detected)"},
           {"dup.txt", "aa bb aa", "aa",
            "old_string is not unique in " + dir_ + "/dup.txt; add more surrounding context"},
           {"none.txt", "hello", "zz", "old_string not found in " + dir_ + "/none.txt"},
       }) {
    SCOPED_TRACE(c.File);
    put(c.File, c.Data);
    auto r = editArgs(c.File, c.Old, "X");
    ASSERT_TRUE(r.Err);
    EXPECT_NE(r.Err->Message().find(c.WantErr), std::string::npos) << r.Err->Message();
    EXPECT_EQ(get(c.File), c.Data);
  }
  // Outside the workspace: nothing is opened.
  char tmpl[] = "/tmp/penlark-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string outside = std::string(tmpl) + "/f.txt";
  ASSERT_TRUE(base::fs::WriteFile(outside, "keep"));
  // Both the writer and the editor get the outside path; only the writer's message is checked, and
  // the file must still read "keep".
  auto w = writeArgs(outside, "x");
  auto e = editArgs(outside, "keep", "x");
  ASSERT_TRUE(w.Err);
  ASSERT_TRUE(e.Err);
  EXPECT_NE(w.Err->Message().find("is outside the workspace"), std::string::npos);
  EXPECT_EQ(*base::fs::ReadFile(outside), "keep");
  stdfs::remove_all(tmpl);
}

TEST_F(FilesTest, EditBasics) {
  put("a.txt", "aaa");
  // "aa" matches once in "aaa" because matches do not overlap, so the file becomes "ba".
  ASSERT_FALSE(editArgs("a.txt", "aa", "b").Err);
  EXPECT_EQ(get("a.txt"), "ba");
  EXPECT_EQ(errOf(editArgs("", "a", "b")), "path is required");
  EXPECT_EQ(errOf(editArgs("a.txt", "", "b")), "old_string is required");
  // A JSON array is not an object, so parsing fails with the invalid-arguments prefix.
  EXPECT_EQ(errOf(edit_->Execute(base::Context::Background(), "[1]")).rfind("invalid args: ", 0), 0u);
  // Replaced whole (a new file takes the name, so a kill never leaves half of it), with the mode
  // of the file it replaces.
  ::chmod((dir_ + "/a.txt").c_str(), 0600);
  struct stat before {};
  ::stat((dir_ + "/a.txt").c_str(), &before);
  ASSERT_FALSE(editArgs("a.txt", "b", "c").Err);
  struct stat after {};
  ::stat((dir_ + "/a.txt").c_str(), &after);
  // A different inode shows the file was replaced by a new one rather than rewritten in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  // The new file still gets the old file's 0600 mode.
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(get("a.txt"), "ca");
}

TEST_F(FilesTest, WriteCreatesParentsAndPreviews) {
  // The missing folders new and new/sub are created before the file is written.
  auto r = writeArgs("new/sub/file.md", "hi");
  ASSERT_FALSE(r.Err) << errOf(r);
  EXPECT_EQ(r.Output, "wrote 2 bytes to " + dir_ + "/new/sub/file.md");
  EXPECT_EQ(get("new/sub/file.md"), "hi");
  struct stat st {};
  ::stat((dir_ + "/new/sub/file.md").c_str(), &st);
  // A new file gets 0644 minus the process umask.
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        // The lambda reads the umask by setting it to zero and restoring it at once.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  auto empty = writeArgs("empty.txt", "");
  ASSERT_FALSE(empty.Err);
  EXPECT_EQ(get("empty.txt"), "");

  auto* pw = dynamic_cast<Previewer*>(write_.get());
  ASSERT_NE(pw, nullptr);
  // A path that does not exist yet previews as a creation with empty old text.
  auto created = pw->Preview(R"({"path":"fresh.txt","content":"x\n"})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Kind, "create");
  EXPECT_EQ(created->OldText, "");
  auto modified = pw->Preview(R"({"path":"new/sub/file.md","content":"x\n"})");
  ASSERT_TRUE(modified);
  EXPECT_EQ(modified->Kind, "modify");
  EXPECT_EQ(modified->OldText, "hi");
  // Previewing the creation must not create the file.
  EXPECT_FALSE(base::fs::Exists(dir_ + "/fresh.txt"));

  put("g.txt", fixture("story.gb18030.txt"));
  auto* pe = dynamic_cast<Previewer*>(edit_.get());
  // The preview works on decoded text, so its new text shows the replacement in UTF-8 while the
  // GB18030 file stays untouched.
  auto ch = pe->Preview(R"({"path":"g.txt","old_string":"雨","new_string":"雪"})");
  ASSERT_TRUE(ch);
  EXPECT_NE(ch->NewText.find("雪一直下到天亮"), std::string::npos);
  EXPECT_EQ(get("g.txt"), fixture("story.gb18030.txt"));
}

// multi_edit applies its edits in order to one decoded text and writes only when every edit
// succeeds.
TEST_F(FilesTest, MultiEdit) {
  auto multi = NewMultiEdit(roots_, dir_);
  auto run = [&](const std::string& raw) { return multi->Execute(base::Context::Background(), raw); };

  put("m.txt", "alpha beta\nbeta gamma\nbeta\n");
  // The third edit fails: nothing is written.
  auto bad = run(R"({"path":"m.txt","edits":[{"old_string":"alpha","new_string":"A"},)"
                 R"({"old_string":"gamma","new_string":"G"},{"old_string":"delta","new_string":"D"}]})");
  // Edits are numbered from 1 in error messages; the first two succeeded in memory, yet the file
  // is unchanged.
  EXPECT_EQ(errOf(bad), "edit 3: old_string not found");
  EXPECT_EQ(get("m.txt"), "alpha beta\nbeta gamma\nbeta\n");
  // "beta" occurs three times, so without replace_all the edit is refused.
  EXPECT_EQ(errOf(run(R"({"path":"m.txt","edits":[{"old_string":"beta","new_string":"B"}]})")),
            "edit 1: old_string is not unique; add more surrounding context or set replace_all");
  EXPECT_EQ(errOf(run(R"({"path":"m.txt","edits":[{"old_string":"","new_string":"B"}]})")),
            "edit 1: old_string is required");
  EXPECT_EQ(errOf(run(R"({"path":"m.txt","edits":[]})")), "edits must not be empty");
  EXPECT_EQ(errOf(run(R"({"path":"m.txt","edits":"x"})")).rfind("invalid args: ", 0), 0u);

  // replace_all counts every occurrence; a later edit matches what an earlier one inserted.
  auto ok = run(R"({"path":"m.txt","edits":[{"old_string":"beta","new_string":"delta","replace_all":true},)"
                R"({"old_string":"alpha delta","new_string":"omega"}]})");
  ASSERT_FALSE(ok.Err) << errOf(ok);
  // replace_all turns the three "beta" into "delta". The second edit then matches "alpha delta",
  // which the first one produced, giving 3 + 1 = 4 replacements.
  EXPECT_EQ(ok.Output, "multi_edit " + dir_ + "/m.txt: 2 edits applied (4 total replacements)");
  EXPECT_EQ(get("m.txt"), "omega\ndelta gamma\ndelta\n");

  // The file's encoding and mark are kept; CRLF applies per step.
  const std::string utf16 = fixture("story.utf16be-bom.txt");
  put("u.txt", utf16);
  auto u = run(R"({"path":"u.txt","edits":[{"old_string":"灯\n\"It","new_string":"灯\n\"Now it"}]})");
  ASSERT_FALSE(u.Err) << errOf(u);
  // The edited file is still detected as UTF-16 big-endian with its mark.
  EXPECT_EQ(encoding::Detect(get("u.txt")), encoding::Kind::UTF16BEBOM);
  EXPECT_NE(encoding::Decode(get("u.txt"), encoding::Kind::UTF16BEBOM).find("\"Now it is late,\""),
            std::string::npos);

  // Outside the roots and refused encodings: the file stays as it was.
  put("l.txt", fixture("menu.latin1.txt"));
  // The Latin-1 fixture is refused as an encoding that cannot be written back, and its bytes stay
  // the same.
  EXPECT_TRUE(run(R"({"path":"l.txt","edits":[{"old_string":"Caf","new_string":"X"}]})").Err);
  EXPECT_EQ(get("l.txt"), fixture("menu.latin1.txt"));
  auto* pv = dynamic_cast<Previewer*>(multi.get());
  // The preview applies the edit to the current file text and returns the new text without writing
  // it.
  auto ch = pv->Preview(R"({"path":"m.txt","edits":[{"old_string":"omega","new_string":"psi"}]})");
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->NewText, "psi\ndelta gamma\ndelta\n");
  EXPECT_EQ(get("m.txt"), "omega\ndelta gamma\ndelta\n");
}

TEST_F(FilesTest, DeleteRange) {
  // delete_range removes the lines from the line that equals start_anchor to the one that equals
  // end_anchor. When inclusive is false it keeps both anchor lines.
  auto del = NewDeleteRange(roots_, dir_);
  auto run = [&](const std::string& file, const std::string& start, const std::string& end,
                 std::optional<bool> inclusive = std::nullopt) {
    base::json::Value v = base::json::Value::object();
    v["path"] = file;
    v["start_anchor"] = start;
    v["end_anchor"] = end;
    if (inclusive) v["inclusive"] = *inclusive;
    return del->Execute(base::Context::Background(), args(v));
  };
  struct Case {
    std::string Name, Data, Start, End;
    std::optional<bool> Inclusive;
    std::string Want;     // the file afterwards
    std::string WantErr;  // or the error, the file unchanged
  };
  // Anchors must equal a whole line: in "trailing spaces" the line "a " does not match "a". In
  // "crlf normalised", the LF line "b" is found among CR LF lines and only its own line goes. In
  // "reversed", the message gives both 1-based line numbers.
  for (const auto& c : std::vector<Case>{
           {"middle", "a\nb\nc\nd\n", "b", "c", std::nullopt, "a\nd\n", ""},
           {"exclusive", "a\nb\nc\nd\n", "a", "d", false, "a\nd\n", ""},
           {"adjacent exclusive", "a\nb\n", "a", "b", false, "a\nb\n", ""},
           {"whole with lf", "a\nb\n", "a", "b", std::nullopt, "", ""},
           {"whole without lf", "a\nb", "a", "b", std::nullopt, "", ""},
           {"crlf normalised", "a\r\nb\nc\r\n", "b", "b", std::nullopt, "a\r\nc\r\n", ""},
           {"trailing spaces", "a \nb\n", "a", "b", std::nullopt, "", "start_anchor not found in "},
           {"not unique", "a\na\nb\n", "a", "b", std::nullopt, "", "start_anchor is not unique in "},
           {"end missing", "a\nb\n", "a", "z", std::nullopt, "", "end_anchor not found in "},
           {"same line", "a\nb\n", "a", "a", false, "",
            "start_anchor and end_anchor match the same line in "},
           {"reversed", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "9", "4", std::nullopt, "",
            "start_anchor appears after end_anchor (lines 9 and 4)"},
       }) {
    SCOPED_TRACE(c.Name);
    put("d.txt", c.Data);
    auto r = run("d.txt", c.Start, c.End, c.Inclusive);
    if (c.WantErr.empty()) {
      ASSERT_FALSE(r.Err) << errOf(r);
      EXPECT_EQ(get("d.txt"), c.Want);
    } else {
      ASSERT_TRUE(r.Err);
      EXPECT_NE(r.Err->Message().find(c.WantErr), std::string::npos) << r.Err->Message();
      EXPECT_EQ(get("d.txt"), c.Data);
    }
  }
  // With the default inclusive mode, one line can be both anchors; only the same-line exclusive
  // call above is refused.
  put("d.txt", "keep\ndrop\nkeep too\n");
  auto r = run("d.txt", "drop", "drop");
  ASSERT_FALSE(r.Err);
  // The output is a diff, and the removed line shows as "-drop".
  EXPECT_NE(r.Output.find("-drop"), std::string::npos);
  EXPECT_EQ(errOf(run("", "a", "b")), "path is required");
  EXPECT_EQ(errOf(run("d.txt", "", "b")), "start_anchor is required");
  EXPECT_EQ(errOf(run("d.txt", "a", "")), "end_anchor is required");
  // The preview shares the confinement test.
  char tmpl[] = "/tmp/penlark-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string outside = std::string(tmpl) + "/f.txt";
  ASSERT_TRUE(base::fs::WriteFile(outside, "a\nb\n"));
  // Unlike Preview in edit_file, this preview refuses the outside path just as Execute does.
  auto* pv = dynamic_cast<Previewer*>(del.get());
  auto ch = pv->Preview(R"({"path":")" + outside + R"(","start_anchor":"a","end_anchor":"a"})");
  ASSERT_FALSE(ch);
  EXPECT_NE(ch.error().Message().find("is outside the workspace"), std::string::npos);
  EXPECT_TRUE(run(outside, "a", "a").Err);
  EXPECT_EQ(*base::fs::ReadFile(outside), "a\nb\n");
  stdfs::remove_all(tmpl);
}

std::string lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST_F(FilesTest, ReadPaging) {
  put("2000.txt", lines(2000));
  put("2001.txt", lines(2001));
  put("4.txt", lines(4));
  put("12.txt", lines(12));
  put("empty.txt", "");
  put("lf.txt", "\n");
  put("nolf.txt", "a\nb");

  auto r2000 = readArgs("2000.txt");
  ASSERT_FALSE(r2000.Err);
  EXPECT_EQ(r2000.Output.find("[more lines"), std::string::npos);
  // The default limit shows all 2000 lines, padded to width 4, and no trailer.
  EXPECT_NE(r2000.Output.find("2000→line 2000\n"), std::string::npos);
  EXPECT_EQ(r2000.Output.rfind("   1→line 1\n   2→line 2\n", 0), 0u);

  auto r2001 = readArgs("2001.txt");
  ASSERT_FALSE(r2001.Err);
  // One line over the default limit produces a trailer whose offset is the number of lines already
  // shown.
  EXPECT_NE(r2001.Output.find("2000→line 2000\n\n[more lines below; pass offset=2000 to continue]\n"),
            std::string::npos);
  EXPECT_EQ(r2001.Output.find("2001→"), std::string::npos);
  EXPECT_EQ(readArgs("2001.txt", 2000).Output, "2001→line 2001\n");

  EXPECT_EQ(readArgs("4.txt", 10).Output, "(offset 10 is past EOF — file has 4 lines)");
  EXPECT_EQ(readArgs("4.txt", 1, 2).Output,
            "2→line 2\n3→line 3\n\n[more lines below; pass offset=3 to continue]\n");
  EXPECT_EQ(readArgs("12.txt", 0, 3).Output.substr(0, 11), "1→line 1\n");
  EXPECT_EQ(readArgs("12.txt").Output.substr(0, 12), " 1→line 1\n");
  EXPECT_EQ(readArgs("empty.txt", 5).Output, "(empty file)");
  EXPECT_EQ(readArgs("lf.txt").Output, "1→\n");
  EXPECT_EQ(readArgs("nolf.txt").Output, "1→a\n2→b\n");
  // A negative offset reads from the start, like offset 0.
  EXPECT_EQ(readArgs("4.txt", -3).Output, "1→line 1\n2→line 2\n3→line 3\n4→line 4\n");
}

TEST_F(FilesTest, ReadRefusalsAndLongLines) {
  const std::string long_line(kMaxLineBytes + 10, 'x');
  put("long-first.txt", long_line + "\nok\n");
  put("long-after.txt", "a\n" + long_line + "\n");
  put("long-later.txt", "a\nb\n" + long_line + "\n");
  // The long first line fails even though offset 1 skips it, since skipped lines are still
  // scanned.
  EXPECT_EQ(errOf(readArgs("long-first.txt", 1)).rfind("scan: ", 0), 0u);
  // With limit 1, the long second line must be scanned to know whether more lines follow.
  EXPECT_EQ(errOf(readArgs("long-after.txt", 0, 1)).rfind("scan: ", 0), 0u);  // the line deciding the trailer
  auto fine = readArgs("long-later.txt", 0, 1);                               // never reached
  ASSERT_FALSE(fine.Err) << errOf(fine);
  EXPECT_EQ(fine.Output, "1→a\n\n[more lines below; pass offset=1 to continue]\n");

  std::string nul_head = "text\n";
  nul_head += std::string(1, '\0') + "more\n";
  put("nul.txt", nul_head);
  EXPECT_EQ(errOf(readArgs("nul.txt")),
            "binary file " + dir_ + "/nul.txt (NUL byte detected); use `bash hexdump` or another tool");
  // A zero byte past the first 8192 bytes is not looked for.
  std::string late(9000, 'a');
  late += '\n';
  late += '\0';
  late += "\n";
  put("late-nul.txt", late);
  // This file has a zero byte after 9001 bytes, so the read succeeds.
  EXPECT_FALSE(readArgs("late-nul.txt").Err);

  EXPECT_EQ(errOf(readArgs("")), "path is required");
  EXPECT_EQ(errOf(readArgs("missing.txt")).rfind("read " + dir_ + "/missing.txt: ", 0), 0u);
  EXPECT_EQ(errOf(readArgs(".")), dir_ +
                                      " is a directory, not a file — use the ls tool to list it, or read a "
                                      "specific file inside it");
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  // A FIFO is not a regular file. The read must fail instead of waiting for a writer.
  EXPECT_TRUE(readArgs("fifo").Err);  // refused, not blocked on
}

// A GB18030 file larger than the detection sample streams through the decoder, characters cut
// at chunk ends included.
TEST_F(FilesTest, ReadLargeGB18030Streams) {
  std::string text;
  // 30000 lines encode to far more bytes than a detection sample, so the decoder must carry split
  // characters across chunk boundaries.
  for (int i = 1; i <= 30000; ++i) text += "第" + std::to_string(i) + "行，雨一直下到天亮。\n";
  put("big.txt", encoding::Encode(text, encoding::Kind::GB18030));
  // Skipping 29998 lines leaves the last two, numbered with width 5.
  auto r = readArgs("big.txt", 29998);
  ASSERT_FALSE(r.Err) << errOf(r);
  EXPECT_EQ(r.Output, "29999→第29999行，雨一直下到天亮。\n30000→第30000行，雨一直下到天亮。\n");
}

}  // namespace
}  // namespace penlark::tool::builtin
