// The segment layer on its own: wire layout, ACK rules, retransmission timing, fast
// resend, window probing, malformed input and message reads.
#include "shared/kcp/kcp.h"
#include "shared/base/endian.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace veyra::kcp {
namespace {

using Bytes = std::vector<uint8_t>;

struct Seg {
  uint32_t conv;
  uint8_t cmd, frg;
  uint16_t wnd;
  uint32_t ts, sn, una, len;
  Bytes data;
};

std::vector<Seg> Parse(const Bytes& d) {
  std::vector<Seg> out;
  size_t off = 0;
  while (off + 24 <= d.size()) {
    const uint8_t* p = d.data() + off;
    Seg s{LoadLE32(p),
          p[4],
          p[5],
          uint16_t(p[6] | p[7] << 8),
          LoadLE32(p + 8),
          LoadLE32(p + 12),
          LoadLE32(p + 16),
          LoadLE32(p + 20),
          {}};
    s.data.assign(p + 24, p + 24 + s.len);
    off += 24 + s.len;
    out.push_back(s);
  }
  EXPECT_EQ(off, d.size());
  return out;
}

Bytes Encode(const Seg& s) {
  Bytes b(24 + s.data.size());
  auto put32 = [&](size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[o + i] = uint8_t(v >> (8 * i));
  };
  put32(0, s.conv);
  b[4] = s.cmd;
  b[5] = s.frg;
  b[6] = uint8_t(s.wnd);
  b[7] = uint8_t(s.wnd >> 8);
  put32(8, s.ts);
  put32(12, s.sn);
  put32(16, s.una);
  put32(20, s.len);
  for (size_t i = 0; i < s.data.size(); ++i) b[24 + i] = s.data[i];
  return b;
}

// One Kcp with its output captured datagram by datagram.
struct Endpoint {
  explicit Endpoint(uint32_t conv = 0x11223344) : kcp(conv, &Endpoint::Out, this) {
    kcp.NoDelay(1, 10, 2, 1);
    kcp.WndSize(4096, 4096);
    kcp.SetMtu(1382);
  }
  static void Out(void* ctx, std::span<const uint8_t> b) {
    static_cast<Endpoint*>(ctx)->out.emplace_back(b.begin(), b.end());
  }
  std::vector<Seg> TakeSegments() {
    std::vector<Seg> all;
    for (auto& d : out) {
      auto s = Parse(d);
      all.insert(all.end(), s.begin(), s.end());
    }
    out.clear();
    return all;
  }
  void Send(std::string_view s) {
    ASSERT_TRUE(kcp.Send(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())));
  }
  std::string Recv(size_t cap = 4096) {
    std::string buf(cap, '\0');
    size_t n = kcp.Recv(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    buf.resize(n);
    return buf;
  }
  Kcp kcp;
  std::deque<Bytes> out;
};

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Kcp, PushSegmentLayout) {
  Endpoint a;
  a.Send("hello");
  a.kcp.Flush(1000);
  ASSERT_EQ(a.out.size(), 1u);
  ASSERT_EQ(a.out[0].size(), 24u + 5);
  auto segs = a.TakeSegments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].conv, 0x11223344u);
  EXPECT_EQ(segs[0].cmd, kCmdPush);
  EXPECT_EQ(segs[0].frg, 0);
  EXPECT_EQ(segs[0].wnd, 4096);
  EXPECT_EQ(segs[0].ts, 1000u);
  EXPECT_EQ(segs[0].sn, 0u);
  EXPECT_EQ(segs[0].una, 0u);
  EXPECT_EQ(segs[0].data, Str("hello"));
}

TEST(Kcp, SendRejectsEmptyAndOversizedPieces) {
  Endpoint a;
  EXPECT_EQ(a.kcp.Mss(), 1358u);
  Bytes big(1359, 1);
  EXPECT_FALSE(a.kcp.Send(big));
  big.pop_back();
  EXPECT_TRUE(a.kcp.Send(big));
  EXPECT_FALSE(a.kcp.Send({}));
}

