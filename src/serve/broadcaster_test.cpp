// The broadcaster never waits for a reader: a stalled one loses stream payloads, never the
// requests it must answer, and subscriptions come and go while events are emitted.
#include "serve/broadcaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace penlark::serve {
namespace {

using namespace std::chrono_literals;

event::Event ev(event::Kind k, std::string text) {
  event::Event e;
  e.Kind = k;
  e.Text = std::move(text);
  return e;
}

// Everything queued now, as the texts of the payloads.
std::vector<std::string> drain(Subscriber& q) {
  std::vector<std::string> out;
  Subscriber::Payload p;
  while (q.Next(0ms, p) == Subscriber::Wait::Payload) {
    auto v = base::json::Parse(*p);
    out.push_back(v && v->contains("text") ? (*v)["text"].get<std::string>() : std::string("?"));
  }
  return out;
}

TEST(BroadcasterTest, StalledReaderLosesOnlyStreamEvents) {
  auto bc = NewBroadcaster();
  auto stalled = bc->Subscribe();
  auto live = bc->Subscribe();
  std::vector<std::string> live_seen;
  for (int i = 0; i < 100; ++i) {
    bc->Emit(ev(event::Kind::Text, std::to_string(i)));
    for (auto& s : drain(*live.Queue)) live_seen.push_back(s);
  }
  EXPECT_EQ(live_seen.size(), 100u);
  auto got = drain(*stalled.Queue);
  ASSERT_EQ(got.size(), Broadcaster::kQueueCapacity);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "63");

  // Full again with text; an approval then pushes out the oldest text, not itself.
  for (int i = 0; i < 64; ++i) bc->Emit(ev(event::Kind::Text, "t" + std::to_string(i)));
  bc->Emit(ev(event::Kind::ApprovalRequest, "approve"));
  bc->Emit(ev(event::Kind::Text, "lost"));
  bc->Emit(ev(event::Kind::TurnDone, "done"));
  got = drain(*stalled.Queue);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front(), "t2");
  EXPECT_EQ(got[got.size() - 2], "approve");
  EXPECT_EQ(got.back(), "done");
  EXPECT_FALSE(stalled.Queue->Closed());
}

// A reader whose queue holds nothing but requests it has not read is closed: its stream ends and
// the page reconnects, instead of a request silently vanishing.
TEST(BroadcasterTest, QueueOfControlEventsOnlyClosesTheReader) {
  auto bc = NewBroadcaster();
  auto sub = bc->Subscribe();
  for (int i = 0; i < 64; ++i) bc->Emit(ev(event::Kind::AskRequest, std::to_string(i)));
  EXPECT_FALSE(sub.Queue->Closed());
  bc->Emit(ev(event::Kind::AskRequest, "64"));
  EXPECT_TRUE(sub.Queue->Closed());
  Subscriber::Payload p;
  EXPECT_EQ(sub.Queue->Next(0ms, p), Subscriber::Wait::Closed);
  sub.Cancel();
  EXPECT_EQ(bc->Subscribers(), 0u);
}

TEST(BroadcasterTest, CancelTwiceAndWakesTheReader) {
  auto bc = NewBroadcaster();
  auto sub = bc->Subscribe();
  std::atomic<bool> woke{false};
  std::thread reader([&] {
    Subscriber::Payload p;
    while (sub.Queue->Next(50ms, p) != Subscriber::Wait::Closed) {
    }
    woke = true;
  });
  sub.Cancel();
  sub.Cancel();
  reader.join();
  EXPECT_TRUE(woke);
  bc->Emit(ev(event::Kind::Text, "after"));
  EXPECT_TRUE(drain(*sub.Queue).empty());
  EXPECT_EQ(bc->Subscribers(), 0u);
}

// Emitters, readers and subscribe/cancel churn at once. Every reader that stays subscribed sees
// every control event, in order, even though one of them never reads until the end.
TEST(BroadcasterTest, Contention) {
  auto bc = NewBroadcaster();
  constexpr int kControl = 200;
  std::vector<Broadcaster::Subscription> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(bc->Subscribe());
  std::atomic<bool> stop{false};
  std::vector<std::vector<std::string>> seen(readers.size());
  // How many control events each reader has taken: the emitter keeps within half a queue of the
  // slowest active reader, so a reader the machine deschedules for a while is not taken for a
  // stalled one and closed.
  std::vector<std::atomic<int>> taken(readers.size());
  std::vector<std::thread> threads;
  for (size_t r = 1; r < readers.size(); ++r) {  // reader 0 stalls
    threads.emplace_back([&, r] {
      const auto until = std::chrono::steady_clock::now() + 30s;
      Subscriber::Payload p;
      while (seen[r].size() < static_cast<size_t>(kControl) && std::chrono::steady_clock::now() < until) {
        auto w = readers[r].Queue->Next(50ms, p);
        if (w == Subscriber::Wait::Closed) break;
        if (w != Subscriber::Wait::Payload) continue;
        auto v = base::json::Parse(*p);
        if ((*v)["kind"] == "turn_done") {
          seen[r].push_back((*v)["text"].get<std::string>());
          taken[r].store(static_cast<int>(seen[r].size()));
        }
      }
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      while (!stop) {
        auto s = bc->Subscribe();
        bc->Emit(ev(event::Kind::Text, "churn"));
        s.Cancel();
        s.Cancel();
      }
    });
  }
  std::thread emitter([&] {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; i < kControl; ++i) {
      for (size_t r = 1; r < readers.size(); ++r) {
        while (taken[r].load() < i - static_cast<int>(Broadcaster::kQueueCapacity / 2) &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
      }
      for (int j = 0; j < 20; ++j) bc->Emit(ev(event::Kind::Text, "x"));
      bc->Emit(ev(event::Kind::TurnDone, std::to_string(i)));
      if (i % 50 == 0) std::this_thread::yield();
    }
  });
  emitter.join();
  for (size_t i = 0; i < readers.size() - 1; ++i) threads[i].join();
  stop = true;
  for (size_t i = readers.size() - 1; i < threads.size(); ++i) threads[i].join();
  for (size_t r = 1; r < readers.size(); ++r) {
    SCOPED_TRACE(r);
    ASSERT_EQ(seen[r].size(), static_cast<size_t>(kControl));
    for (int i = 0; i < kControl; ++i) ASSERT_EQ(seen[r][i], std::to_string(i));
  }
  // The stalled reader gave up its stream payloads one by one for the requests, and was closed
  // once nothing but requests filled its queue.
  EXPECT_TRUE(readers[0].Queue->Closed());
  for (auto& r : readers) r.Cancel();
  EXPECT_EQ(bc->Subscribers(), 0u);
}

}  // namespace
}  // namespace penlark::serve
