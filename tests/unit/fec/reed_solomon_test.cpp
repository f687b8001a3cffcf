/*
 * Checks the GF(256) arithmetic and the ReedSolomon code built on it: the table multiply against a
 * bit-by-bit one, the coding matrix against the known 10+3 parity rows, and Encode as a plain
 * matrix product. ExpectRebuilt encodes a random block, overwrites the lost shards, and requires
 * every data shard back with the present parity left untouched. Tests drive it over every loss of
 * up to three of thirteen shards and over random losses for other shapes. Further cases check the
 * error for too few shards, the clamping of shapes, and the sequence modulus per group size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <vector>

#include "shared/kcp/fec/fec.h"
#include "shared/kcp/fec/gf.h"
#include "tests/unit/fec/fec_test_util.h"

namespace veyra::fec {
namespace {

using testing::kParityRows;
using testing::SlowMul;

// All 65536 pairs, against the independent reduction by 0x11D.
TEST(GaloisField, TablesAgreeWithBitwiseMultiply) {
  for (int a = 0; a < 256; a++) {
    for (int b = 0; b < 256; b++) {
      ASSERT_EQ(gf::Mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)),
                SlowMul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)))
          << a << " * " << b;
    }
  }
  for (int a = 1; a < 256; a++) {
    EXPECT_EQ(gf::Mul(static_cast<uint8_t>(a), gf::Inv(static_cast<uint8_t>(a))), 1) << a;
  }
  // 2 generates the whole multiplicative group.
  std::vector<bool> seen(256);
  uint8_t x = 1;
  // 255 distinct powers of 2 cover every nonzero element.
  for (int i = 0; i < 255; i++) {
    EXPECT_FALSE(seen[x]) << "2^" << i << " repeats";
    seen[x] = true;
    x = SlowMul(x, 2);
  }
  EXPECT_EQ(gf::Pow(0, 0), 1);
  EXPECT_EQ(gf::Pow(0, 3), 0);
  // x^8 reduced by x^8+x^4+x^3+x^2+1 leaves x^4+x^3+x^2+1, which is 0x1D.
  EXPECT_EQ(gf::Pow(2, 8), 0x1D);
}

TEST(ReedSolomon, ParityRowsOfTheTenPlusThreeCode) {
  const ReedSolomon rs(10, 3);
  // The top ten rows are the identity, so data shards go out unchanged.
  for (int r = 0; r < 10; r++) {
    auto row = rs.MatrixRow(r);
    for (int c = 0; c < 10; c++) EXPECT_EQ(row[c], r == c ? 1 : 0) << r << "," << c;
  }
  for (int p = 0; p < 3; p++) {
    auto row = rs.MatrixRow(10 + p);
    EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.end()),
              std::vector<uint8_t>(std::begin(kParityRows[p]), std::end(kParityRows[p])))
        << "parity row " << p;
  }
}

TEST(ReedSolomon, EncodeIsTheMatrixProduct) {
  std::mt19937 rng(7);
  const ReedSolomon rs(10, 3);
  // Length 0 is included; parity is prefilled with 0xAA so Encode must overwrite it rather than
  // XOR into it.
  for (size_t len : {size_t{0}, size_t{1}, size_t{33}, size_t{1384}}) {
    std::vector<std::vector<uint8_t>> data(10, std::vector<uint8_t>(len));
    std::vector<std::vector<uint8_t>> parity(3, std::vector<uint8_t>(len, 0xAA));
    for (auto& d : data) std::generate(d.begin(), d.end(), [&] { return uint8_t(rng()); });
    const uint8_t* dp[10];
    uint8_t* pp[3];
    for (int i = 0; i < 10; i++) dp[i] = data[i].data();
    for (int i = 0; i < 3; i++) pp[i] = parity[i].data();
    rs.Encode(dp, pp, len);
    for (int p = 0; p < 3; p++) {
      for (size_t j = 0; j < len; j++) {
        uint8_t want = 0;
        for (int c = 0; c < 10; c++) want ^= SlowMul(kParityRows[p][c], data[c][j]);
        ASSERT_EQ(parity[p][j], want) << "row " << p << " byte " << j << " len " << len;
      }
    }
  }
}

// Codes a random block, loses the shards in `lost`, and expects every data shard back.
void ExpectRebuilt(const ReedSolomon& rs, const std::vector<int>& lost, size_t len,
                   std::mt19937& rng) {
  const int d = rs.DataShards(), total = d + rs.ParityShards();
  std::vector<std::vector<uint8_t>> shards(total, std::vector<uint8_t>(len));
  for (int i = 0; i < d; i++) {
    std::generate(shards[i].begin(), shards[i].end(), [&] { return uint8_t(rng()); });
  }
  std::vector<const uint8_t*> dp(d);
  std::vector<uint8_t*> pp(total - d), all(total);
  for (int i = 0; i < d; i++) dp[i] = shards[i].data();
  for (int i = d; i < total; i++) pp[i - d] = shards[i].data();
  rs.Encode(dp.data(), pp.data(), len);
  const auto original = shards;

  std::vector<uint8_t> present(total, 1);
  for (int i : lost) {
    present[i] = 0;
    // Lost shards get filler bytes, so reconstruction has to write them rather than leave stale
    // data that happens to match.
    std::fill(shards[i].begin(), shards[i].end(), uint8_t{0x5C});
  }
  for (int i = 0; i < total; i++) all[i] = shards[i].data();
  // 256 entries hold the largest shape tested, 128+127 = 255 shards.
  bool flags[256];
  for (int i = 0; i < total; i++) flags[i] = present[i] != 0;
  ASSERT_TRUE(rs.ReconstructData(all.data(), flags, len));
  for (int i = 0; i < d; i++) ASSERT_EQ(shards[i], original[i]) << "data shard " << i;
  for (int i = d; i < total; i++) {
    // Only parity that was present is compared; lost parity is not required to come back.
    if (present[i]) {
      ASSERT_EQ(shards[i], original[i]) << "parity shard " << i << " touched";
    }
  }
}

TEST(ReedSolomon, AnyThreeOfThirteenLostAreRebuilt) {
  std::mt19937 rng(11);
  const ReedSolomon rs(10, 3);
  // Of the 8192 masks, those with at most three bits give 1 + 13 + 78 + 286 = 378 loss patterns.
  for (unsigned mask = 0; mask < (1u << 13); mask++) {
    if (std::popcount(mask) > 3) continue;
    std::vector<int> lost;
    for (int i = 0; i < 13; i++) {
      if (mask & (1u << i)) lost.push_back(i);
    }
    SCOPED_TRACE(::testing::Message() << "lost mask " << mask);
    ExpectRebuilt(rs, lost, 97, rng);
  }
}

TEST(ReedSolomon, OtherShapes) {
  std::mt19937 rng(13);
  struct Shape {
    int d, p;
  };
  for (Shape s :
       {Shape{1, 1}, Shape{2, 1}, Shape{5, 2}, Shape{3, 9}, Shape{20, 10}, Shape{128, 127}}) {
    SCOPED_TRACE(::testing::Message() << s.d << "+" << s.p);
    const ReedSolomon rs(s.d, s.p);
    for (int round = 0; round < 4; round++) {
      std::vector<int> idx(s.d + s.p);
      for (int i = 0; i < s.d + s.p; i++) idx[i] = i;
      std::shuffle(idx.begin(), idx.end(), rng);
      // The first 0 to p shards of the shuffled order are lost, always within what the code can
      // repair.
      idx.resize(std::uniform_int_distribution<int>(0, s.p)(rng));
      ExpectRebuilt(rs, idx, std::uniform_int_distribution<size_t>(1, 300)(rng), rng);
    }
  }
}

TEST(ReedSolomon, TooFewShardsIsAnErrorAndTouchesNothing) {
  const ReedSolomon rs(10, 3);
  std::vector<std::vector<uint8_t>> shards(13, std::vector<uint8_t>(16, 0x77));
  uint8_t* all[13];
  bool present[13];
  for (int i = 0; i < 13; i++) {
    all[i] = shards[i].data();
    // Shards 0 to 3 are missing, so only 9 of the needed 10 are present.
    present[i] = i >= 4;  // 9 present
  }
  auto st = rs.ReconstructData(all, present, 16);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "too few shards: 9 of 10 needed");
  // A failed reconstruction leaves every byte as it was.
  for (auto& s : shards) EXPECT_EQ(s, std::vector<uint8_t>(16, 0x77));
}

TEST(ReedSolomon, ShapesAreBroughtIntoRange) {
  EXPECT_TRUE(ValidShape(10, 3));
  EXPECT_TRUE(ValidShape(1, 254));
  EXPECT_FALSE(ValidShape(0, 3));
  EXPECT_FALSE(ValidShape(10, 0));
  // 200+56 is 256 shards and fails, while 1+254 is 255 and passes.
  EXPECT_FALSE(ValidShape(200, 56));
  // Out-of-range arguments are clamped rather than rejected: 300+300 becomes 254+1 and -1+0
  // becomes 1+1.
  const ReedSolomon rs(300, 300);
  EXPECT_EQ(rs.DataShards(), 254);
  EXPECT_EQ(rs.ParityShards(), 1);
  const ReedSolomon small(-1, 0);
  EXPECT_EQ(small.DataShards(), 1);
  EXPECT_EQ(small.ParityShards(), 1);
}

TEST(ReedSolomon, SequenceModulus) {
  // Each value is the largest multiple of n that fits in a uint32; for example 2^32-1 leaves
  // remainder 3 mod 7, giving 4294967292, and 255 divides 2^32-1 exactly.
  EXPECT_EQ(SequenceModulus(13), 4294967287u);
  EXPECT_EQ(SequenceModulus(13) % 13, 0u);
  EXPECT_EQ(SequenceModulus(7), 4294967292u);
  EXPECT_EQ(SequenceModulus(2), 4294967294u);
  EXPECT_EQ(SequenceModulus(255), 4294967295u);
}

}  // namespace
}  // namespace veyra::fec
