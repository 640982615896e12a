/*
 * Tests ReplaceFile's three routes: a rename within one file system, a copy when the source lives
 * on another file system, and an in-place write when nothing can be created beside the target. It
 * also tests the failures that must leave the source and any link target untouched. Each test gets
 * a new directory under /tmp. A second directory under /dev/shm and an immutable subdirectory
 * "locked" create the conditions for the fallbacks, and a test is skipped when the machine cannot
 * provide them.
 */
#include "fileutil/atomic_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/fs.h"

namespace penlark::fileutil {
namespace {

namespace fs = base::fs;
namespace stdfs = std::filesystem;

// mkdtemp fills in the XXXXXX in the buffer itself; an empty result tells callers it failed.
std::string MakeTempDir(const std::string& parent) {
  std::string tmpl = parent + "/penlark-replace-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// Only the permission bits are kept, so the file-type bits do not disturb comparisons with 0600 or
// 0644.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Gives 0 when stat fails.
dev_t DeviceOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Sets or clears the immutable attribute of a directory: nothing can be created, renamed or
// removed in it, while the files already there stay writable.
bool SetImmutable(const std::string& dir, bool on) {
  // The current flags are read first so that only the immutable bit changes. Setting that bit
  // commonly needs extra privilege, and false lets callers skip.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("/tmp");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // The immutable flag is cleared first, or remove_all could not delete the locked directory.
    // This runs even where no locked directory exists, and its result is ignored.
    SetImmutable(dir_ + "/locked", false);
    stdfs::remove_all(dir_);
    if (!other_.empty()) stdfs::remove_all(other_);
  }
  std::string dir_, other_;
};

TEST_F(ReplaceFileTest, RenameMovesFileOverTarget) {
  const std::string src = dir_ + "/.session.tmp", dst = dir_ + "/session.jsonl";
  ASSERT_TRUE(fs::WriteFile(dst, "old"));
  ASSERT_TRUE(fs::WriteFile(src, "new", 0600));
  ASSERT_TRUE(ReplaceFile(src, dst));
  EXPECT_EQ(fs::ReadFile(dst).value(), "new");
  // The mode comes with the renamed source, not from the old target.
  EXPECT_EQ(ModeOf(dst), 0600u);
  EXPECT_FALSE(fs::Exists(src));
}

TEST_F(ReplaceFileTest, AcrossFileSystemsCopiesWithSourceMode) {
  // /dev/shm is a separate file system on most Linux machines, which makes rename fail (EXDEV).
  other_ = MakeTempDir("/dev/shm");
  // The two temporary directories must be on different devices for rename to fail and force the
  // copy.
  if (other_.empty() || DeviceOf(other_) == DeviceOf(dir_)) GTEST_SKIP() << "no second file system";
  const std::string src = other_ + "/config.toml.tmp", dst = dir_ + "/config.toml";
  ASSERT_TRUE(fs::WriteFile(dst, "old content that is longer", 0644));
  ASSERT_TRUE(fs::WriteFile(src, "new", 0640));
  // chmod after writing, so the umask cannot decide the mode the target has to receive.
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  ASSERT_TRUE(ReplaceFile(src, dst));
  EXPECT_EQ(fs::ReadFile(dst).value(), "new");
  EXPECT_EQ(ModeOf(dst), 0640u);
  EXPECT_FALSE(fs::Exists(src));
  // Nothing but the target is left in its directory.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 1);
}

TEST_F(ReplaceFileTest, WritesInPlaceWhenNothingCanBeCreatedBesideTarget) {
  const std::string locked = dir_ + "/locked";
  const std::string src = dir_ + "/new.tmp", dst = locked + "/notes.md";
  ASSERT_TRUE(fs::MkdirAll(locked));
  ASSERT_TRUE(fs::WriteFile(dst, "old content that is longer", 0644));
  ASSERT_TRUE(fs::WriteFile(src, "new", 0600));
  ASSERT_EQ(::chmod(src.c_str(), 0600), 0);
  // With locked immutable, neither the rename into it nor a temporary file beside dst can be
  // created. That leaves only the in-place write into the existing file.
  if (!SetImmutable(locked, true)) GTEST_SKIP() << "cannot make a directory immutable here";
  ASSERT_TRUE(ReplaceFile(src, dst));
  SetImmutable(locked, false);
  EXPECT_EQ(fs::ReadFile(dst).value(), "new");
  // The existing file had 0644; the chmod after the in-place write gives it the source's 0600.
  EXPECT_EQ(ModeOf(dst), 0600u);
  EXPECT_FALSE(fs::Exists(src));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(locked), stdfs::directory_iterator()), 1);
}

// When only the in-place write is left and the target is a link, the link's target is not
// written: the replace fails with the rename's error and nothing changes.
TEST_F(ReplaceFileTest, InPlaceFallbackDoesNotWriteThroughALink) {
  const std::string locked = dir_ + "/locked";
  const std::string src = dir_ + "/new.tmp", dst = locked + "/config.toml", victim = dir_ + "/victim";
  ASSERT_TRUE(fs::MkdirAll(locked));
  ASSERT_TRUE(fs::WriteFile(victim, "keep me", 0644));
  // dst is a symbolic link, inside the locked directory, to victim outside it.
  ASSERT_EQ(::symlink(victim.c_str(), dst.c_str()), 0);
  ASSERT_TRUE(fs::WriteFile(src, "new", 0600));
  if (!SetImmutable(locked, true)) GTEST_SKIP() << "cannot make a directory immutable here";
  auto st = ReplaceFile(src, dst);
  SetImmutable(locked, false);
  ASSERT_FALSE(st);
  // rfind from position 0 checks that the message begins with the rename's error.
  EXPECT_EQ(st.error().Message().rfind("rename " + src + " " + dst + ": ", 0), 0u) << st.error().Message();
  EXPECT_EQ(fs::ReadFile(victim).value(), "keep me");
  EXPECT_EQ(ModeOf(victim), 0644u);
  EXPECT_TRUE(fs::Exists(src));
}

TEST_F(ReplaceFileTest, ReportsRenameErrorWhenEveryCopyFails) {
  struct Case {
    const char* Name;
    bool MakeSource;
    bool TargetIsDir;
    bool NotExist;
  } cases[] = {
      {"target is a directory", true, true, false},
      {"source is missing", false, false, true},
  };
  // Target as a directory: the rename and every copy fail. Missing source: the rename fails and
  // the stat of src stops any copy, so the error stays a not-exist error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string src = dir_ + "/src.tmp", dst = dir_ + "/dst";
    // Both cases share these paths, so leftovers of the previous case are cleared first.
    stdfs::remove_all(dst);
    stdfs::remove_all(src);
    if (c.MakeSource) {
      ASSERT_TRUE(fs::WriteFile(src, "data"));
    }
    if (c.TargetIsDir) {
      ASSERT_TRUE(fs::MkdirAll(dst + "/child"));
    }
    auto st = ReplaceFile(src, dst);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("rename " + src + " " + dst + ": ", 0), 0u) << st.error().Message();
    EXPECT_EQ(st.error().Is(base::ErrNotExist), c.NotExist);
    EXPECT_EQ(fs::Exists(src), c.MakeSource);  // the source stays in place
    if (c.TargetIsDir) {
      EXPECT_TRUE(fs::IsDir(dst + "/child"));
    }
  }
}

}  // namespace
}  // namespace penlark::fileutil
