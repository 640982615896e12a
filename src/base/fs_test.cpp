#include "base/fs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/process_probe.h"

namespace penlark::base::fs {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/penlark-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Files in dir_ other than the ones named, e.g. temporary files left behind.
  int entryCount() { return entryCountOf(dir_); }
  static int entryCountOf(const std::string& dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir)) ++n;
    return n;
  }

  std::string dir_;
};

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(FsTest, UserDirectoriesFollowXdgOnlyWhenAbsolute) {
  ScopedEnv home("HOME", dir_.c_str());
  {
    ScopedEnv cfg("XDG_CONFIG_HOME", "/x/config");
    ScopedEnv cache("XDG_CACHE_HOME", "/x/cache");
    EXPECT_EQ(UserConfigDir().value(), "/x/config");
    EXPECT_EQ(UserCacheDir().value(), "/x/cache");
  }
  // A relative or empty value is ignored, as the XDG rules say.
  for (const char* v : {"relative/dir", ""}) {
    ScopedEnv cfg("XDG_CONFIG_HOME", v);
    ScopedEnv cache("XDG_CACHE_HOME", v);
    EXPECT_EQ(UserConfigDir().value(), dir_ + "/.config") << v;
    EXPECT_EQ(UserCacheDir().value(), dir_ + "/.cache") << v;
  }
  EXPECT_EQ(HomeDir().value(), dir_);
}

TEST_F(FsTest, HomeFallsBackToPasswordDatabase) {
  ScopedEnv home("HOME", nullptr);
  auto h = HomeDir();
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_FALSE(h->empty());
}

// Before pinning, the temporary and cache folders follow the environment: a relative TMPDIR
// counts as unset.
TEST_F(FsTest, TempDirFromEnvironment) {
  {
    ScopedEnv tmp("TMPDIR", "rel/tmp");
    EXPECT_EQ(TempDir(), "/tmp");
  }
  ScopedEnv tmp("TMPDIR", "/t");
  EXPECT_EQ(TempDir(), "/t");
}

// The cache folder the environment names wins over the user's cache directory: PENLARK_CACHE_DIR,
// else the older spelling penlark_CACHE_DIR; the new spelling wins when both are set, and an empty
// value counts as unset.
TEST_F(FsTest, AppCacheDirFromEitherSpelling) {
  ScopedEnv cache("XDG_CACHE_HOME", "/c");
  struct Case {
    const char* Upper;
    const char* Lower;
    const char* Want;
  };
  const Case cases[] = {
      {nullptr, nullptr, "/c/penlark"},
      {"/u", nullptr, "/u"},
      {nullptr, "/l", "/l"},
      {"/u", "/l", "/u"},
      {"", "/l", "/l"},
      {"/u", "", "/u"},
      {"", "", "/c/penlark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("PENLARK_CACHE_DIR=") + (c.Upper ? c.Upper : "(unset)") +
                 " penlark_CACHE_DIR=" + (c.Lower ? c.Lower : "(unset)"));
    ScopedEnv upper("PENLARK_CACHE_DIR", c.Upper);
    ScopedEnv lower("penlark_CACHE_DIR", c.Lower);
    EXPECT_EQ(AppCacheDir(), c.Want);
  }
}

