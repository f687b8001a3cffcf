#include "shared/kcp/fec/kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "tests/unit/fec/fec_test_util.h"

namespace veyra::fec::kernel {
namespace {

class KernelPath : public ::testing::TestWithParam<Isa> {};

// Every vector path must give the scalar path's bytes for any row counts, any length
// (whole vectors, odd tails, nothing at all) and unaligned buffers.
TEST_P(KernelPath, MatchesScalar) {
  const Isa isa = GetParam();
  if (!Supported(isa)) GTEST_SKIP() << Name(isa) << " not offered by this processor";
  std::mt19937 rng(static_cast<unsigned>(isa) * 1000 + 3);
  std::vector<size_t> lengths = {0,  1,  7,  15, 16,  17,  31,  32,   33,   47,
                                 63, 64, 65, 95, 127, 128, 129, 1382, 1383, 1384};
  for (int i = 0; i < 40; i++)
    lengths.push_back(std::uniform_int_distribution<size_t>(0, 1500)(rng));

  for (size_t len : lengths) {
    const int n_in = std::uniform_int_distribution<int>(1, 12)(rng);
    const int n_out = std::uniform_int_distribution<int>(1, 9)(rng);
    const size_t skew = std::uniform_int_distribution<size_t>(0, 31)(rng);
    SCOPED_TRACE(::testing::Message()
                 << "len " << len << " in " << n_in << " out " << n_out << " skew " << skew);
    std::vector<uint8_t> matrix(static_cast<size_t>(n_in * n_out));
    for (auto& m : matrix) m = static_cast<uint8_t>(rng());
    matrix[0] = 0;  // a zero coefficient is legal
    if (matrix.size() > 1) matrix[1] = 1;
    std::vector<uint8_t> tables(matrix.size() * kTableSize);
    MakeTables(matrix.data(), n_out, n_in, tables.data());

    std::vector<std::vector<uint8_t>> in(n_in, std::vector<uint8_t>(len + skew));
    for (auto& v : in) std::generate(v.begin(), v.end(), [&] { return uint8_t(rng()); });
    std::vector<const uint8_t*> in_ptrs(n_in);
    for (int i = 0; i < n_in; i++) in_ptrs[i] = in[i].data() + skew;

    // A guard byte after each output catches a write past the end.
    auto run = [&](Isa which) {
      std::vector<std::vector<uint8_t>> out(n_out, std::vector<uint8_t>(len + skew + 1, 0xEE));
      std::vector<uint8_t*> ptrs(n_out);
      for (int r = 0; r < n_out; r++) ptrs[r] = out[r].data() + skew;
      DotProduct(which, tables.data(), n_in, in_ptrs.data(), n_out, ptrs.data(), len);
      return out;
    };
    const auto want = run(Isa::kScalar);
    const auto got = run(isa);
    ASSERT_EQ(got, want);
    for (int r = 0; r < n_out; r++) {
      ASSERT_EQ(want[r][len + skew], 0xEE) << "wrote past the end";
      for (size_t j = 0; j < len; j++) {
        uint8_t acc = 0;
        for (int i = 0; i < n_in; i++) {
          acc ^= testing::SlowMul(matrix[static_cast<size_t>(r * n_in + i)], in_ptrs[i][j]);
        }
        ASSERT_EQ(want[r][skew + j], acc) << "scalar path, row " << r << " byte " << j;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, KernelPath, ::testing::Values(Isa::kSsse3, Isa::kAvx2),
                         [](const ::testing::TestParamInfo<Isa>& p) {
                           return std::string(Name(p.param));
                         });

// The processor's own answer, asked here without the kernel's code: the dispatch must pick
// the fastest path it offers, and offer exactly the paths it has.
TEST(Kernel, BestIsTheFastestPathTheProcessorOffers) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2");
  const bool ssse3 = __builtin_cpu_supports("ssse3");
  EXPECT_EQ(Supported(Isa::kAvx2), avx2);
  EXPECT_EQ(Supported(Isa::kSsse3), ssse3);
  const Isa want = avx2 ? Isa::kAvx2 : ssse3 ? Isa::kSsse3 : Isa::kScalar;
  EXPECT_EQ(Best(), want) << "picked " << Name(Best()) << ", want " << Name(want);
#else
  GTEST_SKIP() << "no x86 processor query here";
#endif
  EXPECT_TRUE(Supported(Isa::kScalar));
  std::printf("fastest path here: %s\n", Name(Best()));
}

}  // namespace
}  // namespace veyra::fec::kernel
