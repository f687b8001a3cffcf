// The transport end to end without sockets: two session cores with FEC over a seeded
// lossy link and a fake clock.
#include "tests/sim/kcp_sim.h"
#include "shared/base/endian.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace veyra::kcp::sim {
namespace {

// Fills n bytes from the generator, keeping only the low byte of each 64-bit draw, so a given seed
// always yields the same payloads.
Bytes Random(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Reads everything readable into `into`, with reads of random sizes.
void Drain(Endpoint& e, Bytes& into, std::mt19937_64& rng) {
  // One 4096-byte scratch buffer is reused. Each read takes a random prefix of it, so message
  // boundaries never line up with read sizes.
  Bytes buf(4096);
  for (;;) {
    // cap ranges from 1 to 4096. For example, a draw of 4095 gives a full-buffer read.
    const size_t cap = 1 + rng() % buf.size();
    auto r = e.core.TryRead(std::span(buf.data(), cap));
    if (!r) {
      // Would-block is the only acceptable way for draining to end. Any other error fails the test
      // and shows its text.
      ASSERT_TRUE(Is(r.error(), ErrWouldBlock())) << r.error().Text();
      return;
    }
    // The count is cast to a signed type for the iterator arithmetic. Only the bytes actually read
    // are appended.
    into.insert(into.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
  }
}

// The data/parity shape applies to endpoint A only. B keeps the Sim default of 10+3.
struct StreamCase {
  const char* name;
  LinkConfig link;
  int a_data = 10, a_parity = 3;
};

// Random messages of 1 to 3216 bytes both ways over the link; each side's byte stream
// arrives whole and in order.
void RunStream(const StreamCase& c, size_t total_bytes) {
  // The reverse link gets its own seed, derived from the forward one, so the two directions lose
  // and reorder differently. For example, seed 2 gives 2 × 7919 + 1 = 15839.
  LinkConfig back = c.link;
  back.seed = c.link.seed * 7919 + 1;
  Sim sim(c.link, back, c.a_data, c.a_parity);
  std::mt19937_64 rng(c.link.seed);
  Bytes sent_ab, sent_ba, got_ab, got_ba;
  Bytes pending_a, pending_b;
  auto next_message = [&](Bytes& pending) {
    // A new message is drawn only once the previous one has been accepted. A would-block write
    // therefore retries the same bytes, which keeps the recorded stream in order.
    if (pending.empty()) pending = Random(rng, 1 + rng() % 3216);
  };
  // This caps the run at 600 000 simulated milliseconds, so a stalled transport fails the size
  // asserts instead of looping forever.
  const int64_t limit = sim.now + 600'000;
  while ((got_ab.size() < total_bytes || got_ba.size() < total_bytes) && sim.now < limit) {
    // Four write attempts per simulated millisecond keep both send windows under pressure.
    for (int w = 0; w < 4; ++w) {
      if (sent_ab.size() < total_bytes) {
        next_message(pending_a);
        // A message is recorded as sent only when the write succeeds.
        if (auto r = sim.a.Write(pending_a, sim.now); r) {
          sent_ab.insert(sent_ab.end(), pending_a.begin(), pending_a.end());
          pending_a.clear();
        } else {
          ASSERT_TRUE(Is(r.error(), ErrWouldBlock())) << r.error().Text();
        }
      }
      if (sent_ba.size() < total_bytes) {
        next_message(pending_b);
        if (auto r = sim.b.Write(pending_b, sim.now); r) {
          sent_ba.insert(sent_ba.end(), pending_b.begin(), pending_b.end());
          pending_b.clear();
        }
      }
    }
    // Pumping before the step puts this millisecond's writes on the link at the current time. Step
    // then advances the clock and pumps again after timers.
    sim.Pump();
    sim.Step();
    Drain(sim.b, got_ab, rng);
    Drain(sim.a, got_ba, rng);
  }
  // The lengths are compared first, so a short stream reports as a count rather than as a large
  // byte diff.
  ASSERT_EQ(got_ab.size(), sent_ab.size()) << c.name;
  ASSERT_EQ(got_ba.size(), sent_ba.size()) << c.name;
  EXPECT_TRUE(got_ab == sent_ab) << c.name << ": a->b stream differs";
  EXPECT_TRUE(got_ba == sent_ba) << c.name << ": b->a stream differs";
  // With loss present, recovery must have used both mechanisms: fast retransmission by the segment
  // layer, and FEC rebuilds at each receiver.
  if (c.link.loss > 0) {
    EXPECT_GT(sim.a.core.kcp().Counters().retrans_fast.load(), 0u) << c.name;
    // B can rebuild only when A sends parity. The "peer without FEC" case skips this check.
    if (c.a_data > 0) {
      EXPECT_GT(sim.b.counters.fec_rebuilt.load(), 0u) << c.name;
    }
    // A always receives 10+3 groups from B, because B keeps the default shape.
    EXPECT_GT(sim.a.counters.fec_rebuilt.load(), 0u) << c.name;
  }
}

TEST(KcpSim, StreamsArriveWholeAndInOrder) {
  const StreamCase cases[] = {
      {"clean", LinkConfig{0, 0, 0, 5, 1}},
      {"5% loss, reordering", LinkConfig{0.05, 0, 0.05, 5, 2}},
      {"20% loss, reordering, duplicates", LinkConfig{0.20, 0.05, 0.10, 10, 3}},
      {"peer with a 4+2 group shape", LinkConfig{0.05, 0.01, 0.02, 3, 4}, 4, 2},
      {"peer without FEC", LinkConfig{0.05, 0, 0.02, 3, 5}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each direction carries 1.5 MB.
    RunStream(c, 1'500'000);
  }
}

TEST(KcpSim, LargeFrameGoesAsThreeSingleSegmentMessages) {
  Sim sim({}, {});
  std::mt19937_64 rng(9);
  const Bytes frame = Random(rng, 3216);
  // TryWrite reports the whole frame as accepted, even though it spans three segments.
  ASSERT_EQ(*sim.a.Write(frame, sim.now), 3216u);
  // Write delay is off, so the segments are already in the output queue before any pump.
  ASSERT_EQ(sim.a.queue.items.size(), 3u);
  // 3216 splits as 1358 + 1358 + 500. The 1358 is the MTU of 1390 minus the 8-byte datagram header
  // and the 24-byte segment header.
  const size_t want[] = {1358, 1358, 500};
  for (size_t i = 0; i < 3; ++i) {
    const Bytes& d = sim.a.queue.items[i];
    ASSERT_EQ(d.size(), 8 + 24 + want[i]);
    const uint8_t* seg = d.data() + 8;
    EXPECT_EQ(seg[4], kCmdPush);
    // A fragment count of zero in every segment means each piece is delivered as its own message,
    // not as fragments of one.
    EXPECT_EQ(seg[5], 0) << "frg";
    // Within the segment, the sequence number sits at offset 12 and the payload length at offset
    // 20, both little-endian.
    EXPECT_EQ(LoadLE32(seg + 12), i) << "sn";
    EXPECT_EQ(LoadLE32(seg + 20), want[i]) << "len";
  }
  sim.RunFor(20);
  Bytes got;
  Drain(sim.b, got, rng);
  EXPECT_EQ(got, frame);
  // The largest datagram must fit the configured MTU.
  EXPECT_LE(sim.ab_link.log[0].size(), 1390u);
}

TEST(KcpSim, FirstGroupCarriesSequencesZeroToTwelve) {
  Sim sim({}, {});
  size_t longest = 0;
  for (int i = 0; i < 10; ++i) {
    Bytes m(1 + i * 37, static_cast<uint8_t>(i));
    // Message lengths are 1 + 37i, so the last one is the longest: 334 bytes, or a 366-byte
    // datagram.
    longest = std::max(longest, 8 + 24 + m.size());
    ASSERT_TRUE(sim.a.Write(m, sim.now));
  }
  // The pump runs without a step, so all thirteen datagrams leave at the same millisecond.
  sim.Pump();
  ASSERT_EQ(sim.ab_link.log.size(), 13u);
  for (uint32_t i = 0; i < 13; ++i) {
    const Bytes& d = sim.ab_link.log[i];
    // Parity datagrams take shard sequences too, continuing 10, 11, 12 after the data.
    EXPECT_EQ(LoadLE32(d.data()), i) << "shard sequence";
    if (i < 10) {
      EXPECT_EQ(LoadLE16(d.data() + 4), 0x00F1);
      // The size field counts from offset 6 to the end. For a 1-byte message the datagram is 33
      // bytes and the field holds 27.
      EXPECT_EQ(LoadLE16(d.data() + 6), d.size() - 6) << "size field";
    } else {
      EXPECT_EQ(LoadLE16(d.data() + 4), 0x00F2);
      EXPECT_EQ(d.size(), longest) << "parity is as long as the longest data datagram";
    }
  }
}

TEST(KcpSim, HalfSecondGapSkipsParityAndThreeSequenceNumbers) {
  Sim sim({}, {});
  Bytes m(100, 1);
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(sim.a.Write(m, sim.now));
    // The group's nine data datagrams go out one millisecond apart.
    sim.Step();
  }
  sim.RunFor(500);  // everything is ACKed meanwhile: no retransmission either
  // After 500 ms of ACK traffic, A's link has still carried only the nine originals.
  ASSERT_EQ(sim.ab_link.log.size(), 9u);
  ASSERT_TRUE(sim.a.Write(m, sim.now));  // the tenth, 500 ms after the ninth
  sim.Pump();
  ASSERT_TRUE(sim.a.Write(m, sim.now));
  sim.Pump();
  ASSERT_EQ(sim.ab_link.log.size(), 11u) << "no parity after a broken group";
  EXPECT_EQ(LoadLE32(sim.ab_link.log[9].data()), 9u);
  // The group left unfinished before the pause gets no parity. The following datagram skips
  // positions 10–12, landing on 13 at the start of the next group.
  EXPECT_EQ(LoadLE32(sim.ab_link.log[10].data()), 13u);
}

TEST(KcpSim, AnyThreeLostOfAGroupAreRebuiltWithoutRetransmission) {
  // The triple loop covers all 286 ways to choose three of the 13 datagrams in one group.
  for (int x = 0; x < 13; ++x) {
    for (int y = x + 1; y < 13; ++y) {
      for (int z = y + 1; z < 13; ++z) {
        Sim sim({}, {});
        sim.ab_link.drop_if = [&](uint64_t i, const Bytes&) {
          return i == uint64_t(x) || i == uint64_t(y) || i == uint64_t(z);
        };
        // The seed x·169 + y·13 + z reads the triple as base-13 digits, so each combination gets
        // its own payloads.
        std::mt19937_64 rng(x * 169 + y * 13 + z);
        Bytes sent;
        for (int i = 0; i < 10; ++i) {
          // Sizes up to 1358 keep each write to one segment, and so to one data datagram.
          Bytes m = Random(rng, 1 + rng() % 1358);
          ASSERT_TRUE(sim.a.Write(m, sim.now));
          sent.insert(sent.end(), m.begin(), m.end());
        }
        sim.Pump();
        // One link delay later, before any timeout could fire.
        sim.RunFor(5);
        ASSERT_EQ(sim.ab_link.dropped(), 3u) << "the link lost the three it was told to";
        Bytes got;
        Drain(sim.b, got, rng);
        ASSERT_EQ(got, sent) << "lost " << x << "," << y << "," << z;
        // Lost parity needs no rebuild. Only lost data positions, those below 10, should be
        // reconstructed.
        const int lost_data = (x < 10) + (y < 10) + (z < 10);
        EXPECT_EQ(sim.b.counters.fec_rebuilt.load(), uint64_t(lost_data));
        sim.RunFor(300);
        EXPECT_EQ(sim.a.core.kcp().Counters().retrans_timeout.load(), 0u);
        EXPECT_EQ(sim.a.core.kcp().Counters().retrans_fast.load(), 0u);
        // Thirteen datagrams is exactly ten data plus three parity. Any resend would raise the
        // count.
        EXPECT_EQ(sim.ab_link.sent(), 13u) << "nothing was sent again";
      }
    }
  }
}

TEST(KcpSim, LostDataDatagramsAreCountedOnceDespiteReorderAndDuplicates) {
  const struct {
    const char* name;
    LinkConfig link;
    int drop_every;  // drop every n-th datagram offered (0: none)
  } cases[] = {
      {"clean", {}, 0},
      {"steady loss", {}, 17},
      {"loss, reordering and duplicates", {0, 0.05, 0.1, 5, 3}, 11},
  };
  for (const auto& c : cases) {
    Sim sim(c.link, {});
    uint64_t dropped_data = 0;
    sim.ab_link.drop_if = [&](uint64_t i, const Bytes& d) {
      // With n = 17, datagrams 5, 22, 39 and so on are dropped.
      if (c.drop_every == 0 || i % static_cast<uint64_t>(c.drop_every) != 5) return false;
      // Only dropped data-kind datagrams are tallied. Dropped parity must not appear in the
      // receiver's lost-data count.
      if (LoadLE16(d.data() + 4) == fec::kTypeData) ++dropped_data;
      return true;
    };
    std::mt19937_64 rng(5);
    Bytes got;
    for (int ms = 0; ms < 3000; ++ms) {
      ASSERT_TRUE(sim.a.Write(Random(rng, 200 + rng() % 1000), sim.now)) << c.name;
      sim.Step();
      Drain(sim.b, got, rng);
    }
    sim.RunFor(2000);
    Drain(sim.b, got, rng);
    // The receiver's gap tracking must count each lost data datagram exactly once. Late or
    // duplicated copies must not add to the count or subtract from it.
    EXPECT_EQ(sim.b.counters.data_lost_in.load(), dropped_data) << c.name;
    // Every write went out as one data datagram, plus the resends of lost ones.
    EXPECT_GE(sim.b.counters.data_in.load() + dropped_data, 3000u) << c.name;
    if (c.drop_every > 0) {
      EXPECT_GT(dropped_data, 100u) << c.name;
      EXPECT_GT(sim.b.counters.fec_rebuilt.load(), 0u) << c.name;
    }
    // The round trip the segment layer estimates is visible outside its lock.
    EXPECT_GE(sim.a.core.kcp().Counters().srtt_ms.load(), 10) << c.name;  // 2 x 5 ms delay
  }
}

TEST(KcpSim, DecoderAdaptsToThePeersGroupShapeAndRebuilds) {
  // A sends 4+2 groups, B expects 10+3: B learns the shape, then rebuilds with it.
  Sim sim({}, {}, 4, 2, 10, 3);
  // A's 4+2 shape makes groups of six. Position 1 is a data shard. Indices up to 600 pass
  // untouched, giving B time to switch shapes before any loss.
  sim.ab_link.drop_if = [](uint64_t i, const Bytes&) {
    return i > 600 && i % 6 == 1;  // one data shard of every group, once adapted
  };
  std::mt19937_64 rng(11);
  Bytes sent, got;
  for (int round = 0; round < 200; ++round) {
    for (int k = 0; k < 4; ++k) {
      Bytes m = Random(rng, 1 + rng() % 1000);
      ASSERT_TRUE(sim.a.Write(m, sim.now));
      sent.insert(sent.end(), m.begin(), m.end());
    }
    sim.Step();
    Drain(sim.b, got, rng);
  }
  sim.RunFor(1000);
  Drain(sim.b, got, rng);
  EXPECT_EQ(got, sent);
  EXPECT_GE(sim.b.counters.fec_adaptations.load(), 1u);
  // The decoder's shape must now match A's, not B's own 10+3.
  EXPECT_EQ(sim.b.core.decoder().DataShards(), 4);
  EXPECT_EQ(sim.b.core.decoder().ParityShards(), 2);
  EXPECT_GT(sim.b.counters.fec_rebuilt.load(), 50u);
}

TEST(KcpSim, SequenceWrapKeepsGroupsWhole) {
  Sim sim({}, {});
  const uint32_t m = 4294967287u;  // largest multiple of 13 below 2^32
  // The encoder starts one full group before the modulus. Group positions stay aligned, and the
  // group ends exactly at m − 1.
  sim.a.framer.encoder()->SetNextSequenceForTest(m - 13);
  // Lose one data shard in the last group before the wrap and one after it.
  sim.ab_link.drop_if = [](uint64_t i, const Bytes&) { return i == 2 || i == 13 + 4; };
  std::mt19937_64 rng(5);
  Bytes sent, got;
  for (int i = 0; i < 20; ++i) {
    Bytes msg = Random(rng, 200);
    ASSERT_TRUE(sim.a.Write(msg, sim.now));
    sent.insert(sent.end(), msg.begin(), msg.end());
  }
  sim.Pump();
  // Twenty writes make two full groups: 20 data plus 6 parity datagrams.
  ASSERT_GE(sim.ab_link.log.size(), 26u);
  EXPECT_EQ(LoadLE32(sim.ab_link.log[12].data()), m - 1);
  // The sequence wraps at m, not at 2^32, so the next group starts at 0.
  EXPECT_EQ(LoadLE32(sim.ab_link.log[13].data()), 0u);
  sim.RunFor(5);
  Drain(sim.b, got, rng);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(sim.b.counters.fec_rebuilt.load(), 2u);
}

// Datagrams a session must drop without effect.
TEST(KcpSim, BadDatagramsAreDroppedAndCounted) {
  Sim sim({}, {});
  // A genuine data datagram from A, to replay with changes.
  ASSERT_TRUE(sim.a.Write(Bytes(50, 7), sim.now));
  sim.Pump();
  const Bytes good = sim.ab_link.log.at(0);
  // Draining well past the delay empties the link queue, so B never sees the original.
  sim.ab_link.TakeDue(sim.now + 100);  // B does not get the original

  struct Case {
    const char* name;
    Bytes dgram;
    net::SockAddr from;
    // A pointer to a member lets each case name the counter that must rise by exactly one.
    std::atomic<uint64_t> SessionCounters::*counter;
  };
  Bytes foreign_conv = good;
  // Offset 8 is the first byte of the segment, where the conversation id starts.
  foreign_conv[8] ^= 0xff;
  Bytes bad_len = good;
  // This sets the low byte of the segment's length field to 255, far more than the 50 payload
  // bytes actually present.
  bad_len[8 + 20] = 0xff;
  Bytes oob = good;
  // This rewrites the low byte of the kind field to a value this case expects to be counted as out
  // of band.
  oob[4] = 0xF3;
  Bytes parity_in_data_position = good;  // sequence 0 is a data position
  parity_in_data_position[4] = 0xF2;
  const Case cases[] = {
      {"11 bytes", Bytes(good.begin(), good.begin() + 11), sim.addr_a,
       &SessionCounters::drop_short},
      {"another address", good, Addr(3, 40000), &SessionCounters::drop_foreign_addr},
      {"another port", good, Addr(1, 40001), &SessionCounters::drop_foreign_addr},
      {"foreign conv", foreign_conv, sim.addr_a, &SessionCounters::drop_foreign_conv},
      {"segment longer than the datagram", bad_len, sim.addr_a, &SessionCounters::drop_malformed},
      {"out of band", oob, sim.addr_a, &SessionCounters::drop_oob},
      {"data datagram without a whole segment", Bytes(good.begin(), good.begin() + 20), sim.addr_a,
       &SessionCounters::drop_short},
  };
  for (const auto& c : cases) {
    const uint64_t before = (sim.b.counters.*c.counter).load();
    std::vector<Bytes> one{c.dgram};
    sim.b.Receive(one, sim.now, c.from);
    EXPECT_EQ((sim.b.counters.*c.counter).load(), before + 1) << c.name;
    EXPECT_FALSE(sim.b.core.Readable()) << c.name;
    // The receive sequence has not advanced, so no segment was accepted.
    EXPECT_EQ(sim.b.core.kcp().RcvNxt(), 0u) << c.name;
    // An accepted segment would have queued an ACK. The empty queue shows nothing got that far.
    EXPECT_TRUE(sim.b.queue.items.empty()) << c.name << ": nothing to ACK";
  }
  // A parity datagram in a data position starts adaptation; data still reaches KCP.
  std::vector<Bytes> one{parity_in_data_position};
  sim.b.Receive(one, sim.now, sim.addr_a);
  // The misplaced parity adds no readable data.
  EXPECT_FALSE(sim.b.core.Readable());
  one = {good};
  sim.b.Receive(one, sim.now, sim.addr_a);
  // The genuine datagram is still accepted after the parity with the wrong kind.
  EXPECT_TRUE(sim.b.core.Readable());
}

TEST(KcpSim, BareKcpDatagramsAreRead) {
  // A sender without FEC: a datagram's kind field holds a segment's cmd and frg.
  Sim sim({}, {}, 0, 0, 10, 3);
  ASSERT_TRUE(sim.a.Write(Bytes{1, 2, 3}, sim.now));
  sim.Pump();
  const Bytes& d = sim.ab_link.log.at(0);
  // The datagram is a bare 24-byte segment header plus the payload, with no 8-byte FEC header.
  ASSERT_EQ(d.size(), 24u + 3);
  // The first four bytes are the conversation id, where framed datagrams carry the shard sequence.
  EXPECT_EQ(LoadLE32(d.data()), Sim::kConv);
  sim.RunFor(10);
  Bytes got;
  std::mt19937_64 rng(1);
  Drain(sim.b, got, rng);
  EXPECT_EQ(got, (Bytes{1, 2, 3}));
}

TEST(KcpSim, FullWindowWriteFailsWithTimeoutAtTheDeadline) {
  Sim sim({}, {});
  sim.ab_link.drop_if = [](uint64_t, const Bytes&) { return true; };  // nothing gets ACKed
  // Each 10-byte write is one segment, so 4096 writes fill the configured send window while every
  // datagram is being dropped.
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(sim.a.Write(Bytes(10, 1), sim.now)) << i;
  EXPECT_FALSE(sim.a.core.Writable());
  const int64_t deadline = sim.now + 50;
  auto r = sim.a.Write(Bytes(10, 2), sim.now, deadline);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrWouldBlock()));
  // After 49 ms the clock is one millisecond short of the deadline, so the write still reports
  // would-block.
  sim.RunFor(49);
  r = sim.a.Write(Bytes(10, 2), sim.now, deadline);
  EXPECT_TRUE(Is(r.error(), ErrWouldBlock()));
  sim.RunFor(1);
  // At exactly the deadline the write fails with a timeout instead.
  r = sim.a.Write(Bytes(10, 2), sim.now, deadline);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout()));
  EXPECT_EQ(r.error().Text(), "timeout");
  // Failed writes enqueue nothing; the send queue still holds only the original 4096.
  EXPECT_EQ(sim.a.core.kcp().WaitSnd(), 4096u) << "nothing of the failed write was queued";
}