// Pinning is once per process, so it is tried in a child of the test.
TEST_F(FsTest, PinnedUserDirectoriesIgnoreLaterEnvironment) {
  EXPECT_EXIT(
      {
        ::setenv("HOME", dir_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
        ::setenv("TMPDIR", "/x/tmp", 1);
        ::unsetenv("PENLARK_CACHE_DIR");
        ::unsetenv("penlark_CACHE_DIR");
        PinUserDirs();
        // What an environment file might try afterwards.
        ::setenv("HOME", "/elsewhere", 1);
        ::setenv("XDG_CONFIG_HOME", "/project/evil", 1);
        ::unsetenv("XDG_CACHE_HOME");
        ::setenv("TMPDIR", "/elsewhere", 1);
        ::setenv("PENLARK_CACHE_DIR", "/project/.cg", 1);
        ::setenv("penlark_CACHE_DIR", "/project/.cg", 1);
        PinUserDirs();  // a second call changes nothing
        bool ok = HomeDir().value() == dir_ && UserConfigDir().value() == dir_ + "/.config" &&
                  UserCacheDir().value() == "/x/cache" && TempDir() == "/x/tmp" &&
                  AppCacheDir() == "/x/cache/penlark";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FsTest, ReadWriteAndMissingFile) {
  const std::string path = dir_ + "/a.txt";
  auto missing = ReadFile(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist)) << missing.error().Message();

  std::string big(300000, 'x');
  big[12345] = '\0';
  ASSERT_TRUE(WriteFile(path, big, 0640));
  EXPECT_EQ(ReadFile(path).value(), big);
  EXPECT_EQ(modeOf(path), 0640u);
  ASSERT_TRUE(WriteFile(path, "short"));
  EXPECT_EQ(ReadFile(path).value(), "short");

  // A file that reports no size (a pipe) and holds far more than the first read takes.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string sent(100000, 'p');
  sent[77777] = 'q';
  std::thread writer([&] {
    for (std::string_view left = sent; !left.empty();) {
      const ssize_t n = ::write(fds[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fds[1]);
  });
  auto piped = ReadFile("/proc/self/fd/" + std::to_string(fds[0]));
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(piped) << piped.error().Message();
  EXPECT_EQ(*piped, sent);
}

TEST_F(FsTest, ReadRegularFileRefusesWhatIsNotAPlainFileOrTooLarge) {
  const std::string file = dir_ + "/notes.md";
  ASSERT_TRUE(WriteFile(file, "0123456789"));
  EXPECT_EQ(ReadRegularFile(file, 10).value(), "0123456789");
  auto big = ReadRegularFile(file, 9);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("larger than 9 bytes"), std::string::npos) << big.error().Message();

  // A link to a device and a FIFO: neither may hang or exhaust memory.
  const std::string zero = dir_ + "/.env";
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("notes.md", (dir_ + "/link").c_str()), 0);
  for (const std::string& path : {zero, fifo, dir_}) {
    auto r = ReadRegularFile(path, 1 << 20);
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().Message().find("not a regular file"), std::string::npos) << r.error().Message();
    auto head = ReadRegularFileHead(path, 4);
    ASSERT_FALSE(head) << path;
    EXPECT_NE(head.error().Message().find("not a regular file"), std::string::npos) << head.error().Message();
  }
  EXPECT_EQ(ReadRegularFile(dir_ + "/link", 10).value(), "0123456789");

  // The head of a file of any size: cut at the limit, the whole size reported.
  struct HeadCase {
    size_t Max;
    std::string Data;
  };
  for (const auto& c :
       {HeadCase{4, "0123"}, HeadCase{10, "0123456789"}, HeadCase{11, "0123456789"}, HeadCase{0, ""}}) {
    auto head = ReadRegularFileHead(file, c.Max);
    ASSERT_TRUE(head) << c.Max;
    EXPECT_EQ(head->Data, c.Data) << c.Max;
    EXPECT_EQ(head->Size, 10u);
  }
  EXPECT_TRUE(ReadRegularFileHead(dir_ + "/missing", 10).error().Is(ErrNotExist));
  EXPECT_TRUE(ReadRegularFile(dir_ + "/missing", 10).error().Is(ErrNotExist));
}

TEST_F(FsTest, ReadRegularFileLinesHoldsOneBoundedLineAtATime) {
  auto lines_of = [](const std::string& path, size_t max_bytes, size_t max_line) {
    std::vector<std::string> got;
    auto st =
        ReadRegularFileLines(path, max_bytes, max_line, [&](std::string_view l) { got.emplace_back(l); });
    return std::make_pair(st, got);
  };
  const std::string file = dir_ + "/.env";
  // Lines that straddle the 64 KiB read buffer, an empty line and a last line without "\n".
  std::string a(65530, 'a'), b(20, 'b');
  ASSERT_TRUE(WriteFile(file, a + "\n" + b + "\n\nlast"));
  auto [st, got] = lines_of(file, 1 << 20, 65536);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got, (std::vector<std::string>{a, b, "", "last"}));

  // A line over the limit ends the reading; the lines before it were handed over.
  ASSERT_TRUE(WriteFile(file, "A=1\n" + std::string(200000, 'x') + "\nB=2\n"));
  std::tie(st, got) = lines_of(file, 1 << 20, 65536);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("line longer than 65536 bytes"), std::string::npos)
      << st.error().Message();
  EXPECT_EQ(got, std::vector<std::string>{"A=1"});

  // The whole-file cap, and what is not a plain file, are refused before any line is read.
  std::tie(st, got) = lines_of(file, 1000, 65536);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("larger than 1000 bytes"), std::string::npos);
  EXPECT_TRUE(got.empty());
  const std::string zero = dir_ + "/zero";
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  std::tie(st, got) = lines_of(zero, 1 << 20, 65536);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("not a regular file"), std::string::npos);
  EXPECT_TRUE(lines_of(dir_ + "/missing", 10, 10).first.error().Is(ErrNotExist));
}