TEST(Kcp, SegmentsPackIntoDatagramsUpToMtu) {
  Endpoint a;
  // 1358 + 24 = 1382 fills a datagram exactly; 100-byte pushes pack 11 to a datagram.
  a.kcp.Send(Bytes(1358, 7));
  for (int i = 0; i < 12; ++i) a.kcp.Send(Bytes(100, uint8_t(i)));
  a.kcp.Flush(5);
  ASSERT_EQ(a.out.size(), 3u);
  EXPECT_EQ(a.out[0].size(), 1382u);
  EXPECT_EQ(a.out[1].size(), 11u * 124);
  EXPECT_EQ(a.out[2].size(), 124u);
  for (auto& d : a.out) EXPECT_LE(d.size(), 1382u);
}

TEST(Kcp, DeliversInOrderAndAcksOnlyWhatUnaDoesNotCover) {
  Endpoint a, b;
  for (int i = 0; i < 3; ++i) a.Send("m" + std::to_string(i));
  a.kcp.Flush(10);
  ASSERT_EQ(a.out.size(), 1u);  // three small pushes share one datagram
  auto r = b.kcp.Input(a.out.front(), true, 12);
  EXPECT_EQ(r.status, Kcp::InputStatus::kOk);
  EXPECT_EQ(r.segments, 3);
  b.kcp.FlushAfterInput(12, true);
  // sn 0 and 1 lie below una 3 and are left out; the last one is still sent.
  auto acks = b.TakeSegments();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].cmd, kCmdAck);
  EXPECT_EQ(acks[0].sn, 2u);
  EXPECT_EQ(acks[0].ts, 10u);
  EXPECT_EQ(acks[0].una, 3u);
  EXPECT_EQ(acks[0].wnd, 4096 - 3);
  EXPECT_EQ(b.Recv(), "m0");
  EXPECT_EQ(b.Recv(), "m1");
  EXPECT_EQ(b.Recv(), "m2");
  EXPECT_EQ(b.Recv(), "");

  // The ACK releases everything and gives an RTT sample of 30 - 10.
  a.kcp.Input(Encode(acks[0]), true, 30);
  EXPECT_EQ(a.kcp.WaitSnd(), 0u);
  EXPECT_EQ(a.kcp.SndUna(), 3u);
  EXPECT_EQ(a.kcp.Srtt(), 20);
}

TEST(Kcp, OutOfOrderPushIsAckedAndHeldUntilTheGapCloses) {
  Endpoint a, b;
  a.Send("x0");
  a.Send("x1");
  a.kcp.Flush(0);
  auto segs = a.TakeSegments();
  ASSERT_EQ(segs.size(), 2u);
  b.kcp.Input(Encode(segs[1]), true, 1);
  b.kcp.FlushAfterInput(1, true);
  auto acks = b.TakeSegments();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].sn, 1u);
  EXPECT_EQ(acks[0].una, 0u);
  EXPECT_FALSE(b.kcp.Readable());
  b.kcp.Input(Encode(segs[0]), true, 2);
  EXPECT_EQ(b.Recv(), "x0");
  EXPECT_EQ(b.Recv(), "x1");
}

TEST(Kcp, TimeoutRetransmissionGrowsByHalfTheRto) {
  Endpoint a;
  a.Send("lost");
  a.kcp.Flush(0);  // rto 200 until an RTT sample exists
  a.TakeSegments();
  std::vector<uint32_t> sent_at;
  for (uint32_t t = 1; t <= 1200; ++t) {
    a.kcp.Flush(t);
    if (!a.TakeSegments().empty()) sent_at.push_back(t);
  }
  // 200, then +300 (200 + 100), then +400, ... the segment's own timeout grows by
  // half of the session's RTO each time.
  // The next one would be at 1400, after the window.
  EXPECT_EQ(sent_at, (std::vector<uint32_t>{200, 500, 900}));
  EXPECT_EQ(a.kcp.Counters().retrans_timeout.load(), 3u);
}

TEST(Kcp, MinimumRtoIs30WithNoDelay) {
  Endpoint a, b;
  // Feed tiny RTT samples: the RTO settles at the 30 ms floor, not at 100.
  uint32_t now = 0;
  for (int i = 0; i < 50; ++i) {
    a.Send("p");
    a.kcp.Flush(now);
    for (auto& d : a.out) b.kcp.Input(d, true, now);
    a.out.clear();
    b.kcp.FlushAfterInput(now, true);
    b.Recv();
    for (auto& d : b.out) a.kcp.Input(d, true, now + 1);
    b.out.clear();
    now += 5;
  }
  EXPECT_EQ(a.kcp.Rto(), 30u);
}