TEST(KcpSim, ShortReadGetsTheRestOfTheMessageNext) {
  Sim sim({}, {});
  std::mt19937_64 rng(3);
  // A 1358-byte message fills exactly one segment.
  const Bytes msg = Random(rng, 1358);
  ASSERT_TRUE(sim.a.Write(msg, sim.now));
  ASSERT_TRUE(sim.a.Write(Bytes{9, 9}, sim.now));
  sim.RunFor(10);
  Bytes buf(4096);
  auto r = sim.b.core.TryRead(std::span(buf.data(), 4));
  ASSERT_EQ(*r, 4u);
  r = sim.b.core.TryRead(std::span(buf.data() + 4, buf.size() - 4));
  // The second read returns only the rest of the first message, 1358 − 4 = 1354 bytes. It does not
  // run on into the following 2-byte message, even though the buffer has room.
  ASSERT_EQ(*r, 1354u);
  EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
  r = sim.b.core.TryRead(buf);
  // The second message comes whole on its own read.
  ASSERT_EQ(*r, 2u);
}

TEST(KcpSim, CloseOnceThenReadsDrainAndWritesFail) {
  Sim sim({}, {});
  ASSERT_TRUE(sim.a.Write(Bytes(30, 4), sim.now));
  sim.RunFor(10);
  ASSERT_TRUE(sim.b.core.Readable());
  ASSERT_TRUE(sim.b.core.Close(static_cast<uint32_t>(sim.now)));
  auto second = sim.b.core.Close(static_cast<uint32_t>(sim.now));
  // A second close fails with closed-session, not end-of-stream.
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrClosedSession()));
  EXPECT_FALSE(Is(second.error(), ErrEOF()));
  Bytes buf(100);
  // Data received before the close can still be read out after it.
  EXPECT_EQ(*sim.b.core.TryRead(buf), 30u) << "data assembled before the close";
  auto r = sim.b.core.TryRead(buf);
  ASSERT_FALSE(r);
  // Once the buffered data is drained, reads report closed-session.
  EXPECT_TRUE(Is(r.error(), ErrClosedSession()));
  auto w = sim.b.Write(Bytes(1, 1), sim.now);
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrClosedSession()));
}

