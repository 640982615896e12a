/*
 * Tests for Context cancellation, deadlines, values and OnDone registrations, and for the Channel
 * and OneShot types from base/channel.h that take a Context to bound their waits. Each test
 * derives contexts from Background(), then cancels them or lets their deadlines pass, often from
 * another thread, and checks Done(), Err() and which callbacks ran. ThreadCount backs the check
 * that deadlines share one timer task. Several tests loop many times so that timing races between
 * cancel, deadline and derivation show up, especially under a thread sanitizer.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace penlark::base {
namespace {

using namespace std::chrono_literals;

// Counts the entries of /proc/self/task, one per thread of this process on Linux, so a test can
// compare thread counts before and after creating deadlines.
int ThreadCount() {
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task");
       it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool called = false;
  auto reg = bg.OnDone([&] { called = true; });
  EXPECT_FALSE(called);
}

TEST(ContextTest, CancelledParentWakesChildWaiter) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, child_cancel] = parent.WithCancel();
  static const ContextKey<int> kKey;
  auto grandchild = child.WithValue(kKey, 7);  // value contexts share cancellation
  std::atomic<bool> woke{false};
  // The thread captures its own copy of the grandchild handle; Wait() can return only once
  // cancel() on the parent has reached it through the child.
  std::thread waiter([&, c = grandchild] {
    c.Wait();
    woke = true;
  });
  // This shows only that the waiter has not woken before cancel(); it cannot prove the waiter
  // would keep blocking.
  EXPECT_FALSE(woke.load());
  cancel();
  waiter.join();
  EXPECT_TRUE(woke.load());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled));
  EXPECT_TRUE(grandchild.Done());
}

TEST(ContextTest, CancellingChildLeavesParentAlone) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, child_cancel] = parent.WithCancel();
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
  cancel();  // idempotent
  EXPECT_TRUE(parent.Err()->Is(ErrCanceled));
}

TEST(ContextTest, ChildOfDoneParentIsBornDone) {
  auto [parent, cancel] = Context::Background().WithCancel();
  cancel();
  // The parent is already cancelled, so the child is done at once and reports the parent's
  // ErrCanceled, not a deadline error.
  auto [child, c2] = parent.WithTimeout(1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled));
}

TEST(ContextTest, DeadlinesFireWithoutAThreadPerContext) {
  // Warm the timer service so its single task exists before counting. The deadline is far off, so
  // it is registered with the task even on a loaded machine (a deadline already past when set up
  // fires at once, without the task).
  {
    auto [c, cancel] = Context::Background().WithTimeout(std::chrono::hours(1));
    cancel();
  }
  // Counted after the warm-up, so the timer task is already included in before.
  const int before = ThreadCount();
  std::vector<Context> ctxs;
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < 200; ++i) {
    // i % 20 gives timeouts from 5 to 24 ms, so the 200 deadlines are spread over time rather than
    // all falling together.
    auto [c, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(5 + i % 20));
    ctxs.push_back(c);
    cancels.push_back(cancel);
  }
  EXPECT_EQ(ThreadCount(), before);
  for (auto& c : ctxs) {
    c.Wait();
    // ASSERT inside the loop stops the test at the first context whose error is not
    // ErrDeadlineExceeded.
    ASSERT_TRUE(c.Err()->Is(ErrDeadlineExceeded));
  }
}

TEST(ContextTest, CancellingBeforeTheDeadlineRemovesTheTimer) {
  // The timer task waits on the earliest deadline; cancelling that context frees its entry while
  // the task is waiting on it.
  for (int i = 0; i < 200; ++i) {
    auto [c, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(1 + i % 3));
    if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    cancel();
    EXPECT_TRUE(c.Err()->Is(ErrCanceled) || c.Err()->Is(ErrDeadlineExceeded));
  }
}

TEST(ContextTest, DeadlineThatFiresWhileBeingSetUp) {
  // Deadlines a few microseconds away: the timer task often fires before WithDeadline has
  // finished registering the entry, from several threads at once (run under the tsan preset).
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        // i % 40 gives deadlines 0 to 39 microseconds away, so some pass before WithTimeout
        // returns and some while WithCancel runs.
        auto [c, cancel] = Context::Background().WithTimeout(std::chrono::microseconds(i % 40));
        // Whether the parent was done before or after this call, the child must end with the
        // parent's ErrDeadlineExceeded.
        auto [child, child_cancel] = c.WithCancel();
        child.Wait();
        ASSERT_TRUE(c.Err()->Is(ErrDeadlineExceeded));
        ASSERT_TRUE(child.Err()->Is(ErrDeadlineExceeded));
      }
    });
  }
  for (auto& t : ts) t.join();
}

TEST(ContextTest, EarlierParentDeadlineWins) {
  auto [parent, c1] = Context::Background().WithTimeout(10ms);
  // The child asks for 1h but its parent ends after 10ms, so Deadline() reports the parent's
  // earlier time and the child ends with it.
  auto [child, c2] = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  child.Wait();
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded));
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto [c, cancel] = Context::Background().WithDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(c.Done());
  EXPECT_TRUE(c.Err()->Is(ErrDeadlineExceeded));
}

TEST(ContextTest, WithoutCancelKeepsValuesButNotCancellation) {
  static const ContextKey<std::string> kName;
  auto [parent, cancel] = Context::Background().WithCancel();
  Context valued = parent.WithValue(kName, std::string("chapter-1"));
  // Detached from cancellation but still chained to valued, so Value(kName) finds "chapter-1"
  // after cancel().
  Context detached = valued.WithoutCancel();
  cancel();
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(detached.Done());
  ASSERT_NE(detached.Value(kName), nullptr);
  EXPECT_EQ(*detached.Value(kName), "chapter-1");
}

TEST(ContextTest, ValuesShadowAndMissingKeys) {
  static const ContextKey<int> kA;
  static const ContextKey<int> kB;
  // Lookup finds the nearest setting first: kA reads 2, not 1; kB was never set, so Value returns
  // nullptr.
  Context c = Context::Background().WithValue(kA, 1).WithValue(kA, 2);
  EXPECT_EQ(*c.Value(kA), 2);
  EXPECT_EQ(c.Value(kB), nullptr);
}

// A callback unregistered while the cancellation is still running an earlier one never runs: its
// owner (a response being read, say) may be gone by then.
TEST(ContextTest, ACallbackUnregisteredBeforeItsTurnNeverRuns) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::promise<void> in_first, go_on;
  std::atomic<bool> second_ran{false};
  // The first callback signals it has started, then blocks on go_on, holding the cancellation
  // inside it.
  auto first = ctx.OnDone([&, wait = go_on.get_future().share()] {
    in_first.set_value();
    wait.wait();
  });
  // Kept in a unique_ptr so the registration can be destroyed at a chosen moment while cancel() is
  // running.
  auto second = std::make_unique<DoneRegistration>(ctx.OnDone([&] { second_ran = true; }));
  std::thread canceller([&, cancel = cancel] { cancel(); });
  in_first.get_future().wait();
  // Destroyed while the canceller is still inside the first callback; the second callback must
  // then be skipped.
  second.reset();
  // Unblocks the first callback so cancel() can finish and the canceller can be joined.
  go_on.set_value();
  canceller.join();
  EXPECT_FALSE(second_ran);
}

TEST(ContextTest, OnDoneRunsOnceAndRegistrationUnregisters) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  int a = 0, b = 0;
  auto ra = ctx.OnDone([&] { ++a; });
  {
    auto rb = ctx.OnDone([&] { ++b; });
  }  // unregistered here
  cancel();
  // A second cancel() must not run callbacks again, so a stays 1.
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int c = 0;
  // On a context that is already done, OnDone runs the callback before it returns, so c is already
  // 1.
  auto rc = ctx.OnDone([&] { ++c; });  // already done: runs at once
  EXPECT_EQ(c, 1);
}

TEST(ContextTest, UnregisterWaitsForRunningCallback) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  std::thread t([&, cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  // Release() must block until the running callback returns; finished is therefore true right
  // after it.
  reg.Release();
  EXPECT_TRUE(finished.load());
  t.join();
}

TEST(ContextTest, SleepWakesOnCancel) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  // Sleep for an hour ends after about 5 ms with ErrCanceled; a failed Status tests false.
  auto st = Sleep(ctx, 1h);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  // Background never ends, so a 1 ms Sleep runs to completion and returns a true Status.
  EXPECT_TRUE(Sleep(Context::Background(), 1ms));
}

TEST(ContextTest, ConcurrentCancelAndDerive) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = Context::Background().WithCancel();
    std::atomic<int> done_count{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      // Four threads derive 50 children each from root while the main thread cancels root;
      // done_count is not checked, the test only needs no race or deadlock and a done root.
      ts.emplace_back([&, root = root] {
        for (int j = 0; j < 50; ++j) {
          auto [c, cc] = root.WithCancel();
          auto reg = c.OnDone([&] { done_count.fetch_add(1); });
          // j % 3 == 0 holds for j = 0, 3, ..., 48: each thread cancels 17 of its 50 children
          // itself.
          if (j % 3 == 0) cc();
        }
      });
    }
    cancel();
    for (auto& t : ts) t.join();
    EXPECT_TRUE(root.Done());
  }
}

TEST(ChannelTest, HandOffWaitsForReceiver) {
  // Capacity 0 makes Send a hand-off: the sender blocks until a receiver takes the value.
  Channel<int> ch(0);
  Context bg;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ASSERT_TRUE(ch.Send(bg, 42));
    sent = true;
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(sent.load());
  auto v = ch.Receive(bg);
  sender.join();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);
  EXPECT_TRUE(sent.load());
  // With nobody waiting in Receive, TrySend on an unbuffered channel fails at once.
  EXPECT_FALSE(ch.TrySend(1));  // nobody is receiving
}

TEST(ChannelTest, BufferedCapacityAndTry) {
  Channel<std::string> ch(2);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.TrySend("b"));
  // Two slots are full with "a" and "b"; after one TryReceive a slot frees, and values come out in
  // the order sent.
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(*ch.TryReceive(), "a");
  EXPECT_TRUE(ch.TrySend("c"));
  EXPECT_EQ(*ch.TryReceive(), "b");
  EXPECT_EQ(*ch.TryReceive(), "c");
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(ChannelTest, CloseWakesBlockedReceiversAndDrains) {
  Channel<int> ch(4);
  Context bg;
  std::vector<std::thread> rs;
  std::atomic<int> closed_seen{0};
  for (int i = 0; i < 3; ++i) {
    rs.emplace_back([&] {
      auto r = ch.Receive(bg);
      // Only receivers woken by Close with ErrClosed are counted; all three must be.
      if (!r && r.error().Is(ErrClosed)) closed_seen++;
    });
  }
  std::this_thread::sleep_for(5ms);
  ch.Close();
  for (auto& t : rs) t.join();
  EXPECT_EQ(closed_seen.load(), 3);

  Channel<int> buffered(2);
  ASSERT_TRUE(buffered.Send(bg, 1));
  buffered.Close();
  EXPECT_EQ(*buffered.Receive(bg), 1);  // buffered values survive Close
  // Once the buffer is drained, Receive reports ErrClosed, and any Send after Close fails with
  // ErrClosed.
  EXPECT_TRUE(buffered.Receive(bg).error().Is(ErrClosed));
  EXPECT_TRUE(buffered.Send(bg, 2).error().Is(ErrClosed));
}

TEST(ChannelTest, CloseFailsBlockedHandOffSender) {
  Channel<int> ch(0);
  Context bg;
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    ch.Close();
  });
  // Blocks with no receiver until Close, about 5 ms later, fails it with ErrClosed.
  auto st = ch.Send(bg, 1);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrClosed));
}

TEST(ChannelTest, ContextEndsWaits) {
  Channel<int> ch(0);
  auto [ctx, cancel] = Context::Background().WithTimeout(5ms);
  // Nothing is ever sent, so the 5 ms deadline ends the Receive with ErrDeadlineExceeded.
  auto r = ch.Receive(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  auto [ctx2, cancel2] = Context::Background().WithTimeout(5ms);
  auto s = ch.Send(ctx2, 3);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrDeadlineExceeded));
  // The withdrawn value is not delivered later.
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(ChannelTest, ManyProducersManyConsumersUnderContention) {
  // Capacities 0, 1 and 16 cover hand-off, a single slot and a roomy buffer.
  for (size_t cap : {size_t{0}, size_t{1}, size_t{16}}) {
    Channel<int> ch(cap);
    Context bg;
    constexpr int kProducers = 4, kPerProducer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> received{0};
    std::vector<std::thread> ts;
    for (int p = 0; p < kProducers; ++p) {
      ts.emplace_back([&, p] {
        // Producer p sends p*2000+1 through p*2000+2000, so the four producers together send each
        // of 1..8000 exactly once.
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(bg, p * kPerProducer + i));
      });
    }
    for (int c = 0; c < 3; ++c) {
      ts.emplace_back([&] {
        for (;;) {
          auto v = ch.Receive(bg);
          if (!v) return;
          sum += *v;
          // The consumer that takes the 8000th value closes the channel; the others' Receive then
          // fails and they return.
          if (++received == kProducers * kPerProducer) ch.Close();
        }
      });
    }
    for (auto& t : ts) t.join();
    const long n = kProducers * kPerProducer;
    EXPECT_EQ(received.load(), n) << "capacity " << cap;
    // With n = 8000 the expected sum is 8000 * 8001 / 2 = 32004000, proving no value was lost or
    // duplicated.
    EXPECT_EQ(sum.load(), n * (n + 1) / 2) << "capacity " << cap;
  }
}

TEST(OneShotTest, ValueErrorAndContext) {
  Context bg;
  OneShot<int> a;
  std::thread t([&] { a.Set(5); });
  EXPECT_EQ(*a.Wait(bg), 5);
  t.join();
  // A OneShot takes one value: the later Set(6) returns false.
  EXPECT_FALSE(a.Set(6));

  OneShot<int> b;
  // Closing with an error makes Wait return that error, message intact.
  b.Close(Error("approval withdrawn"));
  auto r = b.Wait(bg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "approval withdrawn");

  OneShot<int> c;
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t2([&, cancel = cancel] {
    std::this_thread::sleep_for(2ms);
    cancel();
  });
  // Nothing is set; the cancel about 2 ms later ends the Wait with ErrCanceled.
  auto r2 = c.Wait(ctx);
  t2.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace penlark::base
