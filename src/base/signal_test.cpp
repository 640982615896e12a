#include "base/signal.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace penlark::base {
namespace {

using namespace std::chrono_literals;

using Handler = void (*)(int);

Handler currentHandler(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

TEST(SignalContextTest, EachSignalCancelsTheContextAndTheProcessLives) {
  for (int sig : {SIGINT, SIGTERM}) {
    SignalContext sc;
    EXPECT_FALSE(sc.Ctx().Done());
    EXPECT_EQ(sc.Signal(), 0);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_TRUE(sc.Ctx().WaitFor(5s)) << "signal " << sig;
    EXPECT_EQ(sc.Signal(), sig);
    EXPECT_TRUE(sc.Ctx().Err()->Is(ErrCanceled));
  }
}

TEST(SignalContextTest, RestoresEarlierHandlersAndEndsItsContext) {
  const Handler before_int = currentHandler(SIGINT);
  const Handler before_term = currentHandler(SIGTERM);
  Context ctx;
  {
    SignalContext sc;
    ctx = sc.Ctx();
    EXPECT_NE(currentHandler(SIGINT), before_int);
  }
  EXPECT_EQ(currentHandler(SIGINT), before_int);
  EXPECT_EQ(currentHandler(SIGTERM), before_term);
  // Released with its owner, as a command's interrupt context is when the command returns.
  EXPECT_TRUE(ctx.Done());
}

TEST(SignalContextTest, NewestInstanceGetsTheSignalThenTheOuterOneAgain) {
  SignalContext outer;
  {
    SignalContext inner;
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(inner.Ctx().WaitFor(5s));
    EXPECT_FALSE(outer.Ctx().WaitFor(50ms));
  }
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(outer.Ctx().WaitFor(5s));
  EXPECT_EQ(outer.Signal(), SIGTERM);
}

// The signals reach the watcher only: the creating thread and the threads it starts meanwhile
// block them (a handler deferred on a thread stuck in a call would never run), and the creator's
// mask comes back with its end.
TEST(SignalContextTest, OnlyTheWatcherTakesTheSignals) {
  auto blocked = [](int sig) {
    sigset_t now;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, sig) == 1;
  };
  ASSERT_FALSE(blocked(SIGINT));
  {
    SignalContext sc;
    EXPECT_TRUE(blocked(SIGINT));
    EXPECT_TRUE(blocked(SIGTERM));
    bool in_task = false;
    std::thread([&] { in_task = blocked(SIGINT) && blocked(SIGTERM); }).join();
    EXPECT_TRUE(in_task);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(sc.Ctx().WaitFor(5s));
    EXPECT_EQ(sc.Signal(), SIGTERM);
  }
  EXPECT_FALSE(blocked(SIGINT));
  EXPECT_FALSE(blocked(SIGTERM));
}

TEST(SignalContextTest, ParentCancellationReachesIt) {
  auto [parent, cancel] = Context::Background().WithCancel();
  SignalContext sc(parent, {SIGINT});
  cancel();
  EXPECT_TRUE(sc.Ctx().Done());
  EXPECT_EQ(sc.Signal(), 0);
}

}  // namespace
}  // namespace penlark::base