// The timer runs only while something needs it: a game-like flow both ways under 5%
// loss (FEC off, so every loss is the timer's or fast resend's to repair) arrives whole,
// and once everything is acknowledged neither end updates again however long it idles.
TEST(KcpSim, UpdatesRunOnlyWhileSomethingIsInFlight) {
  // FEC is off in both directions, and each link has its own seed.
  Sim sim(LinkConfig{0.05, 0, 0, 5, 11}, LinkConfig{0.05, 0, 0, 5, 12}, 0, 0, 0, 0);
  std::mt19937_64 rng(3);
  Bytes sent_ab, sent_ba, got_ab, got_ba;
  // Each iteration spans 16 simulated milliseconds, about 62 per second, so the 300 iterations
  // cover roughly 4.8 s.
  for (int i = 0; i < 300; ++i) {  // 60 a second for 5 s
    Bytes m = Random(rng, 100);
    ASSERT_TRUE(sim.a.Write(m, sim.now));
    sent_ab.insert(sent_ab.end(), m.begin(), m.end());
    m = Random(rng, 100);
    ASSERT_TRUE(sim.b.Write(m, sim.now));
    sent_ba.insert(sent_ba.end(), m.begin(), m.end());
    sim.Pump();
    for (int t = 0; t < 16; ++t) {
      sim.Step();
      Drain(sim.b, got_ab, rng);
      Drain(sim.a, got_ba, rng);
    }
  }
  // Three idle seconds let retransmissions finish and all ACKs arrive.
  sim.RunFor(3000);
  Drain(sim.b, got_ab, rng);
  Drain(sim.a, got_ba, rng);
  EXPECT_TRUE(got_ab == sent_ab);
  EXPECT_TRUE(got_ba == sent_ba);
  // Loss must have forced at least one resend by timer or by fast retransmit.
  EXPECT_GT(sim.a.core.kcp().Counters().retrans_timeout.load() +
                sim.a.core.kcp().Counters().retrans_fast.load(),
            0u);
  // Far fewer updates than a 10 ms tick would run (about 830 over the run).
  EXPECT_LT(sim.a.updates, 400);
  // Nothing remains unacknowledged, so the core should request no further update.
  EXPECT_EQ(sim.a.core.kcp().WaitSnd(), 0u);
  const int64_t a_updates = sim.a.updates, b_updates = sim.b.updates;
  // After a further simulated minute, the update counts must not change.
  sim.RunFor(60'000);
  EXPECT_EQ(sim.a.updates, a_updates) << "idle: no update";
  EXPECT_EQ(sim.b.updates, b_updates) << "idle: no update";
}

}  // namespace
}  // namespace veyra::kcp::sim

