// How a client session's receive thread waits: polling for an answer that a send made
// due, asleep otherwise. Over real loopback sockets.
#include "shared/kcp/reply_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace veyra::kcp {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<net::UdpSocket> rx, tx;
  net::SockAddr to;
  std::vector<uint8_t> storage = std::vector<uint8_t>(net::kMaxBatch * 2048);
  std::vector<net::RecvSlot> slots = std::vector<net::RecvSlot>(net::kMaxBatch);

  Pair() {
    const UDPAddr loop{IP::V4(127, 0, 0, 1), 0};
    auto a = net::UdpSocket::Open(net::UdpSocket::Family::kV4, loop);
    auto b = net::UdpSocket::Open(net::UdpSocket::Family::kV4, loop);
    EXPECT_TRUE(a && b);
    rx = std::move(*a);
    tx = std::move(*b);
    to = *tx->MakeSockAddr(*rx->LocalAddr());
    for (size_t i = 0; i < slots.size(); ++i) {
      slots[i].buf = storage.data() + i * 2048;
      slots[i].cap = 2048;
    }
  }
  void Answer() {
    const uint8_t byte = 7;
    const net::SendSlot s{&byte, 1, &to};
    ASSERT_EQ(tx->SendBatch(std::span(&s, 1)).sent, 1u);
  }
  // The receive thread's side: one batch, then what the session does after it.
  Result<size_t> Receive(ReplyWatch& w) {
    auto n = w.Receive(*rx, slots);
    if (n) w.Arrived();
    return n;
  }
};

// Sends that are answered at once (the answer already waits when the thread looks).
void LearnQuickAnswers(Pair& p, ReplyWatch& w) {
  for (int i = 0; i < 16; ++i) {
    p.Answer();
    w.Sending();
    auto n = p.Receive(w);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 1u);
  }
}

TEST(ReplyWatch, ANewSessionDoesNotPollAndOneWayTrafficKeepsItSo) {
  Pair p;
  ReplyWatch w;
  EXPECT_EQ(w.PollBudgetNs(), 0);
  // Sends whose "answers" come long after them (traffic that does not answer ours).
  for (int i = 0; i < 4; ++i) {
    w.Sending();
    std::this_thread::sleep_for(3ms);
    p.Answer();
    ASSERT_TRUE(p.Receive(w));
  }
  EXPECT_EQ(w.PollBudgetNs(), 0);
  // A receive thread asleep is left asleep by sends.
  auto got = std::async(std::launch::async, [&] { return p.Receive(w); });
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 5; ++i) w.Sending();
  EXPECT_EQ(w.Nudges(), 0u);
  p.Answer();
  ASSERT_TRUE(got.get());
}

TEST(ReplyWatch, QuickAnswersMakeASendWakeTheSleepingThreadToPoll) {
#ifndef __linux__
  GTEST_SKIP() << "the receive thread is only nudged out of its sleep on Linux";
#endif
  Pair p;
  ReplyWatch w;
  LearnQuickAnswers(p, w);
  EXPECT_GT(w.PollBudgetNs(), 0);
  EXPECT_LE(w.PollBudgetNs(), ReplyWatch::kMaxPollNs);
  auto got = std::async(std::launch::async, [&] { return p.Receive(w); });
  std::this_thread::sleep_for(20ms);  // the thread is asleep by now
  EXPECT_EQ(w.Nudges(), 0u);
  w.Sending();
  EXPECT_EQ(w.Nudges(), 1u);
  // While it polls for this answer, further sends do not nudge it again.
  w.Sending();
  p.Answer();
  auto n = got.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(w.Nudges(), 1u);
}

TEST(ReplyWatch, PollingStopsWhenAnswersStopComing) {
  Pair p;
  ReplyWatch w;
  LearnQuickAnswers(p, w);
  ASSERT_GT(w.PollBudgetNs(), 0);
  // The peer goes quiet: every poll runs out, and after a few the thread sleeps.
  auto got = std::async(std::launch::async, [&] { return p.Receive(w); });
  for (int i = 0; i < 12 && w.PollBudgetNs() > 0; ++i) {
    w.Sending();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(w.PollBudgetNs(), 0);
  const uint64_t nudges = w.Nudges();
  w.Sending();
  EXPECT_EQ(w.Nudges(), nudges);
  p.Answer();
  ASSERT_TRUE(got.get());
}

TEST(ReplyWatch, ShutdownEndsAWaitingReceiveWithTheClosedError) {
  for (const bool polling : {false, true}) {
    SCOPED_TRACE(polling ? "while it polls" : "while it sleeps");
    Pair p;
    ReplyWatch w;
    if (polling) LearnQuickAnswers(p, w);
    auto got = std::async(std::launch::async, [&] { return p.Receive(w); });
    std::this_thread::sleep_for(20ms);
    if (polling) w.Sending();
    p.rx->ShutdownRead();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    auto n = got.get();
    ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), ErrClosedConn()));
  }
}

}  // namespace
}  // namespace veyra::kcp
