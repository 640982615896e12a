// The log queue in front of a writer that blocks: pushing never waits for it, what does not fit
// is dropped and counted, and the count is written once the writer gets through.
#include "serve/log_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace penlark::serve {
namespace {

using namespace std::chrono_literals;

// A writer that blocks until opened, keeping what it was given.
class Gate {
 public:
  void Write(std::string_view line) {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    lines_.emplace_back(line);
  }
  void WaitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
  std::vector<std::string> lines_;
};

TEST(LogQueueTest, ABlockedWriterHoldsUpNoPushAndDropsAreReported) {
  auto gate = std::make_shared<Gate>();
  LogQueue q([gate](std::string_view l) { gate->Write(l); }, 100);
  q.Push("first\n");
  gate->WaitEntered();  // the writer is stuck in the first line from here on
  for (int i = 0; i < 100; ++i) q.Push("line " + std::to_string(i) + "\n");
  // 100 bytes hold the lines 0 to 12 (7 and 8 bytes).
  EXPECT_EQ(q.Dropped(), 87u);
  EXPECT_FALSE(q.Flush(LogQueue::Clock::now() + 10ms));

  gate->Open();
  ASSERT_TRUE(q.Flush(LogQueue::Clock::now() + 20s));
  const auto lines = gate->Lines();
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], "first\n");
  EXPECT_EQ(lines[1], "line 0\n");
  EXPECT_EQ(lines[13], "line 12\n");
  EXPECT_NE(lines[14].find(" WARN serve: log records dropped"), std::string::npos) << lines[14];
  EXPECT_TRUE(lines[14].ends_with(" count=87\n")) << lines[14];

  // Room again: lines are queued and written, and nothing more is reported.
  q.Push("after\n");
  ASSERT_TRUE(q.Flush(LogQueue::Clock::now() + 20s));
  EXPECT_EQ(gate->Lines().back(), "after\n");
  EXPECT_EQ(q.Dropped(), 87u);
}

// The queue may go while its writer is stuck: the owner does not wait for it.
TEST(LogQueueTest, DestroyedWhileItsWriterIsStuck) {
  auto gate = std::make_shared<Gate>();
  {
    LogQueue q([gate](std::string_view l) { gate->Write(l); }, 1024);
    q.Push("stuck\n");
    gate->WaitEntered();
  }
  gate->Open();
}

}  // namespace
}  // namespace penlark::serve
