// ISA-L implements the same field (0x11D) independently; given our coding matrix its
// encoder must produce our parity byte for byte, and its own decoding must agree with
// our reconstruction.
#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <random>
#include <vector>

#include "shared/kcp/fec/fec.h"
#include "shared/kcp/fec/gf.h"

namespace veyra::fec {
namespace {

// Data and parity shard counts; the list includes more parity than data (4+8) and a wide 64+32
// shape.
struct Shape {
  int d, p;
};
const Shape kShapes[] = {{10, 3}, {1, 1}, {5, 2}, {4, 8}, {20, 4}, {64, 32}};

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  std::generate(v.begin(), v.end(), [&] { return uint8_t(rng()); });
  return v;
}

// All 65536 products against ISA-L's own gf_mul.
TEST(IsalOracle, FieldMultiplication) {
  for (int a = 0; a < 256; a++) {
    for (int b = 0; b < 256; b++) {
      ASSERT_EQ(gf::Mul(uint8_t(a), uint8_t(b)), gf_mul(uint8_t(a), uint8_t(b))) << a << "*" << b;
    }
  }
}

// Builds the Vandermonde matrix V with row r holding powers r^c, checks that our coding matrix is
// V times the inverse of V's top d×d square, and so confirms that the top d rows are the identity.
TEST(IsalOracle, CodingMatrixIsVandermondeTimesInverseTop) {
  for (Shape s : kShapes) {
    SCOPED_TRACE(::testing::Message() << s.d << "+" << s.p);
    const int total = s.d + s.p;
    std::vector<uint8_t> v(size_t(total * s.d)), top(size_t(s.d * s.d)), inv(size_t(s.d * s.d));
    for (int r = 0; r < total; r++) {
      uint8_t x = 1;
      for (int c = 0; c < s.d; c++) {
        // Row 0 is (1, 0, ..., 0), taking 0^0 as 1; every other row r is 1, r, r^2, and so on.
        v[size_t(r * s.d + c)] = (c > 0 && r == 0) ? 0 : x;
        x = gf_mul(x, uint8_t(r));
      }
    }
    std::copy(v.begin(), v.begin() + s.d * s.d, top.begin());
    // gf_invert_matrix returns 0 on success; a singular top square would stop the test here.
    ASSERT_EQ(gf_invert_matrix(top.data(), inv.data(), s.d), 0);
    const ReedSolomon rs(s.d, s.p);
    for (int r = 0; r < total; r++) {
      for (int c = 0; c < s.d; c++) {
        uint8_t e = 0;
        // E[r][c] is the field dot product of V's row r with column c of the inverse.
        for (int k = 0; k < s.d; k++) e ^= gf_mul(v[size_t(r * s.d + k)], inv[size_t(k * s.d + c)]);
        ASSERT_EQ(rs.MatrixRow(r)[size_t(c)], e) << "E[" << r << "][" << c << "]";
      }
    }
  }
}

TEST(IsalOracle, SameParityAndSameReconstruction) {
  std::mt19937 rng(31);
  for (Shape s : kShapes) {
    SCOPED_TRACE(::testing::Message() << s.d << "+" << s.p);
    const ReedSolomon rs(s.d, s.p);
    const int total = s.d + s.p;
    std::vector<uint8_t> parity_rows;
    // ISA-L is given only the parity rows, indices d to d+p-1, and its tables take 32 bytes per
    // coefficient, hence 32*d*p.
    for (int r = s.d; r < total; r++) {
      auto row = rs.MatrixRow(r);
      parity_rows.insert(parity_rows.end(), row.begin(), row.end());
    }
    std::vector<uint8_t> tables(size_t(32 * s.d * s.p));
    ec_init_tables(s.d, s.p, parity_rows.data(), tables.data());

    for (int round = 0; round < 30; round++) {
      const size_t len =
          round < 4 ? size_t(1382) : std::uniform_int_distribution<size_t>(1, 1500)(rng);
      SCOPED_TRACE(::testing::Message() << "len " << len);
      std::vector<std::vector<uint8_t>> data(size_t(s.d));
      for (auto& d : data) d = RandomBytes(rng, len);
      std::vector<std::vector<uint8_t>> ours(size_t(s.p), std::vector<uint8_t>(len));
      std::vector<std::vector<uint8_t>> theirs(size_t(s.p), std::vector<uint8_t>(len));
      std::vector<const uint8_t*> in(size_t(s.d));
      std::vector<uint8_t*> in_mut(size_t(s.d)), out_ours(size_t(s.p)), out_theirs(size_t(s.p));
      // Both pointer arrays alias the same data; ec_encode_data takes non-const source pointers.
      for (int i = 0; i < s.d; i++) in[size_t(i)] = in_mut[size_t(i)] = data[size_t(i)].data();
      for (int i = 0; i < s.p; i++) {
        out_ours[size_t(i)] = ours[size_t(i)].data();
        out_theirs[size_t(i)] = theirs[size_t(i)].data();
      }
      rs.Encode(in.data(), out_ours.data(), len);
      ec_encode_data(int(len), s.d, s.p, tables.data(), in_mut.data(), out_theirs.data());
      ASSERT_EQ(ours, theirs) << "parity";

      // Lose up to `parity` shards, at least one of them data.
      std::vector<std::vector<uint8_t>> shards = data;
      shards.insert(shards.end(), ours.begin(), ours.end());
      std::vector<int> idx(static_cast<size_t>(total));
      for (int i = 0; i < total; i++) idx[size_t(i)] = i;
      std::shuffle(idx.begin(), idx.end(), rng);
      const int nlost = std::uniform_int_distribution<int>(1, s.p)(rng);
      std::vector<bool> present(size_t(total), true);
      // One random data shard is always lost, so every round has something to rebuild.
      present[size_t(rng() % unsigned(s.d))] = false;
      // Further shards come from the shuffled order, skipping ones already lost, until nlost are
      // gone; for 10+3 with nlost 3 that is the forced data shard plus two more, which leaves at
      // least d present.
      for (int i = 0, lost = 1; lost < nlost && i < total; i++) {
        if (present[size_t(idx[size_t(i)])]) {
          present[size_t(idx[size_t(i)])] = false;
          lost++;
        }
      }

      // ISA-L's decode: invert the rows of the first d present shards and apply the rows
      // of the missing data shards to those shards.
      std::vector<uint8_t> sub, inv(size_t(s.d * s.d));
      std::vector<uint8_t*> sources;
      // The first d present shards in index order, and their matrix rows, make the square that is
      // inverted.
      for (int i = 0; i < total && int(sources.size()) < s.d; i++) {
        if (!present[size_t(i)]) continue;
        auto row = rs.MatrixRow(i);
        sub.insert(sub.end(), row.begin(), row.end());
        sources.push_back(shards[size_t(i)].data());
      }
      ASSERT_EQ(gf_invert_matrix(sub.data(), inv.data(), s.d), 0);
      std::vector<uint8_t> decode_rows;
      std::vector<std::vector<uint8_t>> isal_out;
      std::vector<int> missing;
      for (int m = 0; m < s.d; m++) {
        if (present[size_t(m)]) continue;
        missing.push_back(m);
        // Row m of the inverse expresses data shard m in terms of the chosen sources, so applying
        // it rebuilds that shard.
        decode_rows.insert(decode_rows.end(), inv.begin() + m * s.d, inv.begin() + (m + 1) * s.d);
        isal_out.emplace_back(len);
      }
      std::vector<uint8_t> dtables(size_t(32 * s.d) * missing.size());
      ec_init_tables(s.d, int(missing.size()), decode_rows.data(), dtables.data());
      std::vector<uint8_t*> isal_ptrs;
      for (auto& o : isal_out) isal_ptrs.push_back(o.data());
      ec_encode_data(int(len), s.d, int(missing.size()), dtables.data(), sources.data(),
                     isal_ptrs.data());

      std::vector<uint8_t*> all(static_cast<size_t>(total));
      bool flags[256];
      for (int i = 0; i < total; i++) {
        // Lost shards are zeroed before our reconstruction, so a match must come from the rebuilt
        // bytes.
        if (!present[size_t(i)]) std::fill(shards[size_t(i)].begin(), shards[size_t(i)].end(), 0);
        all[size_t(i)] = shards[size_t(i)].data();
        flags[i] = present[size_t(i)];
      }
      ASSERT_TRUE(rs.ReconstructData(all.data(), flags, len));
      // The rebuilt shards from ISA-L and from ReconstructData must each equal the original data.
      for (size_t k = 0; k < missing.size(); k++) {
        ASSERT_EQ(isal_out[k], data[size_t(missing[k])]) << "ISA-L rebuilt data " << missing[k];
        ASSERT_EQ(shards[size_t(missing[k])], data[size_t(missing[k])])
            << "we rebuilt " << missing[k];
      }
    }
  }
}

}  // namespace
}  // namespace veyra::fec
