#include "agent/migrate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "agent/save.h"
#include "base/fs.h"
#include "tests/support/address_space.h"
#include "tests/support/test_paths.h"

namespace penlark::agent {
namespace {

namespace stdfs = std::filesystem;

class LegacyImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/penlark-legacy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    src_ = root_ + "/home/.penlark/sessions";
    dst_ = root_ + "/config/sessions";
    stdfs::create_directories(src_);
    stdfs::copy(std::string(PENLARK_TESTDATA_DIR) + "/legacy", src_, stdfs::copy_options::recursive);
    stdfs::create_directory(src_ + "/folder.events.jsonl");  // a directory is no log
  }
  void TearDown() override { stdfs::remove_all(root_); }

  std::string read(const std::string& path) const {
    auto data = base::fs::ReadFile(path);
    return data ? *data : "<unreadable>";
  }
  bool exists(const std::string& path) const { return stdfs::exists(path); }
  static struct timespec mtime(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
  }

  std::string root_, src_, dst_;
};

TEST_F(LegacyImportTest, ConvertsLogsOnceIntoSessionFiles) {
  // An old conversation from long ago keeps its time.
  const struct timespec old[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (src_ + "/20240301-novel.events.jsonl").c_str(), old, 0), 0);

  LegacyImport r = MigrateLegacySessions(src_, dst_);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.Imported, 2) << "the log without messages and the non-log files are skipped";

  EXPECT_EQ(
      read(dst_ + "/20240301-novel.jsonl"),
      "{\"role\":\"user\",\"content\":\"Outline chapter \\u003c3\\u003e \\u0026 4\"}\n"
      "{\"role\":\"assistant\",\"reasoning_content\":\"look first\",\"tool_calls\":[{\"id\":\"call_1\","
      "\"name\":\"read_file\",\"arguments\":\"{\\\"path\\\":\\\"ch3.md\\\"}\"}]}\n"
      "{\"role\":\"tool\",\"content\":\"第三章……\",\"tool_call_id\":\"call_1\",\"name\":\"read_file\"}\n"
      "{\"role\":\"tool\",\"content\":\"stray\",\"tool_call_id\":\"call_9\"}\n"
      "{\"role\":\"assistant\",\"content\":\"Here is the outline.\"}\n");
  // The damaged fourth line ends the log: the three messages before it are kept.
  EXPECT_EQ(read(dst_ + "/20240303-cut.jsonl"),
            "{\"role\":\"user\",\"content\":\"one\"}\n{\"role\":\"assistant\",\"content\":\"two\"}\n"
            "{\"role\":\"user\",\"content\":\"three\"}\n");
  EXPECT_FALSE(exists(dst_ + "/20240302-empty.jsonl"));
  EXPECT_FALSE(exists(dst_ + "/20240301-novel.jsonl.meta"));
  EXPECT_TRUE(exists(dst_ + "/.legacy-imported"));
  EXPECT_TRUE(exists(dst_ + "/.legacy-imported.v0-events-home"));
  EXPECT_TRUE(exists(src_ + "/20240301-novel.events.jsonl")) << "the old logs stay";

  const auto t = mtime(dst_ + "/20240301-novel.jsonl");
  EXPECT_EQ(t.tv_sec, 1700000000);
  EXPECT_EQ(t.tv_nsec, 123456789);
  auto listed = ListSessions(dst_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(stdfs::path(listed->back().Path).filename(), "20240301-novel.jsonl") << "the oldest lists last";

  // The markers make a second start a no-op, even with a new log waiting.
  ASSERT_TRUE(base::fs::WriteFile(src_ + "/later.events.jsonl", R"({"type":"user.message","text":"hi"})"));
  LegacyImport again = MigrateLegacySessions(src_, dst_);
  EXPECT_FALSE(again.Err);
  EXPECT_EQ(again.Imported, 0);
  EXPECT_FALSE(exists(dst_ + "/later.jsonl"));
}

TEST_F(LegacyImportTest, ExistingSessionsAreNeverOverwritten) {
  stdfs::create_directories(dst_);
  ASSERT_TRUE(
      base::fs::WriteFile(dst_ + "/20240303-cut.jsonl", "{\"role\":\"user\",\"content\":\"mine\"}\n"));
  LegacyImport r = MigrateLegacySessions(src_, dst_);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Imported, 1);
  EXPECT_EQ(read(dst_ + "/20240303-cut.jsonl"), "{\"role\":\"user\",\"content\":\"mine\"}\n");
}

