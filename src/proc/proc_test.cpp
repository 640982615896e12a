#include "proc/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include "tests/support/process_probe.h"
#include "tests/support/temp_dir.h"

namespace penlark::proc {
namespace {

using namespace std::chrono_literals;

// A shell that starts a sleeping grandchild, prints its pid and waits for it.
std::optional<base::Process> StartFamily(bool new_session) {
  base::ProcessOptions opts;
  opts.Argv = {"/bin/sh", "-c", "sleep 300 & echo $!; wait"};
  opts.NewSession = new_session;
  opts.PipeStderr = false;
  auto p = base::Process::Start(opts);
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return std::nullopt;
  return std::move(*p);
}

pid_t ReadPid(base::Process& p) {
  std::string line;
  char c;
  while (::read(p.StdoutFd(), &c, 1) == 1 && c != '\n') line += c;
  return line.empty() ? -1 : std::stoi(line);
}

using testsupport::ProcessGone;

bool WaitFor(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

bool GoneSoon(pid_t pid) {
  return WaitFor([pid] { return ProcessGone(pid); });
}

// The threads of this process that still run. A sanitizer runtime starts a helper thread of its
// own with the first thread the program starts: a test that counts calls WarmUpThreads first.
void WarmUpThreads() {
  std::thread([] {}).join();
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(KillTreeTest, GroupLeaderTakesItsChildrenAlong) {
  auto p = StartFamily(true);
  ASSERT_TRUE(p);
  pid_t grandchild = ReadPid(*p);
  ASSERT_GT(grandchild, 0);
  KillTree(&*p);
  EXPECT_EQ(p->Wait().value(), 128 + SIGKILL);
  EXPECT_TRUE(GoneSoon(grandchild));
}

TEST(KillTreeTest, ProcessInOurGroupIsKilledAlone) {
  // A child that shares penlark's process group must not take the group down: only it is killed.
  auto p = StartFamily(false);
  ASSERT_TRUE(p);
  pid_t grandchild = ReadPid(*p);
  ASSERT_GT(grandchild, 0);
  KillTree(&*p);
  EXPECT_EQ(p->Wait().value(), 128 + SIGKILL);
  EXPECT_FALSE(ProcessGone(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(KillTreeTest, AbsentOrReapedProcessIsLeftAlone) {
  KillTree(nullptr);
  KillTracked(nullptr, [] { FAIL() << "no wait without a process"; });

  base::ProcessOptions opts;
  opts.Argv = {"true"};
  auto p = base::Process::Start(opts);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait().value(), 0);
  KillTree(&*p);  // must not signal whatever now has that pid
  EXPECT_EQ(p->Wait().value(), 0);
  base::Process none;  // a handle that owns nothing is absent too
  KillTracked(&none, [] { FAIL() << "no wait without a process"; });
}

TEST(KillTrackedTest, KillsAndWaits) {
  auto p = StartFamily(true);
  ASSERT_TRUE(p);
  pid_t grandchild = ReadPid(*p);
  auto code = std::make_shared<std::atomic<int>>(-1);
  // The wait shares ownership of the handle, as its contract asks.
  auto owned = std::make_shared<base::Process>(std::move(*p));
  WarmUpThreads();
  const size_t before = ThreadCount();
  KillTracked(owned.get(), [owned, code] { code->store(owned->Wait().value_or(-2)); });
  EXPECT_EQ(code->load(), 128 + SIGKILL);
  // A wait that finished in time had its task joined before KillTracked returned.
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_TRUE(GoneSoon(grandchild));
}

TEST(KillTrackedTest, ReturnsAtTheLimitWhenTheWaitHangs) {
  auto p = StartFamily(true);
  ASSERT_TRUE(p);
  auto release = std::make_shared<std::binary_semaphore>(0);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  WarmUpThreads();
  const size_t before = ThreadCount();
  KillTracked(
      &*p,
      [release, finished] {
        release->acquire();
        finished->store(true);
      },
      20ms);
  EXPECT_FALSE(finished->load());
  // The watcher still waits, now owned by the reaper, whose own task starts with its first one.
  const size_t during = ThreadCount();
  ASSERT_TRUE(during == before + 1 || during == before + 2) << during << " threads, " << before << " before";
  const size_t reaper = during - before - 1;
  release->release();
  // Once its wait returns the reaper joins it: only the reaper's task stays.
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before + reaper; }))
      << ThreadCount() << " threads, " << before << " before";
  EXPECT_TRUE(finished->load());
  EXPECT_EQ(p->Wait().value(), 128 + SIGKILL);
}

TEST(ParseMarkerLineTest, LastMarkerLineWins) {
  struct Case {
    std::string Output;
    std::string Want;
  };
  const Case cases[] = {
      {"", ""},
      {"no marker here\n", ""},
      {"__M__=/a\n", "/a"},
      {"hello there\r\n__M__=  /opt/x:/usr/bin \r\nbye\r\n", "/opt/x:/usr/bin"},
      {"__M__=/first\nnoise\n__M__=/second\ntail", "/second"},
      {"say __M__=/not-at-start\n", ""},
      {"__M__=/last-without-newline", "/last-without-newline"},
      {"__M__=\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMarkerLine(c.Output, "__M__="), c.Want) << c.Output;
}

class ShellProbeTest : public testsupport::TempDirTest {
 protected:
  // A fake login shell: a script that logs its first arguments and behaves as body says.
  std::string fakeShell(const std::string& body) {
    const std::string p = path("shell");
    write("shell", "#!/bin/sh\necho \"$1 $2\" >> '" + path("log") + "'\n" + body + "\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }
  std::string log() {
    std::ifstream in(path("log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string probe(const std::string& shell, std::chrono::milliseconds limit = 2s) {
    return ProbeShellValue(base::Context::Background(), shell, forms_, "script", "__M__=", limit);
  }
  const std::vector<std::vector<std::string>> forms_ = {{"-l", "-i", "-c"}, {"-l", "-c"}, {"-c"}};
};

TEST_F(ShellProbeTest, GreetingBeforeAndTextAfterTheMarker) {
  auto sh = fakeShell("echo 'Welcome back!'; printf '\\n__M__= /opt/x:/usr/bin \\nlogout\\n'");
  EXPECT_EQ(probe(sh), "/opt/x:/usr/bin");
  EXPECT_EQ(log(), "-l -i\n");
}

TEST_F(ShellProbeTest, HangingFormIsCutOffAndTheNextTried) {
  auto sh = fakeShell("if [ \"$2\" = -i ]; then sleep 60; fi; printf '__M__=%s\\n' \"$1 $2\"");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe(sh, 300ms), "-l -c");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(log(), "-l -i\n-l -c\n");
}

TEST_F(ShellProbeTest, NoMarkerTriesEveryFormThenGivesNothing) {
  auto sh = fakeShell("echo nothing useful; exit 1");
  EXPECT_EQ(probe(sh), "");
  EXPECT_EQ(log(), "-l -i\n-l -c\n-c script\n");
  EXPECT_EQ(probe(path("missing-shell")), "");
}

TEST_F(ShellProbeTest, StandardInputIsEmpty) {
  auto sh = fakeShell("if read line; then printf '__M__=read\\n'; else printf '__M__=eof\\n'; fi");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe(sh, 10s), "eof");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace penlark::proc