TEST(Kcp, FastResendAfterTwoLaterAcks) {
  Endpoint a;
  for (uint32_t i = 0; i < 3; ++i) {
    a.Send("s" + std::to_string(i));
    a.kcp.Flush(i);  // ts 0, 1, 2
  }
  a.TakeSegments();
  auto ack = [&](uint32_t sn, uint32_t ts) {
    return Encode(Seg{0x11223344, kCmdAck, 0, 4096, ts, sn, 0, 0, {}});
  };
  a.kcp.Input(ack(1, 1), true, 10);
  a.kcp.FlushAfterInput(10, true);
  EXPECT_TRUE(a.TakeSegments().empty());  // one later ACK is not enough
  a.kcp.Input(ack(2, 2), true, 11);
  a.kcp.FlushAfterInput(11, true);
  auto segs = a.TakeSegments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].sn, 0u);
  EXPECT_EQ(segs[0].ts, 11u);
  EXPECT_EQ(a.kcp.Counters().retrans_fast.load(), 1u);
  EXPECT_EQ(a.kcp.Counters().retrans_timeout.load(), 0u);
}

TEST(Kcp, ZeroWindowProbesAfter500MsThenEachWaitOneAndAHalfTimes) {
  Endpoint a;
  // The peer says it has no room.
  a.kcp.Input(Encode(Seg{0x11223344, kCmdWindowAnswer, 0, 0, 0, 0, 0, 0, {}}), true, 0);
  EXPECT_EQ(a.kcp.RemoteWindow(), 0u);
  a.Send("waits");
  std::vector<uint32_t> probes;
  for (uint32_t t = 0; t <= 3000; t += 10) {
    a.kcp.Flush(t);
    for (auto& s : a.TakeSegments()) {
      EXPECT_NE(s.cmd, kCmdPush) << "nothing enters flight while the window is 0";
      if (s.cmd == kCmdWindowProbe) probes.push_back(t);
    }
  }
  ASSERT_GE(probes.size(), 3u);
  EXPECT_EQ(probes[0], 500u);
  EXPECT_EQ(probes[1], 1250u);  // + 750
  EXPECT_EQ(probes[2], 2380u);  // + 1125, on the 10 ms grid
}

TEST(Kcp, WindowProbeIsAnsweredAndAReopenedWindowIsAnnounced) {
  Endpoint b;
  b.kcp.WndSize(4096, 2);
  b.kcp.Input(Encode(Seg{0x11223344, kCmdWindowProbe, 0, 32, 0, 0, 0, 0, {}}), true, 0);
  b.kcp.Flush(0);
  auto segs = b.TakeSegments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, kCmdWindowAnswer);
  EXPECT_EQ(segs[0].wnd, 2);

  // Fill the 2-segment window, read one: the next flush says there is room again.
  for (uint32_t sn = 0; sn < 2; ++sn) {
    b.kcp.Input(Encode(Seg{0x11223344, kCmdPush, 0, 32, 0, sn, 0, 1, Str("z")}), true, 1);
  }
  b.kcp.Flush(2);
  auto acks = b.TakeSegments();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().wnd, 0);
  EXPECT_EQ(b.Recv(), "z");
  b.kcp.Flush(3);
  segs = b.TakeSegments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, kCmdWindowAnswer);
  EXPECT_EQ(segs[0].wnd, 1);
}

TEST(Kcp, MalformedInputStopsButKeepsEarlierSegments) {
  struct Case {
    const char* name;
    Seg bad;
    Kcp::InputStatus want;
  };
  const Case cases[] = {
      {"foreign conv", Seg{0x99, kCmdPush, 0, 32, 0, 1, 0, 1, Str("b")},
       Kcp::InputStatus::kForeignConv},
      {"unknown cmd", Seg{0x11223344, 80, 0, 32, 0, 1, 0, 1, Str("b")},
       Kcp::InputStatus::kMalformed},
  };
  for (const auto& c : cases) {
    Endpoint b;
    Bytes d = Encode(Seg{0x11223344, kCmdPush, 0, 32, 0, 0, 0, 1, Str("a")});
    Bytes bad = Encode(c.bad);
    d.insert(d.end(), bad.begin(), bad.end());
    auto r = b.kcp.Input(d, true, 0);
    EXPECT_EQ(r.status, c.want) << c.name;
    EXPECT_EQ(r.segments, 1) << c.name;
    EXPECT_EQ(b.Recv(), "a") << c.name;
    EXPECT_EQ(b.kcp.RcvNxt(), 1u) << c.name;
  }
  // A length beyond the datagram's end.
  Endpoint b;
  Bytes d = Encode(Seg{0x11223344, kCmdPush, 0, 32, 0, 0, 0, 1, Str("a")});
  d[20] = 2;
  EXPECT_EQ(b.kcp.Input(d, true, 0).status, Kcp::InputStatus::kMalformed);
  EXPECT_FALSE(b.kcp.Readable());
  // Fewer than 24 bytes.
  EXPECT_EQ(b.kcp.Input(Bytes(23, 0), true, 0).status, Kcp::InputStatus::kShort);
}

