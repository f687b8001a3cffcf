/*
 * Tests the forward-error-correction Encoder by feeding it data datagrams and checking what it
 * stamps and emits: sequence numbers, type fields, size fields, and parity bytes checked against
 * an independent bit-by-bit field multiply. The Send helper drives Encode with a running
 * millisecond clock and flattens data and parity into the order they would go on the wire, and
 * each test inspects that list. The cases cover numbering across groups, dropping parity after a
 * long pause, wrapping at a per-shape modulus, and datagrams the encoder must leave alone.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "shared/kcp/fec/fec.h"
#include "tests/unit/fec/fec_test_util.h"

namespace veyra::fec {
namespace {

using testing::Kind;
using testing::kParityRows;
using testing::RandomDatagram;
using testing::Seq;
using testing::SizeField;
using testing::SlowMul;

// kM is SequenceModulus(13), the largest multiple of 13 a uint32 holds, so a 10+3 group never
// straddles the wrap.
constexpr uint32_t kM = 4294967287u;

// Sends `lengths.size()` data datagrams 1 ms apart (or with the given gaps) and records
// every datagram that would go on the wire, in order.
struct Wire {
  // Every datagram in wire order, each one copied into its own vector.
  std::vector<std::vector<uint8_t>> sent;
  // Parallel to sent: true where the entry is a parity datagram.
  std::vector<bool> parity;
};

Wire Send(Encoder& enc, std::mt19937& rng, const std::vector<size_t>& lengths, int64_t& now,
          const std::vector<int64_t>& gaps = {}) {
  Wire w;
  for (size_t i = 0; i < lengths.size(); i++) {
    // The clock advances before each datagram, so gaps[0] is the pause before the first one;
    // missing gaps default to 1 ms.
    now += i < gaps.size() ? gaps[i] : 1;
    auto d = RandomDatagram(rng, lengths[i]);
    auto ps = enc.Encode(d, now);
    // d is pushed after Encode because Encode writes the header into it, so the recorded copy
    // carries the stamped sequence, kind and size.
    w.sent.push_back(d);
    w.parity.push_back(false);
    for (auto p : ps) {
      w.sent.emplace_back(p.begin(), p.end());
      w.parity.push_back(true);
    }
  }
  return w;
}

TEST(Encoder, FirstGroupNumbersAndParityLengths) {
  std::mt19937 rng(1);
  Encoder enc(10, 3);
  int64_t now = 1000;
  const std::vector<size_t> lengths = {100, 8, 1390, 40, 41, 1000, 9, 600, 77, 300};
  const Wire w = Send(enc, rng, lengths, now);
  // Ten data datagrams plus three parity emitted only after the tenth gives 13.
  ASSERT_EQ(w.sent.size(), 13u);
  for (uint32_t i = 0; i < 13; i++) {
    EXPECT_EQ(Seq(w.sent[i]), i);
    EXPECT_EQ(Kind(w.sent[i]), i < 10 ? kTypeData : kTypeParity);
  }
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(w.sent[i].size(), lengths[i]);
    // The size field is the length minus 6, so the 100-byte datagram carries 94.
    EXPECT_EQ(SizeField(w.sent[i]), lengths[i] - 6);
  }
  for (int p = 0; p < 3; p++) {
    const auto& par = w.sent[10 + p];
    // 1390 is the third datagram's length, the longest in the group.
    ASSERT_EQ(par.size(), 1390u) << "as long as the longest data datagram";
    // Parity over bytes 6.. of the zero-padded data datagrams.
    for (size_t j = 6; j < par.size(); j++) {
      uint8_t want = 0;
      for (int c = 0; c < 10; c++) {
        const uint8_t b = j < w.sent[c].size() ? w.sent[c][j] : 0;
        want ^= SlowMul(kParityRows[p][c], b);
      }
      ASSERT_EQ(par[j], want) << "parity " << p << " byte " << j;
    }
  }
  // The second group starts right after the three parity numbers, at 13.
  EXPECT_EQ(enc.NextSequence(), 13u);
}

TEST(Encoder, ParityIsOnlyForContinuousGroups) {
  struct Case {
    const char* name;
    int64_t gap_before_tenth;
    bool parity;
  };
  for (Case c : {Case{"499 ms", 499, true}, Case{"500 ms", 500, false},
                 Case{"an hour", 3600000, false}, Case{"clock stepped back", -5000, true}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(2);
    Encoder enc(10, 3);
    int64_t now = 50000;
    std::vector<int64_t> gaps(10, 1);
    // Only the pause before the tenth datagram varies: 499 ms keeps parity, 500 ms or more drops
    // it, and a negative step still counts as continuous.
    gaps[9] = c.gap_before_tenth;
    const Wire w = Send(enc, rng, std::vector<size_t>(11, 64), now, gaps);
    // Eleven data datagrams, plus three parity when the group counted as continuous.
    ASSERT_EQ(w.sent.size(), c.parity ? 14u : 11u);
    // The next group still starts at a multiple of 13: the skipped parity numbers are
    // not reused.
    EXPECT_EQ(Seq(w.sent.back()), 13u);
    if (!c.parity) {
      // The tenth datagram has 9 and parity 10 to 12 is skipped, so the eleventh is 13, which is 9
      // + 4.
      EXPECT_EQ(Seq(w.sent[10]), Seq(w.sent[9]) + 4);
    }
  }
}

TEST(Encoder, PausesOutsideTheTenthDatagramDoNotMatter) {
  std::mt19937 rng(3);
  Encoder enc(10, 3);
  int64_t now = 0;
  std::vector<int64_t> gaps(10, 1);
  // Neither this 10 s pause before the first datagram nor the 499 ms pause at index 5 stops the
  // three parity datagrams.
  gaps[0] = 10000;  // a long pause before the group starts
  gaps[5] = 499;
  const Wire w = Send(enc, rng, std::vector<size_t>(10, 64), now, gaps);
  EXPECT_EQ(w.sent.size(), 13u);
}

TEST(Encoder, SequenceWrapsAtTheModulusOnAGroupBoundary) {
  std::mt19937 rng(4);
  Encoder enc(10, 3);
  int64_t now = 0;
  // Data takes kM-13 to kM-4 and parity takes kM-3 to kM-1, so the next group lands exactly on 0.
  enc.SetNextSequenceForTest(kM - 13);
  Wire w = Send(enc, rng, std::vector<size_t>(11, 32), now);
  ASSERT_EQ(w.sent.size(), 14u);
  for (uint32_t i = 0; i < 13; i++) EXPECT_EQ(Seq(w.sent[i]), kM - 13 + i);
  EXPECT_EQ(Seq(w.sent[12]), kM - 1);
  EXPECT_EQ(Seq(w.sent[13]), 0u) << "after M-1 comes 0";
  EXPECT_EQ(Kind(w.sent[13]), kTypeData);

  // A group without parity across the wrap skips to 0 as well.
  Encoder skip(10, 3);
  skip.SetNextSequenceForTest(kM - 13);
  std::vector<int64_t> gaps(11, 1);
  // A 600 ms pause before the tenth datagram drops parity, so the eleventh jumps from kM-4
  // straight to 0 rather than to kM-3.
  gaps[9] = 600;
  w = Send(skip, rng, std::vector<size_t>(11, 32), now, gaps);
  ASSERT_EQ(w.sent.size(), 11u);
  EXPECT_EQ(Seq(w.sent[9]), kM - 4);
  EXPECT_EQ(Seq(w.sent[10]), 0u);
  EXPECT_EQ(skip.NextSequence(), 1u);
}

TEST(Encoder, OtherShapesUseTheirOwnModulus) {
  std::mt19937 rng(5);
  Encoder enc(5, 2);
  // A 5+2 group spans 7 numbers; per the modulus test this is 4294967292.
  const uint32_t m = SequenceModulus(7);
  int64_t now = 0;
  enc.SetNextSequenceForTest(m - 7);
  const Wire w = Send(enc, rng, std::vector<size_t>(6, 20), now);
  ASSERT_EQ(w.sent.size(), 8u);
  // Data takes m-7 to m-3 at wire indices 0 to 4, and parity takes m-2 and m-1 at indices 5 and 6.
  EXPECT_EQ(Seq(w.sent[6]), m - 1);
  EXPECT_TRUE(w.parity[6]);
  EXPECT_EQ(Seq(w.sent[7]), 0u);
  // A first group of a one-shard shape has no previous datagram to be continuous with.
  Encoder one(1, 1);
  auto d = RandomDatagram(rng, 20);
  EXPECT_TRUE(one.Encode(d, 0).empty());
  // Sequence 0 was the data and 1 the withheld parity, so the next group starts at 2.
  EXPECT_EQ(one.NextSequence(), 2u);
  EXPECT_EQ(one.Encode(d, 1).size(), 1u);
}

TEST(Encoder, NotADataDatagramIsLeftAlone) {
  Encoder enc(10, 3);
  std::vector<uint8_t> short_one(7, 0xAB), long_one(kMaxDatagram + 1, 0xAB);
  // Datagrams shorter than 8 bytes or longer than kMaxDatagram yield no parity, keep their bytes,
  // and use no sequence number.
  EXPECT_TRUE(enc.Encode(short_one, 0).empty());
  EXPECT_TRUE(enc.Encode(long_one, 0).empty());
  EXPECT_EQ(short_one, std::vector<uint8_t>(7, 0xAB));
  EXPECT_EQ(enc.NextSequence(), 0u);
  std::vector<uint8_t> largest(kMaxDatagram, 0);
  enc.Encode(largest, 0);
  // Exactly kMaxDatagram bytes is accepted and numbered.
  EXPECT_EQ(SizeField(largest), kMaxDatagram - 6);
  EXPECT_EQ(enc.NextSequence(), 1u);
}

}  // namespace
}  // namespace veyra::fec
