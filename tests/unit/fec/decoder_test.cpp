#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>
#include <vector>

#include "shared/kcp/fec/fec.h"
#include "tests/unit/fec/alloc_counter.h"
#include "tests/unit/fec/fec_test_util.h"

namespace veyra::fec {
namespace {

using testing::AllocationsDuring;
using testing::EncodeGroup;
using testing::Group;
using testing::Header;
using testing::Seq;

constexpr uint32_t kM = 4294967287u;
constexpr uint32_t kGroups = kM / 13;

// What a data shard looks like when the decoder hands it back: the datagram from offset
// 6 on, zero padded to the group's longest datagram.
std::vector<uint8_t> Expected(const Group& g, int pos) {
  size_t longest = 0;
  for (int i = 0; i < 10; i++) longest = std::max(longest, g.shards[i].size());
  std::vector<uint8_t> want(g.shards[pos].begin() + 6, g.shards[pos].end());
  want.resize(longest - 6, 0);
  return want;
}

// Rebuilt shards of one Decode call, copied out together with their positions (found by
// matching the group's originals).
struct Rebuilt {
  std::vector<std::vector<uint8_t>> shards;
};

Rebuilt Feed(Decoder& dec, std::span<const uint8_t> dgram) {
  Rebuilt r;
  for (auto s : dec.Decode(dgram)) r.shards.emplace_back(s.begin(), s.end());
  return r;
}

// A group coded by a fresh encoder whose first sequence is `first`.
Group GroupAt(uint32_t first, std::mt19937& rng) {
  Encoder enc(10, 3);
  enc.SetNextSequenceForTest(first);
  int64_t now = 0;
  return EncodeGroup(enc, rng, now, 8, 200);
}

// An encoder (10+3 unless told) feeding the decoder under test (10+3), on a seeded
// generator and a clock of its own.
struct Link {
  explicit Link(uint32_t seed, int data = 10, int parity = 3) : rng(seed), enc(data, parity) {}
  // The encoder's next group.
  Group Next() { return EncodeGroup(enc, rng, now); }
  // The encoder's next group, every shard of it handed to the decoder.
  void FeedWholeGroup() {
    for (const auto& s : Next().shards) dec.Decode(s);
  }

