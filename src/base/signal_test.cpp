#include "base/signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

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
    ASSERT_EQ(::raise(sig), 0);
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
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_TRUE(inner.Ctx().WaitFor(5s));
    EXPECT_FALSE(outer.Ctx().WaitFor(50ms));
  }
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(outer.Ctx().WaitFor(5s));
  EXPECT_EQ(outer.Signal(), SIGTERM);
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
