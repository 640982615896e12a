#include "proc/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>

#include "tests/support/process_probe.h"

namespace penlark::proc {
namespace {

using namespace std::chrono_literals;

// A shell that starts a sleeping grandchild, prints its pid and waits for it.
std::unique_ptr<base::Process> StartFamily(bool newSession) {
  base::ProcessOptions opts;
  opts.argv = {"/bin/sh", "-c", "sleep 300 & echo $!; wait"};
  opts.new_session = newSession;
  opts.pipe_stderr = false;
  auto p = base::Process::Start(opts);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

pid_t ReadPid(base::Process& p) {
  std::string line;
  char c;
  while (::read(p.StdoutFd(), &c, 1) == 1 && c != '\n') line += c;
  return line.empty() ? -1 : std::stoi(line);
}

using testsupport::ProcessGone;

bool GoneSoon(pid_t pid) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (ProcessGone(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ProcessGone(pid);
}

TEST(KillTreeTest, GroupLeaderTakesItsChildrenAlong) {
  auto p = StartFamily(true);
  ASSERT_TRUE(p);
  pid_t grandchild = ReadPid(*p);
  ASSERT_GT(grandchild, 0);
  KillTree(p.get());
  EXPECT_EQ(p->Wait().value(), 128 + SIGKILL);
  EXPECT_TRUE(GoneSoon(grandchild));
}

TEST(KillTreeTest, ProcessInOurGroupIsKilledAlone) {
  // A child that shares penlark's process group must not take the group down: only it is killed.
  auto p = StartFamily(false);
  ASSERT_TRUE(p);
  pid_t grandchild = ReadPid(*p);
  ASSERT_GT(grandchild, 0);
  KillTree(p.get());
  EXPECT_EQ(p->Wait().value(), 128 + SIGKILL);
  EXPECT_FALSE(ProcessGone(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(KillTreeTest, AbsentOrReapedProcessIsLeftAlone) {
  KillTree(nullptr);
  KillTracked(nullptr, [] { FAIL() << "no wait without a process"; });

  base::ProcessOptions opts;
  opts.argv = {"true"};
  auto p = base::Process::Start(opts);
  ASSERT_TRUE(p);
  ASSERT_EQ((*p)->Wait().value(), 0);
  KillTree(p->get());  // must not signal whatever now has that pid
  EXPECT_EQ((*p)->Wait().value(), 0);
}

TEST(KillTrackedTest, KillsAndWaits) {
  auto p = StartFamily(true);
  ASSERT_TRUE(p);
  pid_t grandchild = ReadPid(*p);
  auto code = std::make_shared<std::atomic<int>>(-1);
  base::Process* raw = p.get();
  KillTracked(raw, [raw, code] { code->store(raw->Wait().value_or(-2)); });
  EXPECT_EQ(code->load(), 128 + SIGKILL);
  EXPECT_TRUE(GoneSoon(grandchild));
}

TEST(KillTrackedTest, ReturnsAtTheLimitWhenTheWaitHangs) {
  auto p = StartFamily(true);
  ASSERT_TRUE(p);
  auto release = std::make_shared<std::binary_semaphore>(0);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  KillTracked(
      p.get(),
      [release, finished] {
        release->acquire();
        finished->store(true);
      },
      20ms);
  EXPECT_FALSE(finished->load());
  release->release();
  EXPECT_EQ(p->Wait().value(), 128 + SIGKILL);
}

}  // namespace
}  // namespace penlark::proc