TEST_F(FsTest, WriteFileAtomicSetsExactModeDespiteUmask) {
  const std::string path = dir_ + "/cfg";
  mode_t old = ::umask(0077);
  for (mode_t mode : {0600, 0644, 0755}) {
    ASSERT_TRUE(WriteFileAtomic(path, "v", mode));
    EXPECT_EQ(modeOf(path), mode);
  }
  ::umask(old);
  EXPECT_EQ(ReadFile(path).value(), "v");
  EXPECT_EQ(entryCount(), 1);  // no temporary file left behind
}

TEST_F(FsTest, WriteFileAtomicFailingRenameRemovesTemporaryFile) {
  // A directory in the target's place makes the rename fail after the data was written.
  const std::string path = dir_ + "/target";
  ASSERT_TRUE(MkdirAll(path + "/inner"));
  auto st = WriteFileAtomic(path, "data");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("rename"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(IsDir(path + "/inner"));
  EXPECT_EQ(entryCount(), 1);
}

// Runs write in a child process under a 4 KiB file-size limit, which makes a larger write fail part
// way as a full disk would (the limit never touches the test runner); true when the write failed.
bool failsUnderSizeLimit(const std::function<Status()>& write) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(write() ? 0 : 3);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 3;
}

TEST_F(FsTest, WriteFileAtomicInterruptedWriteKeepsOldFile) {
  const std::string path = dir_ + "/book.md";
  ASSERT_TRUE(WriteFile(path, "old content"));
  EXPECT_TRUE(failsUnderSizeLimit([&] { return WriteFileAtomic(path, std::string(1 << 20, 'n')); }));
  EXPECT_EQ(ReadFile(path).value(), "old content");
  EXPECT_EQ(entryCount(), 1);
}

TEST_F(FsTest, WriteFileAtomicMissingDirectory) {
  auto st = WriteFileAtomic(dir_ + "/no/such/dir/f", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotExist)) << st.error().Message();
}

// ---- replacing a file ----------------------------------------------------------------------

TEST_F(FsTest, ReplaceKeepsModeAndOwnerAndCreatesWithTheUmask) {
  const std::string path = dir_ + "/book.md";
  ASSERT_TRUE(WriteFile(path, "old"));
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
  }
  ASSERT_EQ(::chmod(path.c_str(), 04751), 0);  // after the owner, whose change clears set-id bits
  struct stat before {};
  ::stat(path.c_str(), &before);
  ASSERT_TRUE(ReplaceFileBeneath(dir_, "book.md", "new"));
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the name
  EXPECT_EQ(modeOf(path), 04751u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(*ReadFile(path), "new");

  const mode_t old_mask = ::umask(0077);
  ASSERT_TRUE(ReplaceFileBeneath(dir_, "private.md", "x"));
  ::umask(022);
  ASSERT_TRUE(ReplaceFileBeneath(dir_, "shared.md", "x"));
  ::umask(old_mask);
  EXPECT_EQ(modeOf(dir_ + "/private.md"), 0600u);
  EXPECT_EQ(modeOf(dir_ + "/shared.md"), 0644u);
  EXPECT_EQ(entryCount(), 3);
}

TEST_F(FsTest, ReplaceOfAHardLinkedFileReachesEveryName) {
  ASSERT_TRUE(WriteFile(dir_ + "/a.md", "old text"));
  ASSERT_EQ(::link((dir_ + "/a.md").c_str(), (dir_ + "/b.md").c_str()), 0);
  ASSERT_TRUE(ReplaceFileBeneath(dir_, "a.md", "the new text"));
  EXPECT_EQ(*ReadFile(dir_ + "/b.md"), "the new text");
  EXPECT_EQ(*ReadFile(dir_ + "/a.md"), "the new text");
  EXPECT_EQ(entryCount(), 2);  // the copy of the old text is gone
}

