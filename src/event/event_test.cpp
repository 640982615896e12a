/*
 * Pins the Kind numbering and both name functions against a table, then checks the sinks: Sync
 * turning an absent sink into Nop, FuncSink with an empty function, a wrapped sink seeing events
 * unchanged, Emit never overlapping under eight threads, and a throwing inner sink leaving the
 * lock free.
 */
#include "event/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace penlark::event {
namespace {

TEST(KindTest, NumberingAndWireNames) {
  struct Case {
    penlark::event::Kind Kind;
    int Value;
    std::string_view Name;
    std::string_view Wire;
  };
  // The last two cases sit just outside the enum on each side and must get empty names.
  const Case cases[] = {
      {Kind::TurnStarted, 0, "turn_started", "turn_started"},
      {Kind::Message, 3, "message", "message"},
      {Kind::Usage, 6, "usage", "usage"},
      {Kind::ApprovalRequest, 9, "approval_request", "approval_request"},
      {Kind::TurnDone, 11, "turn_done", "turn_done"},
      {Kind::ToolProgress, 14, "tool_progress", "tool_progress"},
      {Kind::McpReady, 15, "mcp_ready", ""},
      {Kind::ProviderRetry, 16, "provider_retry", ""},
      {static_cast<Kind>(17), 17, "", ""},
      {static_cast<Kind>(-1), -1, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.Kind), c.Value);
    EXPECT_EQ(KindName(c.Kind), c.Name) << c.Value;
    EXPECT_EQ(WireName(c.Kind), c.Wire) << c.Value;
  }
}

TEST(SyncTest, AbsentSinkGivesNop) {
  EXPECT_EQ(Sync(nullptr), Nop);
  // A typed but empty pointer converts to an absent Sink and also gives Nop.
  EXPECT_EQ(Sync(std::shared_ptr<FuncSink>()), Nop);
  Sync(nullptr)->Emit(Event{.Kind = Kind::Text, .Text = "ignored"});
}

TEST(FuncSinkTest, EmptyFunctionIgnoresEvents) {
  FuncSink empty;
  empty.Emit(Event{.Kind = Kind::Notice});
  // An explicitly null function must be skipped just like a default-constructed one.
  FuncSink null_fn{FuncSink::Func(nullptr)};
  null_fn.Emit(Event{.Kind = Kind::Notice});
}

TEST(SyncTest, PassesEventsThrough) {
  std::vector<Event> got;
  auto s = Sync(std::make_shared<FuncSink>([&](const Event& e) { got.push_back(e); }));
  ASSERT_NE(s, Nop);
  // FileDiff here is Diff "@@", Added 2, Removed 1; Tool's defaulted == compares it field by
  // field.
  Event e{.Kind = Kind::ToolResult, .Tool = {.ID = "c1", .Name = "edit_file", .FileDiff = {"@@", 2, 1}}};
  e.Err = base::Error("boom");
  s->Emit(e);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Tool, e.Tool);
  ASSERT_TRUE(got[0].Err.has_value());
  EXPECT_TRUE(got[0].Err->SameAs(*e.Err));
}

// The wrapped sink is not thread-safe on its own: it counts how many Emit calls overlap.
TEST(SyncTest, NeverRunsInnerConcurrently) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int64_t total = 0;  // deliberately unsynchronised: a data race here is what Sync must prevent
  auto s = Sync(std::make_shared<FuncSink>([&](const Event& e) {
    // fetch_add returns the count before entry, so a nonzero value means another Emit is still
    // inside.
    if (inside.fetch_add(1) != 0) overlapped = true;
    total += e.RetryAttempt;
    // Yielding while inside widens the window in which an unlocked wrapper would let calls
    // overlap.
    std::this_thread::yield();
    inside.fetch_sub(1);
  }));
  constexpr int kThreads = 8, kPerThread = 2000;
  {
    // The jthreads join when this block ends, so every Emit has finished before the checks run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) s->Emit(Event{.Kind = Kind::Text, .RetryAttempt = 1});
      });
    }
  }
  EXPECT_FALSE(overlapped.load());
  // 8 threads × 2000 events × RetryAttempt 1 = 16000; lost updates would leave less.
  EXPECT_EQ(total, int64_t{kThreads} * kPerThread);
}

TEST(SyncTest, ThrowingInnerReleasesLock) {
  int calls = 0;
  auto s = Sync(std::make_shared<FuncSink>([&](const Event& e) {
    ++calls;
    if (e.Kind == Kind::TurnDone) throw std::runtime_error("inner failed");
  }));
  EXPECT_THROW(s->Emit(Event{.Kind = Kind::TurnDone}), std::runtime_error);
  // A held mutex would deadlock this call (and a second thread's, below).
  s->Emit(Event{.Kind = Kind::Text});
  std::jthread([&] { s->Emit(Event{.Kind = Kind::Text}); }).join();
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace penlark::event
