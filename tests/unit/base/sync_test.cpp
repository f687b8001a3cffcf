/*
 * Exercises the concurrency helpers: Context passes cancellation and deadlines from parent to
 * child, Signal wakes waiters by closing or hands one offer to a current waiter, Select picks the
 * first ready case in argument order, and Ticker yields ticks on a fixed grid. Waits report
 * whether the event or the context ended them.
 */
#include "shared/base/sync.h"

#include <gtest/gtest.h>

#include <thread>

namespace veyra {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenWithCanceledText) {
  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithTimeout(root, 1h);
  EXPECT_FALSE(child->Done());
  cancel_root();
  ASSERT_TRUE(child->Err().has_value());
  EXPECT_EQ(child->Err()->Text(), "context canceled");
  // The root's error is the canceled sentinel by identity, not only by matching text.
  EXPECT_TRUE(Is(*root->Err(), ErrCanceled()));
  // A child made from an ended parent is ended at once.
  auto [late, cancel_late] = Context::WithCancel(root);
  EXPECT_TRUE(late->Done());
  cancel_child();
  cancel_late();
}

TEST(Context, DeadlineEndsWaitWithDeadlineText) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  const auto start = Clock::now();
  ctx->Wait();
  // One millisecond of slack allows for clock granularity around the 30 ms deadline.
  EXPECT_GE(Clock::now() - start, 29ms);
  EXPECT_EQ(ctx->Err()->Text(), "context deadline exceeded");
  cancel();  // cancelling after the deadline keeps the deadline as the reason
  EXPECT_TRUE(Is(*ctx->Err(), ErrDeadlineExceeded()));
}

TEST(Context, ChildDeadlineIsBoundByParent) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  // A 1 h timeout under a 20 ms parent takes the parent's earlier deadline, so the child ends with
  // deadline text long before its own time.
  EXPECT_LE(child->Deadline(), parent->Deadline());
  child->Wait();
  EXPECT_EQ(child->Err()->Text(), "context deadline exceeded");
  c1();
  c2();
}

TEST(Context, CancelWakesWaiterOnAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // SleepFor returns false when the context ends first, here after about 20 ms instead of 10 s.
  EXPECT_FALSE(ctx->SleepFor(10s));
  t.join();
}

TEST(Signal, CloseWakesEveryWaiterAndStaysClosed) {
  Signal s;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  // Wait returns true for a close, so each of the three threads adds one.
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { woke += s.Wait() ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  s.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_TRUE(s.Wait()) << "waiting on a closed signal returns at once";
  s.Close();  // idempotent
}

TEST(Signal, OfferReachesOnlyACurrentWaiter) {
  Signal s;
  EXPECT_FALSE(s.Offer()) << "nobody waits: the offer is dropped";
  std::atomic<bool> got{false};
  // Wait returns false when an offer rather than a close woke it.
  std::thread t([&] { got = !s.Wait(); });
  while (!s.Offer()) std::this_thread::sleep_for(1ms);
  t.join();
  EXPECT_TRUE(got.load());
  // The earlier dropped offer was not kept for a later waiter.
  EXPECT_EQ(SelectUntil({&s}, Clock::now() + 20ms), -1);
}

TEST(Select, FirstReadyCaseWinsInOrder) {
  Signal closed, open;
  closed.Close();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // Index 0 is the open signal and is skipped, so the closed one at 1 wins over the cancelled
  // context at 2; placed first, the context wins.
  EXPECT_EQ(Select({&open, &closed, ctx.get()}), 1);
  EXPECT_EQ(Select({ctx.get(), &closed}), 0);
}

TEST(Select, HandshakeShapeReturnsOnOffer) {
  Signal close_chan, handshake_chan;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  std::thread t([&] {
    while (!handshake_chan.Offer()) std::this_thread::sleep_for(1ms);
  });
  // The offer loop retries until Select is waiting, so index 1 comes back while the 5 s context is
  // still live.
  EXPECT_EQ(Select({&close_chan, &handshake_chan, ctx.get()}), 1);
  t.join();
  cancel();
}

TEST(Ticker, TicksAtInterval) {
  Ticker t(20ms);
  const auto start = Clock::now();
  ASSERT_TRUE(t.WaitTick(nullptr));
  ASSERT_TRUE(t.WaitTick(nullptr));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 39ms);
  EXPECT_LT(took, 1s);
}

// On the ticker's own clock (the times the waits poll it with), not on a loaded machine's.
TEST(Ticker, DueTickTakenAtOnceMissedTicksNotMadeUp) {
  Ticker t(20ms);
  const auto first = t.ReadyAt();  // the start + 20 ms
  EXPECT_FALSE(t.PollTime(first - 1ms));
  // 70 ms after the start, while "busy": three ticks came due, one is taken ...
  EXPECT_TRUE(t.PollTime(first + 50ms)) << "the pending tick is taken at once";
  // ... and the next one is the next on the interval's grid.
  EXPECT_EQ(t.ReadyAt(), first + 60ms);
  EXPECT_FALSE(t.PollTime(first + 55ms)) << "missed ticks are not made up";
  EXPECT_TRUE(t.PollTime(first + 60ms));
  t.Stop();
  // After Stop no time makes a tick due, and ReadyAt reports the largest time point.
  EXPECT_FALSE(t.PollTime(first + 200ms));
  EXPECT_EQ(t.ReadyAt(), Clock::time_point::max());
}

TEST(Ticker, WaitTakesADueTick) {
  Ticker t(20ms);
  std::this_thread::sleep_for(70ms);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
  // Sleeping 70 ms leaves a tick due, so WaitTick returns true at once.
  EXPECT_TRUE(t.WaitTick(ctx.get())) << "the due tick, long before the context ends";
  cancel();
}

TEST(Ticker, ContextEndWins) {
  Ticker t(1h);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  // With a 1 h interval the 10 ms context ends first and WaitTick reports false.
  EXPECT_FALSE(t.WaitTick(ctx.get()));
  cancel();
}

}  // namespace
}  // namespace veyra