TEST_F(FsTest, ReplaceRemovesOnlyTheTemporaryFilesOfEndedProcesses) {
  const pid_t ended = testsupport::EndedPid();
  ASSERT_GT(ended, 0);
  const int self = static_cast<int>(::getpid());
  stdfs::create_directories(dir_ + "/sub");
  struct Entry {
    std::string Name;
    bool Stays;
  };
  const std::vector<Entry> entries{
      {TempNameOf("book.md", ended, 7), false},
      {TempNameOf("other.md", ended, 8), false},   // any file's, in this folder
      {TempNameOf("other.md", self, 1), true},     // this process may be writing it now
      {TempNameOf("x", 1, 2), true},               // a process still running
      {BackupNameOf("book.md", ended, 3), true},   // the old text of an interrupted write
      {".book.md.penlark-tmp-x-1", true},          // not a name penlark gives
      {"sub/" + TempNameOf("y", ended, 4), true},  // another folder
  };
  for (const auto& e : entries) ASSERT_TRUE(WriteFile(dir_ + "/" + e.Name, "partial"));
  ASSERT_TRUE(ReplaceFileBeneath(dir_, "book.md", "x"));
  for (const auto& e : entries) EXPECT_EQ(Exists(dir_ + "/" + e.Name), e.Stays) << e.Name;
}

// The copies of old text that interrupted writes of hard-linked files left are found by their
// names, only those whose writers no longer run, with the file each belongs to (a long name
// completed from the folder); none is ever removed.
TEST_F(FsTest, LeftCopiesAreFoundAndKept) {
  const pid_t ended = testsupport::EndedPid();
  ASSERT_GT(ended, 0);
  const int self = static_cast<int>(::getpid());
  const std::string long_name = std::string(170, 'l') + ".md";
  ASSERT_TRUE(WriteFile(dir_ + "/" + long_name, "cut"));
  const std::vector<std::string> entries{
      BackupNameOf("book.md", ended, 3), BackupNameOf(long_name, ended, 4), BackupNameOf("mine.md", self, 1),
      BackupNameOf("live.md", 1, 2),     TempNameOf("book.md", ended, 5),   ".book.md.penlark-old-x-1",
  };
  for (const auto& e : entries) ASSERT_TRUE(WriteFile(dir_ + "/" + e, "old text"));
  std::vector<LeftCopy> want{{"book.md", BackupNameOf("book.md", ended, 3), ended},
                             {long_name, BackupNameOf(long_name, ended, 4), ended}};
  std::sort(want.begin(), want.end(), [](const LeftCopy& a, const LeftCopy& b) { return a.Copy < b.Copy; });
  const std::vector<LeftCopy> got = LeftCopiesIn(dir_);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].File, want[i].File);
    EXPECT_EQ(got[i].Copy, want[i].Copy);
    EXPECT_EQ(got[i].Writer, want[i].Writer);
  }
  ASSERT_TRUE(ReplaceFileBeneath(dir_, "book.md", "x"));
  for (const auto& e : entries) {
    EXPECT_EQ(Exists(dir_ + "/" + e), e != TempNameOf("book.md", ended, 5)) << e;
  }
  EXPECT_TRUE(LeftCopiesIn(dir_ + "/missing").empty());
}

TEST(TempNameTest, NamesStayShortAndAreRecognised) {
  const std::string long_name = std::string(158, 'a') + "章节.md";  // the cut falls inside a character
  struct Case {
    std::string Entry;
    std::optional<int> Owner;
  };
  for (const auto& c : std::vector<Case>{
           {TempNameOf("book.md", 4321, 0), 4321},
           {TempNameOf(long_name, 99, 18446744073709551615u), 99},
           {TempNameOf("a.penlark-tmp-1-1", 5, 6), 5},  // the last mark counts
           {BackupNameOf("book.md", 4321, 0), std::nullopt},
           {"book.md.penlark-tmp-1-1", std::nullopt},  // not hidden
           {".book.md.penlark-tmp-1-", std::nullopt},
           {".book.md.penlark-tmp--1", std::nullopt},
           {".book.md.penlark-tmp-0-1", std::nullopt},
           {".book.md.penlark-tmp-12x-1", std::nullopt},
       }) {
    SCOPED_TRACE(c.Entry);
    EXPECT_LE(c.Entry.size(), 255u);
    EXPECT_EQ(TempFileOwner(c.Entry), c.Owner);
  }
  const std::string cut = TempNameOf(long_name, 99, 1);
  EXPECT_EQ(cut.substr(0, 1 + 158), "." + std::string(158, 'a'));
  EXPECT_EQ(cut.substr(1 + 158, 1), ".");  // the half character was left out
}