  std::mt19937 rng;
  Encoder enc;
  Decoder dec{10, 3};
  int64_t now = 0;
};

TEST(Decoder, EveryLossOfUpToThreeIsRebuiltWithoutAllocating) {
  std::mt19937 rng(21);
  Encoder enc(10, 3);
  Decoder dec(10, 3);
  int64_t now = 0;
  int groups = 0;
  uint64_t data_lost = 0, shards_given = 0;
  for (unsigned mask = 0; mask < (1u << 13); mask++) {
    if (std::popcount(mask) > 3) continue;
    data_lost += static_cast<uint64_t>(std::popcount(mask & 0x3FFu));
    shards_given += static_cast<uint64_t>(13 - std::popcount(mask));
    SCOPED_TRACE(::testing::Message() << "lost mask " << mask);
    // The encoder runs on as a session would: the groups follow each other.
    Group g;
    std::uniform_int_distribution<size_t> len(8, 1390);
    std::vector<std::vector<uint8_t>> data(10);
    for (auto& d : data) d = testing::RandomDatagram(rng, len(rng));
    for (int i = 0; i < 10; i++) {
      std::span<const std::span<const uint8_t>> parity;
      const uint64_t allocs = AllocationsDuring([&] { parity = enc.Encode(data[i], now++); });
      if (groups > 0) {
        ASSERT_EQ(allocs, 0u) << "encoder allocated";
      }
      g.shards.push_back(data[i]);
      for (auto p : parity) g.shards.emplace_back(p.begin(), p.end());
    }
    ASSERT_EQ(g.shards.size(), 13u);

    std::vector<std::vector<uint8_t>> rebuilt;
    for (int i = 0; i < 13; i++) {
      if (mask & (1u << i)) continue;
      std::span<const std::span<const uint8_t>> out;
      const uint64_t allocs = AllocationsDuring([&] { out = dec.Decode(g.shards[i]); });
      // Each of the decoder's group buffers is made when it first holds a group.
      if (groups > static_cast<int>(kKeptOlderGroups)) {
        ASSERT_EQ(allocs, 0u) << "decoder allocated";
      }
      for (auto s : out) rebuilt.emplace_back(s.begin(), s.end());
    }
    std::vector<std::vector<uint8_t>> want;
    for (int i = 0; i < 10; i++) {
      if (mask & (1u << i)) want.push_back(Expected(g, i));
    }
    ASSERT_EQ(rebuilt, want) << "exactly the lost data shards, in position order";
    groups++;
  }
  // What the decoder says it did, against what it was given.
  EXPECT_EQ(dec.Stats().shards_in, shards_given);
  EXPECT_EQ(dec.Stats().rebuilt, data_lost);
  EXPECT_EQ(dec.Stats().rebuild_failed, 0u);
  EXPECT_EQ(dec.Stats().duplicates, 0u);
  EXPECT_EQ(dec.Stats().stale_groups, 0u);
}

TEST(Decoder, ShuffledArrivalRebuildsWhatHadNotArrived) {
  Link l(22);
  for (int round = 0; round < 200; round++) {
    const Group g = l.Next();
    std::vector<int> order(13);
    for (int i = 0; i < 13; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), l.rng);
    order.resize(std::uniform_int_distribution<size_t>(10, 13)(l.rng));
    std::set<std::vector<uint8_t>> got;
    for (int i : order) {
      if (i < 10) got.insert(Expected(g, i));
      for (auto s : l.dec.Decode(g.shards[i])) got.insert(std::vector<uint8_t>(s.begin(), s.end()));
    }
    for (int i = 0; i < 10; i++) {
      ASSERT_TRUE(got.count(Expected(g, i))) << "round " << round << " data " << i;
    }
  }
}

TEST(Decoder, DuplicatesAreIgnored) {
  std::mt19937 rng(23);
  const Group g = GroupAt(0, rng);
  Decoder dec(10, 3);
  EXPECT_TRUE(dec.Decode(g.shards[0]).empty());
  EXPECT_TRUE(dec.Decode(g.shards[0]).empty());
  EXPECT_EQ(dec.Stats().duplicates, 1u);
  // Nine different shards and a copy of one are not ten: nothing to rebuild yet.
  for (int i : {1, 2, 3, 4, 5, 6, 10, 11}) EXPECT_TRUE(dec.Decode(g.shards[i]).empty());
  EXPECT_TRUE(dec.Decode(g.shards[11]).empty());
  EXPECT_EQ(dec.Stats().duplicates, 2u);
  EXPECT_EQ(Feed(dec, g.shards[12]).shards.size(), 3u);
  // The group is released: a late copy of a shard it had rebuilds nothing again.
  EXPECT_TRUE(dec.Decode(g.shards[12]).empty());
  EXPECT_TRUE(dec.Decode(g.shards[7]).empty());
  EXPECT_EQ(dec.Stats().rebuilt, 3u);
}

// Holds shards 0..6, 10, 11 of a group: one more (12) makes it rebuild 7, 8 and 9.
void HoldNine(Decoder& dec, const Group& g) {
  for (int i : {0, 1, 2, 3, 4, 5, 6, 10, 11}) ASSERT_TRUE(dec.Decode(g.shards[i]).empty());
}

TEST(Decoder, GroupsMoreThanThreeBehindTheNewestAreDropped) {
  struct Case {
    const char* name;
    uint32_t held_group;   // group that waits for its tenth shard
    uint32_t newer_group;  // a shard of this group arrives meanwhile
    bool kept;
  };
  for (Case c : {Case{"three behind", 100, 103, true}, Case{"four behind", 100, 104, false},
                 Case{"far ahead", 100, 100 + kGroups / 3, false},
                 Case{"older arrives later", 100, 97, true},
                 Case{"across the wrap, three behind", kGroups - 1, 2, true},
                 Case{"across the wrap, four behind", kGroups - 2, 2, false},
                 Case{"the last group before the wrap counts as older", 1, kGroups - 1, true}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(24);
    const Group held = GroupAt(c.held_group * 13, rng);
    const Group newer = GroupAt(c.newer_group * 13, rng);
    Decoder dec(10, 3);
    HoldNine(dec, held);
    EXPECT_TRUE(dec.Decode(newer.shards[0]).empty());
    const Rebuilt r = Feed(dec, held.shards[12]);
    if (c.kept) {
      ASSERT_EQ(r.shards.size(), 3u);
      EXPECT_EQ(r.shards[0], Expected(held, 7));
      EXPECT_EQ(dec.Stats().stale_groups, 0u);
    } else {
      EXPECT_TRUE(r.shards.empty());
      EXPECT_EQ(dec.Stats().stale_groups, 1u);
      EXPECT_EQ(dec.Stats().late, 1u);
    }
  }
}

TEST(Decoder, LateShardsOfDroppedGroupsAreNotKept) {
  std::mt19937 rng(25);
  Decoder dec(10, 3);
  const Group newest = GroupAt(5000 * 13, rng);
  EXPECT_TRUE(dec.Decode(newest.shards[0]).empty());
  const Group old = GroupAt(4996 * 13, rng);
  for (const auto& s : old.shards) EXPECT_TRUE(dec.Decode(s).empty());
  EXPECT_EQ(dec.Stats().late, 13u);
  EXPECT_EQ(dec.Stats().stale_groups, 0u);
}

TEST(Decoder, SequencesAtOrAboveTheModulusAreIgnored) {
  Decoder dec(10, 3);
  for (uint32_t seq : {kM, kM + 8, 0xFFFFFFFFu}) dec.Decode(Header(seq, kTypeData));
  EXPECT_EQ(dec.Stats().out_of_range, 3u);
  dec.Decode(Header(kM - 4, kTypeData));  // position 9 of the last group: data
  EXPECT_EQ(dec.Stats().out_of_range, 3u);
  EXPECT_FALSE(dec.Adapting());
}

TEST(Decoder, MalformedDatagramsAreCounted) {
  Decoder dec(10, 3);
  const std::vector<uint8_t> tiny(5, 0xF1);
  const std::vector<uint8_t> huge(kMaxDatagram + 1, 0);
  dec.Decode(tiny);
  dec.Decode(huge);
  dec.Decode(Header(0, kTypeOOB));
  dec.Decode(Header(0, 0x0051));
  EXPECT_EQ(dec.Stats().malformed, 4u);
  EXPECT_EQ(dec.Stats().shards_in, 4u);
  EXPECT_FALSE(dec.Adapting());
}

TEST(Decoder, LearnsThePeersGroupShape) {
  Link l(26, 5, 2);
  int groups = 0;
  while (l.dec.Stats().adaptations == 0 && groups < 100) {
    l.FeedWholeGroup();
    groups++;
  }
  EXPECT_EQ(l.dec.Stats().adaptations, 1u);
  EXPECT_EQ(l.dec.DataShards(), 5);
  EXPECT_EQ(l.dec.ParityShards(), 2);
  EXPECT_FALSE(l.dec.Adapting());
  EXPECT_LE(groups, 3) << "two whole runs of each kind are enough";
  // From now on losses in the new shape are rebuilt.
  for (int round = 0; round < 20; round++) {
    const Group g = l.Next();
    const int lost_a = round % 5, lost_b = (round + 2) % 5;
    std::vector<std::vector<uint8_t>> rebuilt;
    for (int i = 0; i < 7; i++) {
      if (i == lost_a || i == lost_b) continue;
      for (auto s : l.dec.Decode(g.shards[i])) rebuilt.emplace_back(s.begin(), s.end());
    }
    ASSERT_EQ(rebuilt.size(), 2u) << "round " << round;
  }
  EXPECT_EQ(l.dec.Stats().adaptations, 1u);
}

TEST(Decoder, StrayKindStartsAdaptationThatEndsWithoutAChange) {
  Link l(27);
  for (int i = 0; i < 3; i++) l.FeedWholeGroup();
  // A parity datagram where the shape says data.
  l.dec.Decode(Header(l.enc.NextSequence() + 1000 * 13 + 4, kTypeParity));
  EXPECT_TRUE(l.dec.Adapting());

  // While adapting nothing is kept: a group with three losses is not rebuilt, though
  // its data still reaches KCP through the caller.
  Group g = l.Next();
  size_t rebuilt = 0;
  for (int i = 3; i < 13; i++) rebuilt += l.dec.Decode(g.shards[i]).size();
  EXPECT_EQ(rebuilt, 0u);

  // Once the stray header has left the remembered history, the shape it doubted stands.
  int groups = 0;
  while (l.dec.Adapting() && groups < 40) {
    l.FeedWholeGroup();
    groups++;
  }
  EXPECT_FALSE(l.dec.Adapting());
  EXPECT_LE(groups, 258 / 13 + 2);
  EXPECT_EQ(l.dec.Stats().adaptations, 0u);
  EXPECT_EQ(l.dec.DataShards(), 10);
  g = l.Next();
  rebuilt = 0;
  for (int i = 3; i < 13; i++) rebuilt += l.dec.Decode(g.shards[i]).size();
  EXPECT_EQ(rebuilt, 3u);
}

TEST(Decoder, GarbageNeverBreaksBoundsAndAllocatesOnlyToAdapt) {
  std::mt19937 rng(28);
  Decoder dec(10, 3);
  uint64_t buffers_made = 0;
  std::vector<uint8_t> buf(1600);
  uint32_t base = 0;
  for (int n = 0; n < 200000; n++) {
    const size_t len = std::uniform_int_distribution<size_t>(0, 1600)(rng);
    for (size_t i = 0; i < len; i++) buf[i] = static_cast<uint8_t>(rng());
    if (len >= 6) {
      // Mostly plausible headers near a moving base, so groups fill up and get rebuilt.
      const uint32_t roll = rng() % 8;
      uint32_t seq = roll < 6 ? base + rng() % 64 : static_cast<uint32_t>(rng());
      if (roll == 7) seq = kM - 1 - rng() % 40;
      const uint16_t kind = (rng() % 16 == 0) ? static_cast<uint16_t>(rng())
                                              : (seq % 13 < 10 ? kTypeData : kTypeParity);
      for (int i = 0; i < 4; i++) buf[i] = static_cast<uint8_t>(seq >> (8 * i));
      buf[4] = static_cast<uint8_t>(kind);
      buf[5] = static_cast<uint8_t>(kind >> 8);
      if (rng() % 64 == 0) base += 13 * (rng() % 8);
    }
    const uint64_t adaptations = dec.Stats().adaptations;
    std::span<const std::span<const uint8_t>> out;
    const uint64_t allocs =
        AllocationsDuring([&] { out = dec.Decode(std::span<const uint8_t>(buf.data(), len)); });
    if (dec.Stats().adaptations == adaptations) {
      // Besides adapting, only the first use of each group buffer (per shape) allocates.
      buffers_made += allocs;
      ASSERT_LE(allocs, 1u) << "datagram " << n;
      ASSERT_LE(buffers_made, (kKeptOlderGroups + 1) * (adaptations + 1)) << "datagram " << n;
    }
    ASSERT_LE(out.size(), static_cast<size_t>(dec.DataShards()));
    for (auto s : out) {
      ASSERT_LE(s.size(), kMaxDatagram - kHeaderSize);
      unsigned sum = 0;
      for (uint8_t b : s) sum += b;  // every byte readable (the sanitizers check)
      (void)sum;
    }
  }
  EXPECT_GT(dec.Stats().rebuilt, 0u);
  EXPECT_GT(dec.Stats().duplicates, 0u);
  EXPECT_EQ(dec.Stats().shards_in, 200000u);

  // Then headers of either kind anywhere: the decoder keeps trying to learn a shape.
  for (int n = 0; n < 50000; n++) {
    const size_t len = std::uniform_int_distribution<size_t>(6, 64)(rng);
    for (size_t i = 0; i < len; i++) buf[i] = static_cast<uint8_t>(rng());
    const uint32_t seq = n % 2 ? base + static_cast<uint32_t>(n) : static_cast<uint32_t>(rng());
    for (int i = 0; i < 4; i++) buf[i] = static_cast<uint8_t>(seq >> (8 * i));
    buf[4] = rng() % 3 ? 0xF1 : 0xF2;
    buf[5] = 0;
    for (auto s : dec.Decode(std::span<const uint8_t>(buf.data(), len))) {
      ASSERT_LE(s.size(), kMaxDatagram - kHeaderSize);
    }
    ASSERT_TRUE(ValidShape(dec.DataShards(), dec.ParityShards()));
  }
}

}  // namespace
}  // namespace veyra::fec
