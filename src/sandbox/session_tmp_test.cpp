// The session's /tmp folder on disk: what a command left there goes however it was left (folders
// closed or read-only, a tree of any depth), and the record of a folder that could not go stays
// until a later session removes it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/fd.h"
#include "base/fs.h"
#include "sandbox/sandbox.h"
#include "tests/support/temp_home.h"

namespace penlark::sandbox {
namespace {

namespace stdfs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Starts fn in a child process, as an ordinary user (nobody) when the test runs as root, whom no
// folder's mode stops.
pid_t startAsUser(const std::function<bool()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(3);
    ::_exit(fn() ? 0 : 1);
  }
  return pid;
}

// The child's end: 0 when its fn held, 1 when it did not, 3 when the user could not be taken.
int waitFor(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int asUser(const std::function<bool()>& fn) { return waitFor(startAsUser(fn)); }

class SessionTmpTest : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // The child's user reaches the test's folder and owns the home.
    ::chmod(dir_.c_str(), 0711);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(path("home").c_str(), kNobody, kNobody), 0);
    }
  }
};

// What a command leaves in its /tmp goes whole: folders it made read-only (as go's module cache
// does) or closed, and a tree deeper than the descriptors a process may hold open at once.
TEST_F(SessionTmpTest, RemovesClosedReadOnlyAndDeepFolders) {
  const std::string top = path("home/left");
  const int code = asUser([&] {
    // go's module cache: read-only folders of read-only files; and a folder closed to all.
    if (::system(("mkdir -p '" + top + "/mod/pkg@v1/sub' && echo x > '" + top + "/mod/pkg@v1/sub/f.go' && " +
                  "mkdir -p '" + top + "/closed/in' && touch '" + top + "/closed/in/f' && chmod -R a-w '" +
                  top + "/mod' && chmod 0 '" + top + "/closed/in' '" + top + "/closed'")
                     .c_str()) != 0)
      return false;
    // A tree 300 folders deep, made one folder at a time below the last, removed with at most 64
    // descriptors open.
    base::UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 300 && at.get() >= 0; ++i) {
      if (::mkdirat(at.get(), "d", 0700) != 0) return false;
      at.reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (at.get() < 0) return false;
    const struct rlimit few { 64, 64 };
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return false;
    const bool removed = static_cast<bool>(RemoveTree(top));
    struct stat st {};
    return removed && ::lstat(top.c_str(), &st) != 0 && errno == ENOENT;
  });
  EXPECT_EQ(code, 0);
}

// A session whose /tmp cannot be removed whole (here a folder of another user's in it) keeps the
// record by which a later session finds and removes it; one that goes leaves no record.
TEST_F(SessionTmpTest, TheRecordStaysUntilTheFolderIsGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder the session's user cannot remove needs another user";
  int made[2], go_on[2];
  ASSERT_EQ(::pipe(made), 0);
  ASSERT_EQ(::pipe(go_on), 0);
  const pid_t child = startAsUser([&] {
    SessionTmp tmp;
    const std::string said = tmp.Path() + "\n";
    std::ofstream(tmp.Path() + "/mine") << "the session's";
    char c = 0;
    if (::write(made[1], said.data(), said.size()) != static_cast<ssize_t>(said.size()) ||
        ::read(go_on[0], &c, 1) != 1)
      return false;
    tmp.Remove();
    return true;
  });
  std::string dir;
  for (char c = 0; ::read(made[0], &c, 1) == 1 && c != '\n';) dir += c;
  ASSERT_FALSE(dir.empty());
  stdfs::create_directories(dir + "/stuck");
  std::ofstream(dir + "/stuck/file") << "root's";
  ASSERT_EQ(::write(go_on[1], "x", 1), 1);
  for (int fd : {made[0], made[1], go_on[0], go_on[1]}) ::close(fd);
  ASSERT_EQ(waitFor(child), 0);
  EXPECT_TRUE(stdfs::exists(dir + "/stuck/file"));
  EXPECT_TRUE(stdfs::exists(dir + ".lock")) << "the record went with what could be removed";
  EXPECT_FALSE(stdfs::exists(dir + "/mine")) << "what could be removed stays";

  // The next session of that user cannot remove it either, and keeps the record too; one that can
  // (root) removes both.
  ASSERT_EQ(asUser([] { return !SessionTmp().Path().empty(); }), 0);
  EXPECT_TRUE(stdfs::exists(dir + ".lock"));
  SessionTmp next;
  ASSERT_FALSE(next.Path().empty());
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_FALSE(stdfs::exists(dir + ".lock"));
}

}  // namespace
}  // namespace penlark::sandbox