// A write that fails part way leaves the old bytes under every name and nothing beside them.
TEST_F(FsTest, ReplaceThatFailsPartWayKeepsTheOldBytes) {
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "hard-linked" : "single name");
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    ASSERT_TRUE(WriteFile(dir_ + "/book.md", "old content"));
    if (linked) {
      ASSERT_EQ(::link((dir_ + "/book.md").c_str(), (dir_ + "/alias.md").c_str()), 0);
    }
    EXPECT_TRUE(
        failsUnderSizeLimit([&] { return ReplaceFileBeneath(dir_, "book.md", std::string(1 << 20, 'n')); }));
    EXPECT_EQ(*ReadFile(dir_ + "/book.md"), "old content");
    if (linked) {
      EXPECT_EQ(*ReadFile(dir_ + "/alias.md"), "old content");
    }
    EXPECT_EQ(entryCount(), linked ? 2 : 1);
  }
}

// The process killed at each step of a replace in turn: the file holds the old bytes or the new
// ones (a hard-linked file, written in place, may hold neither, and then the copy of its old bytes
// beside it does), and the next write in that folder removes the temporary file left behind.
std::atomic<int> g_steps{0};
std::atomic<int> g_kill_at{0};
std::vector<std::string>* g_step_names = nullptr;  // the dry run's record

void killAtStep(std::string_view step) {
  if (g_step_names != nullptr) g_step_names->emplace_back(step);
  if (++g_steps == g_kill_at.load()) ::raise(SIGKILL);
}

TEST_F(FsTest, ReplaceKilledAtEveryStepLeavesTheOldOrTheNewFile) {
  const std::string old_text(100000, 'o');
  const std::string new_text(150000, 'n');
  TestingSetReplaceStepHook(killAtStep);
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "hard-linked" : "single name");
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    const std::string path = dir_ + "/book.md";
    const std::string alias = dir_ + "/alias.md";
    auto reset = [&] {
      for (const auto& e : stdfs::directory_iterator(dir_)) stdfs::remove(e.path());
      ASSERT_TRUE(WriteFile(path, old_text));
      if (linked) {
        ASSERT_EQ(::link(path.c_str(), alias.c_str()), 0);
      }
    };
    reset();
    std::vector<std::string> steps;
    g_step_names = &steps;
    g_steps = 0;
    g_kill_at = 0;
    ASSERT_TRUE(ReplaceFileBeneath(dir_, "book.md", new_text));
    g_step_names = nullptr;
    ASSERT_GE(steps.size(), 5u);
    for (size_t k = 1; k <= steps.size(); ++k) {
      SCOPED_TRACE("killed at " + steps[k - 1]);
      reset();
      g_steps = 0;
      g_kill_at = static_cast<int>(k);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        (void)ReplaceFileBeneath(dir_, "book.md", new_text);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      g_kill_at = 0;
      const std::string now = *ReadFile(path);
      std::optional<std::string> copy;
      for (const auto& e : stdfs::directory_iterator(dir_)) {
        if (e.path().filename().string().find(".penlark-old-") != std::string::npos) {
          copy = *ReadFile(e.path().string());
        }
      }
      if (now != old_text && now != new_text) {
        ASSERT_TRUE(linked) << "a file of " << now.size() << " bytes";
        ASSERT_TRUE(copy.has_value());
        EXPECT_EQ(*copy, old_text);
      }
      if (linked) {
        EXPECT_EQ(*ReadFile(alias), now);
      }
      // The next write in the folder clears the temporary file of the killed process.
      ASSERT_TRUE(ReplaceFileBeneath(dir_, "other.md", "x"));
      for (const auto& e : stdfs::directory_iterator(dir_)) {
        EXPECT_FALSE(TempFileOwner(e.path().filename().string())) << e.path();
      }
    }
  }
  TestingSetReplaceStepHook(nullptr);
}