TEST(Kcp, RebuiltInputLeavesPeerWindowAndRttAlone) {
  Endpoint a;
  a.Send("q");
  a.kcp.Flush(0);
  a.TakeSegments();
  a.kcp.Input(Encode(Seg{0x11223344, kCmdAck, 0, 7, 0, 0, 1, 0, {}}), false, 50);
  EXPECT_EQ(a.kcp.WaitSnd(), 0u);  // the ACK itself still counts
  EXPECT_EQ(a.kcp.RemoteWindow(), kDefaultWindow);
  EXPECT_EQ(a.kcp.Srtt(), 0);
}

TEST(Kcp, RecvReturnsOneMessageAcrossShortBuffers) {
  Endpoint b;
  Bytes big(1358);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  b.kcp.Input(Encode(Seg{0x11223344, kCmdPush, 0, 32, 0, 0, 0, 1358, big}), true, 0);
  b.kcp.Input(Encode(Seg{0x11223344, kCmdPush, 0, 32, 0, 1, 0, 3, Str("nxt")}), true, 0);
  std::string first = b.Recv(4);
  ASSERT_EQ(first.size(), 4u);
  std::string rest = b.Recv(4096);
  ASSERT_EQ(rest.size(), 1354u) << "the rest of the message, never joined with the next";
  Bytes got(first.begin(), first.end());
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, big);
  EXPECT_EQ(b.Recv(), "nxt");
}

TEST(Kcp, FragmentedMessageFromAPeerIsReadAsOne) {
  Endpoint b;
  const char* parts[] = {"aa", "bb", "cc"};
  // frg counts down 2, 1, 0; the message is readable only once all three are there.
  b.kcp.Input(Encode(Seg{0x11223344, kCmdPush, 2, 32, 0, 0, 0, 2, Str(parts[0])}), true, 0);
  b.kcp.Input(Encode(Seg{0x11223344, kCmdPush, 1, 32, 0, 1, 0, 2, Str(parts[1])}), true, 0);
  EXPECT_FALSE(b.kcp.Readable());
  b.kcp.Input(Encode(Seg{0x11223344, kCmdPush, 0, 32, 0, 2, 0, 2, Str(parts[2])}), true, 0);
  EXPECT_EQ(b.Recv(), "aabbcc");
}

TEST(Kcp, SendWindowLimitsFlight) {
  Endpoint a;
  a.kcp.WndSize(4, 4096);
  for (int i = 0; i < 10; ++i) a.Send("w");
  a.kcp.Flush(0);
  auto segs = a.TakeSegments();
  EXPECT_EQ(segs.size(), 4u);
  EXPECT_EQ(a.kcp.WaitSnd(), 10u);
  EXPECT_EQ(a.kcp.SndNxt(), 4u);
}

// A burst leaves no more than a bounded number of spare segments behind on either side.
TEST(Kcp, BurstLeavesABoundedSparePool) {
  Endpoint a, b;
  for (int i = 0; i < 1000; ++i) a.Send("burst");
  int read = 0;
  for (uint32_t now = 0; now < 100 && read < 1000; ++now) {
    a.kcp.Flush(now);
    for (auto& d : a.out) b.kcp.Input(d, true, now);
    a.out.clear();
    b.kcp.FlushAfterInput(now, true);
    for (auto& d : b.out) a.kcp.Input(d, true, now);
    b.out.clear();
    while (b.Recv() == "burst") ++read;
  }
  EXPECT_EQ(read, 1000);
  EXPECT_EQ(a.kcp.WaitSnd(), 0u);
  EXPECT_GT(a.kcp.PooledSegments(), 0u);
  EXPECT_LE(a.kcp.PooledSegments(), 64u);
  EXPECT_LE(b.kcp.PooledSegments(), 64u);
}