TEST_F(LegacyImportTest, MarkersAndFailures) {
  // Only the general marker: the start-up import records its own marker and imports nothing.
  stdfs::create_directories(dst_);
  ASSERT_TRUE(base::fs::WriteFile(dst_ + "/.legacy-imported", ""));
  LegacyImport general = MigrateLegacySessions(src_, dst_);
  EXPECT_EQ(general.Imported, 0);
  EXPECT_TRUE(exists(dst_ + "/.legacy-imported.v0-events-home"));
  EXPECT_FALSE(exists(dst_ + "/20240301-novel.jsonl"));

  // Without honouring it, a blank marker name means the general marker itself: done already.
  EXPECT_EQ(migrateLegacySessions(src_, dst_, "  ", false).Imported, 0);
  // Another marker name imports.
  EXPECT_EQ(migrateLegacySessions(src_, dst_, "other", false).Imported, 2);
  EXPECT_TRUE(exists(dst_ + "/other"));

  // A missing source is no error and leaves no marker, so a later start tries again.
  const std::string fresh = root_ + "/fresh";
  LegacyImport none = MigrateLegacySessions(root_ + "/nowhere", fresh);
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(none.Imported, 0);
  EXPECT_FALSE(exists(fresh + "/.legacy-imported"));

  // A destination that cannot hold files fails on the first save and writes no marker.
  ASSERT_TRUE(base::fs::WriteFile(root_ + "/blocked", "x"));
  LegacyImport failed = MigrateLegacySessions(src_, root_ + "/blocked/sessions");
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Imported, 0);
  EXPECT_TRUE(failed.Err->Message().starts_with("create session dir: ")) << failed.Err->Message();
}

// A log that is a link to a device is skipped without being read (in a child whose memory is
// capped, so that a reader growing without bound fails here rather than exhausting the machine).
TEST_F(LegacyImportTest, LogLinkedToADeviceIsSkipped) {
  ASSERT_EQ(::symlink("/dev/zero", (src_ + "/zero.events.jsonl").c_str()), 0);
  EXPECT_EXIT(
      {
        if (!testsupport::LimitAddressSpace(size_t{256} << 20)) std::exit(2);
        LegacyImport r = MigrateLegacySessions(src_, dst_);
        std::exit(!r.Err && r.Imported == 2 && !stdfs::exists(dst_ + "/zero.jsonl") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A link standing where a marker goes is never written through: neither a dangling one (which
// would create its target) nor one to an existing file (which would be emptied).
TEST_F(LegacyImportTest, MarkersDoNotFollowLinks) {
  stdfs::create_directories(dst_);
  const std::string planted = root_ + "/planted", victim = root_ + "/victim.txt";
  ASSERT_TRUE(base::fs::WriteFile(victim, "keep me"));
  ASSERT_EQ(::symlink(planted.c_str(), (dst_ + "/.legacy-imported.v0-events-home").c_str()), 0);
  EXPECT_EQ(MigrateLegacySessions(src_, dst_).Imported, 2);
  EXPECT_FALSE(exists(planted));

  stdfs::remove(dst_ + "/.legacy-imported");
  ASSERT_EQ(::symlink(victim.c_str(), (dst_ + "/.legacy-imported").c_str()), 0);
  EXPECT_EQ(migrateLegacySessions(src_, dst_, "other", false).Imported, 0);  // the sessions exist already
  EXPECT_TRUE(exists(dst_ + "/other"));
  EXPECT_EQ(read(victim), "keep me");
}

TEST(LegacyLog, EventsThatAddNothing) {
  EXPECT_TRUE(ConvertLegacyLog("").empty());
  EXPECT_TRUE(ConvertLegacyLog("{\"type\":\"user.message\",\"text\":\"\"}\n{\"type\":\"other\"}").empty());
  // A field of the wrong type makes the event undecodable, which ends the log.
  auto msgs = ConvertLegacyLog(
      "{\"type\":\"user.message\",\"text\":\"a\"}\n{\"type\":\"user.message\",\"text\":5}\n"
      "{\"type\":\"user.message\",\"text\":\"c\"}");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Content, "a");
  // So does an event nested far too deep.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  msgs = ConvertLegacyLog("{\"type\":\"user.message\",\"text\":\"a\"}\n{\"type\":\"model.final\",\"tool_calls\":" +
                          deep + "}\n{\"type\":\"user.message\",\"text\":\"c\"}");
  ASSERT_EQ(msgs.size(), 1u);
}

}  // namespace
}  // namespace penlark::agent