TEST_F(FsTest, MkdirAllAndPredicates) {
  const std::string deep = dir_ + "/a/b/c/";
  ASSERT_TRUE(MkdirAll(deep));
  ASSERT_TRUE(MkdirAll(deep));  // existing is fine
  EXPECT_TRUE(IsDir(dir_ + "/a/b/c"));
  EXPECT_TRUE(Exists(dir_ + "/a/b"));

  ASSERT_TRUE(WriteFile(dir_ + "/file", "x"));
  EXPECT_TRUE(Exists(dir_ + "/file"));
  EXPECT_FALSE(IsDir(dir_ + "/file"));
  EXPECT_FALSE(MkdirAll(dir_ + "/file"));
  EXPECT_FALSE(MkdirAll(dir_ + "/file/sub"));
  EXPECT_FALSE(Exists(dir_ + "/nothing"));
}

// The real path of every kind of path, with the last link followed and kept.
TEST_F(FsTest, RealPathTable) {
  const std::string d = RealPath(dir_).value();  // the temporary folder may lie behind a link
  ASSERT_TRUE(MkdirAll(d + "/w/sub"));
  ASSERT_TRUE(MkdirAll(d + "/out"));
  ASSERT_TRUE(WriteFile(d + "/w/a.md", "x"));
  stdfs::create_symlink("a.md", d + "/w/rel.md");
  stdfs::create_directory_symlink(d + "/out", d + "/w/link-out");
  stdfs::create_symlink(d + "/out/not-yet", d + "/w/dangling");
  stdfs::create_symlink("sub/../../out/gone", d + "/w/dangling-rel");
  stdfs::create_symlink("loop-b", d + "/w/loop-a");
  stdfs::create_symlink("loop-a", d + "/w/loop-b");
  struct Case {
    std::string Path;
    std::string Follow;  // the real path with the last link followed
    std::string Keep;    // and with the last element kept as named
  };
  const std::vector<Case> cases = {
      {d + "/w/a.md", d + "/w/a.md", d + "/w/a.md"},
      {d + "/w/sub/../a.md", d + "/w/a.md", d + "/w/a.md"},  // cleaned by its text first
      {d + "/w/rel.md", d + "/w/a.md", d + "/w/rel.md"},
      {d + "/w/link-out", d + "/out", d + "/w/link-out"},
      {d + "/w/link-out/new/file", d + "/out/new/file", d + "/out/new/file"},  // a missing tail as written
      {d + "/w/dangling", d + "/out/not-yet", d + "/w/dangling"},  // a dangling link stands for its target
      {d + "/w/dangling-rel", d + "/out/gone", d + "/w/dangling-rel"},
      {d + "/w/loop-a", d + "/w/loop-a", d + "/w/loop-a"},  // a loop is judged by its folder
      {d + "/missing/x", d + "/missing/x", d + "/missing/x"},
      {"/", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RealPath(c.Path).value_or("!"), c.Follow) << c.Path;
    EXPECT_EQ(RealPath(c.Path, false).value_or("!"), c.Keep) << c.Path;
  }
  // A path that exists as written is where opening it leads: ".." after a link climbs from the
  // link's target (its text would say d/w/w/a.md).
  EXPECT_EQ(RealPath(d + "/w/link-out/../w/a.md").value_or("!"), d + "/w/a.md");
  // A relative path is taken against the working directory.
  const auto before = stdfs::current_path();
  stdfs::current_path(d + "/w");
  EXPECT_EQ(RealPath("rel.md").value_or("!"), d + "/w/a.md");
  EXPECT_EQ(RealPath("link-out/../a.md", false).value_or("!"), d + "/w/a.md");
  stdfs::current_path(before);
}

// Both ways of opening beneath a root: openat2 and the element-by-element walk.
class BeneathTest : public FsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    TestingDisableOpenat2(GetParam());
    root_ = dir_ + "/root";
    out_ = dir_ + "/out";
    stdfs::create_directories(root_ + "/sub");
    stdfs::create_directories(out_);
    ASSERT_TRUE(WriteFile(out_ + "/secret", "outside"));
  }
  void TearDown() override {
    TestingDisableOpenat2(false);
    FsTest::TearDown();
  }
  std::string root_, out_;
};