// When the session's timer must run next: never while idle, at the segment's resend
// time while it is in flight, at once when something is due.
TEST(Kcp, NextUpdateTimeFollowsWhatIsPending) {
  auto ack = [](uint32_t sn, uint32_t una, uint32_t ts, uint16_t wnd = 4096) {
    return Encode(Seg{0x11223344, kCmdAck, 0, wnd, ts, sn, una, 0, {}});
  };
  auto push = [](uint32_t sn) {
    return Encode(Seg{0x11223344, kCmdPush, 0, 4096, 0, sn, 0, 1, Str("p")});
  };
  {
    Endpoint a;
    EXPECT_EQ(a.kcp.NextUpdateTime(7), std::nullopt) << "fresh and idle";
    a.Send("m");
    EXPECT_EQ(a.kcp.NextUpdateTime(7), 7u) << "queued, never flushed";
    a.kcp.Flush(100);
    a.TakeSegments();
    EXPECT_EQ(a.kcp.NextUpdateTime(101), 300u) << "in flight: its resend (RTO 200)";
    a.kcp.Flush(300);
    ASSERT_EQ(a.TakeSegments().size(), 1u);
    EXPECT_EQ(a.kcp.NextUpdateTime(301), 600u) << "the timeout grew by half the RTO";
    EXPECT_EQ(a.kcp.NextUpdateTime(650), 650u) << "overdue is due now";
    a.kcp.Input(ack(0, 1, 300), true, 320);
    EXPECT_EQ(a.kcp.NextUpdateTime(320), 320u) << "released by input";
    a.kcp.FlushAfterInput(320, true);
    EXPECT_EQ(a.kcp.NextUpdateTime(321), std::nullopt) << "everything acknowledged";
  }
  {
    // A received push with delayed ACKs waits for the interval flush; with ACK
    // no-delay it is answered at once and nothing is left.
    Endpoint b;
    b.kcp.Flush(50);
    b.kcp.Input(push(0), true, 53);
    b.kcp.FlushAfterInput(53, false);
    EXPECT_EQ(b.kcp.NextUpdateTime(53), 60u);
    b.kcp.Input(push(1), true, 54);
    b.kcp.FlushAfterInput(54, true);
    EXPECT_EQ(b.kcp.NextUpdateTime(54), std::nullopt);
    b.TakeSegments();
  }
  {
    // A window probe from the peer is answered at the next update, which is now.
    Endpoint b;
    b.kcp.Input(Encode(Seg{0x11223344, kCmdWindowProbe, 0, 32, 0, 0, 0, 0, {}}), true, 5);
    b.kcp.FlushAfterInput(5, true);
    EXPECT_EQ(b.kcp.NextUpdateTime(5), 5u);
    b.kcp.Flush(5);
    EXPECT_EQ(b.kcp.NextUpdateTime(6), std::nullopt);
  }
  {
    // Fast resend due after input.
    Endpoint a;
    for (uint32_t i = 0; i < 3; ++i) a.Send("s");
    a.kcp.Flush(0);
    a.kcp.Input(ack(1, 0, 0), true, 10);
    a.kcp.Input(ack(2, 0, 0), true, 11);
    EXPECT_EQ(a.kcp.NextUpdateTime(11), 11u);
  }
  {
    // The peer has no room: the probe clock starts at the first flush, then the
    // probe time is the next update; nothing queued means nothing to probe for.
    Endpoint a;
    a.kcp.Input(ack(0, 0, 0, 0), true, 0);
    EXPECT_EQ(a.kcp.NextUpdateTime(0), std::nullopt);
    a.Send("w");
    a.kcp.Flush(0);
    EXPECT_EQ(a.kcp.NextUpdateTime(1), 500u);
    a.kcp.Flush(500);
    EXPECT_EQ(a.kcp.NextUpdateTime(501), 1250u);
  }
  {
    // A full send window: queued messages wait for ACKs (input), not for a timer; the
    // one in flight still has its resend.
    Endpoint a;
    a.kcp.WndSize(1, 4096);
    a.Send("x");
    a.Send("y");
    a.kcp.Flush(0);
    EXPECT_EQ(a.kcp.NextUpdateTime(1), 200u);
  }
}

}  // namespace
}  // namespace veyra::kcp