namespace veyra::kcp {
namespace {

TEST(SequenceGaps, CountsMissingDataPositionsAndTakesBackLateOnes) {
  // Shape 10+3: positions 10, 11, 12 of each group are parity and never counted.
  const uint32_t m = fec::SequenceModulus(13);
  const struct {
    const char* name;
    std::vector<uint32_t> arrivals;
    uint64_t lost;
  } cases[] = {
      {"in order", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14}, 0},
      {"one data gap", {0, 1, 3}, 1},
      {"parity positions skipped after a pause", {8, 9, 13, 14}, 0},
      {"gap across a parity block", {8, 15}, 3},  // 9, 13, 14 missing; 10..12 parity
      {"late arrival fills its gap", {0, 1, 3, 2}, 0},
      {"duplicate of a late arrival counts once", {0, 3, 1, 1, 2}, 0},
      {"duplicate of the newest", {0, 1, 1, 1}, 0},
      {"older than the first is not taken back", {5, 6, 4, 3}, 0},
      {"too old to be taken back", {0, 300, 1}, 230},  // data positions 1..299
      {"a jump far ahead starts afresh", {5, 6, 100000, 100002}, 1},
      {"wrap of the sequence", {m - 5, m - 4, 0, 1}, 0},  // m-3..m-1: parity
      {"gap over the wrap", {m - 5, 1}, 1 + 1},           // m-4 and 0 missing
  };
  for (const auto& c : cases) {
    SequenceGaps g;
    // The shape is passed with every arrival, so the tracker uses 10+3 here throughout.
    for (uint32_t s : c.arrivals) g.Arrive(s, 10, 3);
    EXPECT_EQ(g.Lost(), c.lost) << c.name;
  }
}

}  // namespace
}  // namespace veyra::kcp