TEST_P(BeneathTest, WritesInsideAndNeverThroughALinkOrDotDotOutside) {
  ASSERT_TRUE(WriteFileBeneath(root_, "sub/a.txt", "one"));
  EXPECT_EQ(*ReadFile(root_ + "/sub/a.txt"), "one");
  EXPECT_EQ(modeOf(root_ + "/sub/a.txt"), 0644u);
  // In place: a shorter text truncates, the inode stays.
  struct stat before {};
  ::stat((root_ + "/sub/a.txt").c_str(), &before);
  ASSERT_TRUE(WriteFileBeneath(root_, "sub/a.txt", "x"));
  struct stat after {};
  ::stat((root_ + "/sub/a.txt").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(*ReadFile(root_ + "/sub/a.txt"), "x");

  // Links swapped in after a check: a directory link and a final link to the outside.
  stdfs::create_directory_symlink(out_, root_ + "/dirlink");
  stdfs::create_symlink(out_ + "/secret", root_ + "/filelink");
  stdfs::create_symlink("../../out/secret", root_ + "/sub/rellink");
  for (const char* rel : {"dirlink/secret", "filelink", "sub/rellink", "dirlink/new", "../out/secret"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(WriteFileBeneath(root_, rel, "pwned"));
  }
  EXPECT_EQ(*ReadFile(out_ + "/secret"), "outside");
  EXPECT_FALSE(Exists(out_ + "/new"));
  EXPECT_FALSE(WriteFileBeneath(root_, "/etc/passwd", "x"));

  // A FIFO is refused without blocking; a directory is refused.
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  EXPECT_FALSE(WriteFileBeneath(root_, "fifo", "x"));
  EXPECT_FALSE(WriteFileBeneath(root_, "sub", "x"));
}

TEST_P(BeneathTest, ReplaceStaysBeneathAndRefusesWhatIsNotARegularFile) {
  stdfs::create_directory_symlink(out_, root_ + "/dirlink");
  stdfs::create_symlink(out_ + "/secret", root_ + "/filelink");
  stdfs::create_symlink("a.txt",
                        root_ + "/inlink");  // a link is refused even inside: callers pass real paths
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  for (const char* rel : {"dirlink/secret", "dirlink/new", "filelink", "inlink", "../out/secret",
                          "/etc/passwd", "fifo", "sub", "."}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(ReplaceFileBeneath(root_, rel, "pwned"));
  }
  EXPECT_EQ(*ReadFile(out_ + "/secret"), "outside");
  EXPECT_FALSE(Exists(out_ + "/new"));
  EXPECT_TRUE(stdfs::is_symlink(root_ + "/filelink"));
  EXPECT_EQ(entryCountOf(root_), 5);  // sub, three links, the FIFO: no temporary file left
}

// The root itself swapped after it was checked: for a link (never followed), or for another
// folder (refused by its identity).
TEST_P(BeneathTest, RootSwappedAfterItsCheckIsRefused) {
  const auto id = DirIdOf(root_);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ReplaceFileBeneath(BeneathRoot(root_, id), "a.txt", "in"));
  stdfs::rename(root_, dir_ + "/saved");
  stdfs::create_directory_symlink(out_, root_);
  EXPECT_FALSE(ReplaceFileBeneath(root_, "secret", "pwned"));
  EXPECT_FALSE(MkdirAllBeneath(root_, "made"));
  EXPECT_FALSE(RemoveBeneath(root_, "secret"));
  stdfs::remove(root_);
  stdfs::create_directories(root_);
  auto st = ReplaceFileBeneath(BeneathRoot(root_, id), "a.txt", "elsewhere");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("no longer the folder that was checked"), std::string::npos)
      << st.error().Message();
  EXPECT_TRUE(ReplaceFileBeneath(root_, "a.txt", "no identity asked"));
  EXPECT_EQ(*ReadFile(out_ + "/secret"), "outside");
  EXPECT_EQ(*ReadFile(dir_ + "/saved/a.txt"), "in");
}

TEST_P(BeneathTest, RemoveStaysBeneath) {
  ASSERT_TRUE(WriteFile(root_ + "/sub/gone.txt", "x"));
  ASSERT_TRUE(RemoveBeneath(root_, "sub/gone.txt"));
  EXPECT_FALSE(Exists(root_ + "/sub/gone.txt"));
  EXPECT_TRUE(RemoveBeneath(root_, "sub/gone.txt").error().Is(ErrNotExist));
  EXPECT_TRUE(RemoveBeneath(root_, "nodir/gone.txt").error().Is(ErrNotExist));
  stdfs::create_directory_symlink(out_, root_ + "/dirlink");
  EXPECT_FALSE(RemoveBeneath(root_, "dirlink/secret"));
  EXPECT_FALSE(RemoveBeneath(root_, "../out/secret"));
  EXPECT_EQ(*ReadFile(out_ + "/secret"), "outside");
}

TEST_P(BeneathTest, MkdirAllStaysBeneath) {
  ASSERT_TRUE(MkdirAllBeneath(root_, "n1/n2/n3"));
  EXPECT_TRUE(IsDir(root_ + "/n1/n2/n3"));
  ASSERT_TRUE(MkdirAllBeneath(root_, "n1/n2"));  // existing: fine
  stdfs::create_directory_symlink(out_, root_ + "/dirlink");
  EXPECT_FALSE(MkdirAllBeneath(root_, "dirlink/made"));
  EXPECT_FALSE(Exists(out_ + "/made"));
  EXPECT_FALSE(MkdirAllBeneath(root_, "../escape"));
  EXPECT_FALSE(Exists(dir_ + "/escape"));
}

// Reading beneath a root: every road a link can take, with the same answer on either walk.
TEST_P(BeneathTest, ReadsFollowLinksThatStayInsideOnly) {
  ASSERT_TRUE(WriteFile(root_ + "/sub/a.md", "inside"));
  stdfs::create_symlink("sub/a.md", root_ + "/rel.md");           // inside, relative
  stdfs::create_symlink(root_ + "/sub/a.md", root_ + "/abs.md");  // inside, absolute
  stdfs::create_directory_symlink("sub", root_ + "/inner");       // a folder inside
  stdfs::create_symlink("../out/secret", root_ + "/leave.md");    // leaving, relative
  stdfs::create_symlink(out_ + "/secret", root_ + "/far.md");     // leaving, absolute
  stdfs::create_directory_symlink(out_, root_ + "/outer");        // a folder outside
  stdfs::create_symlink("missing.md", root_ + "/dangling.md");
  ASSERT_EQ(::mkfifo((root_ + "/fifo.md").c_str(), 0644), 0);
  struct Case {
    std::string Rel;
    std::string Want;  // the text, or "!" and the start of the error
  };
  const std::vector<Case> cases = {
      {"sub/a.md", "inside"},
      {"rel.md", "inside"},
      {"abs.md", "inside"},
      {"inner/a.md", "inside"},
      {"leave.md", "!" + root_ + "/leave.md leads outside " + root_ + " through a link"},
      {"far.md", "!" + root_ + "/far.md leads outside"},
      {"outer/secret", "!" + root_ + "/outer/secret leads outside"},
      {"../out/secret", "!"},
      {"dangling.md", "!open " + root_ + "/dangling.md"},
      {"fifo.md", "!" + root_ + "/fifo.md is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rel);
    auto whole = ReadRegularFileBeneath(root_, c.Rel, 100);
    auto head = ReadRegularFileHeadBeneath(root_, c.Rel, 3);
    if (c.Want.starts_with("!")) {
      ASSERT_FALSE(whole);
      ASSERT_FALSE(head);
      EXPECT_TRUE(whole.error().Message().starts_with(c.Want.substr(1))) << whole.error().Message();
      EXPECT_EQ(whole.error().Message(), head.error().Message());
      const bool leaves = c.Want.find("leads outside") != std::string::npos;
      EXPECT_EQ(whole.error().Is(ErrLeavesRoot), leaves);
    } else {
      ASSERT_TRUE(whole) << whole.error().Message();
      ASSERT_TRUE(head) << head.error().Message();
      EXPECT_EQ(*whole, c.Want);
      EXPECT_EQ(head->Data, c.Want.substr(0, 3));
      EXPECT_EQ(head->Size, c.Want.size());
    }
  }
  EXPECT_FALSE(ReadRegularFileBeneath(root_, "sub/a.md", 3));  // the cap holds
}

INSTANTIATE_TEST_SUITE_P(Walks, BeneathTest, ::testing::Bool());

}  // namespace
}  // namespace penlark::base::fs
