// Error-correction micro-benchmarks: coding one 10+3 group of 1382-byte shards with each
// of our kernels and with ISA-L, the whole encoder and decoder paths, and at the end the
// ratio the transport bench reports (fec_vs_isal = ours / ISA-L, goal >= 0.3).
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdio>
#include <random>
#include <vector>

#include "bench/bench_fec/fec_speed.h"
#include "bench/run_benchmarks.h"
#include "shared/kcp/fec/fec.h"
#include "shared/kcp/fec/kernel.h"

namespace {

using veyra::fec::Decoder;
using veyra::fec::Encoder;
using veyra::fec::ReedSolomon;
namespace kernel = veyra::fec::kernel;

// A 10+3 group: ten data shards and three parity shards of 1382 bytes each. The encoder benches
// feed datagrams of kShard + 8 bytes.
constexpr int kData = 10, kParity = 3;
constexpr size_t kShard = 1382;

// Random data shards from a fixed seed, so every run codes the same bytes. It also holds the raw
// pointer arrays that both ISA-L and our kernels take; each encode overwrites the parity shards.
struct Block {
  std::vector<std::vector<uint8_t>> data, parity;
  uint8_t* in[kData];
  uint8_t* out[kParity];
  Block()
      : data(kData, std::vector<uint8_t>(kShard)), parity(kParity, std::vector<uint8_t>(kShard)) {
    std::mt19937 rng(5);
    for (auto& d : data) {
      for (auto& b : d) b = static_cast<uint8_t>(rng());
    }
    for (int i = 0; i < kData; i++) in[i] = data[i].data();
    for (int i = 0; i < kParity; i++) out[i] = parity[i].data();
  }
};

// Rows kData to kData + kParity - 1 (10, 11, 12) of the code matrix, the parity rows, placed one
// after another.
std::vector<uint8_t> ParityRows(const ReedSolomon& rs) {
  std::vector<uint8_t> rows;
  for (int r = kData; r < kData + kParity; r++) {
    auto row = rs.MatrixRow(r);
    rows.insert(rows.end(), row.begin(), row.end());
  }
  return rows;
}

// ISA-L's expanded tables for the parity rows of our code.
std::vector<uint8_t> IsalTables() {
  const ReedSolomon rs(kData, kParity);
  auto rows = ParityRows(rs);
  // ec_init_tables expands each coefficient into 32 bytes of tables, hence rows.size() * 32.
  std::vector<uint8_t> tables(rows.size() * 32);
  ec_init_tables(kData, kParity, rows.data(), tables.data());
  return tables;
}

void BM_KernelEncode(benchmark::State& state) {
  // The argument is an Isa enumerator; one the processor lacks is marked skipped instead of being
  // run.
  const auto isa = static_cast<kernel::Isa>(state.range(0));
  if (!kernel::Supported(isa)) {
    state.SkipWithError("not offered by this processor");
    return;
  }
  state.SetLabel(kernel::Name(isa));
  Block b;
  const ReedSolomon rs(kData, kParity);
  const auto rows = ParityRows(rs);
  std::vector<uint8_t> tables(rows.size() * kernel::kTableSize);
  kernel::MakeTables(rows.data(), kParity, kData, tables.data());
  for (auto _ : state) {
    kernel::DotProduct(isa, tables.data(), kData, b.in, kParity, b.out, kShard);
    // Keeps the parity writes from being optimized away.
    benchmark::DoNotOptimize(b.parity[0].data());
  }
  // Counts input data only, 10 x 1382 = 13820 bytes per iteration, the same measure in every
  // encode bench so their rates compare.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData * kShard);
}
BENCHMARK(BM_KernelEncode)
    ->Arg(static_cast<int>(kernel::Isa::kScalar))
    ->Arg(static_cast<int>(kernel::Isa::kSsse3))
    ->Arg(static_cast<int>(kernel::Isa::kAvx2));

void BM_IsalEncode(benchmark::State& state) {
  Block b;
  std::vector<uint8_t> tables = IsalTables();
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(kShard), kData, kParity, tables.data(), b.in, b.out);
    benchmark::DoNotOptimize(b.parity[0].data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData * kShard);
}
BENCHMARK(BM_IsalEncode);

// ISA-L held to AVX2 as well (ec_encode_data takes AVX-512 where the processor has it).
void BM_IsalEncodeAvx2(benchmark::State& state) {
  if (!kernel::Supported(kernel::Isa::kAvx2)) {
    state.SkipWithError("not offered by this processor");
    return;
  }
  Block b;
  std::vector<uint8_t> tables = IsalTables();
  for (auto _ : state) {
    // The three-output dot product called directly, fixing ISA-L to its AVX2 code.
    gf_3vect_dot_prod_avx2(static_cast<int>(kShard), kData, tables.data(), b.in, b.out);
    benchmark::DoNotOptimize(b.parity[0].data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData * kShard);
}
BENCHMARK(BM_IsalEncodeAvx2);

// The send path: ten full datagrams through the encoder (header, copy, padding, parity).
void BM_EncoderGroup(benchmark::State& state) {
  Encoder enc(kData, kParity);
  std::vector<std::vector<uint8_t>> dgrams(kData, std::vector<uint8_t>(kShard + 8, 0x5A));
  int64_t now = 0;
  for (auto _ : state) {
    // now++ gives each datagram its own time value; DoNotOptimize on the size keeps each Encode
    // call.
    for (auto& d : dgrams) benchmark::DoNotOptimize(enc.Encode(d, now++).size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData * kShard);
}
BENCHMARK(BM_EncoderGroup);

// The receive path: a group that lost `range(0)` data datagrams, rebuilt by the decoder.
void BM_DecoderGroup(benchmark::State& state) {
  const int lost = static_cast<int>(state.range(0));
  Encoder enc(kData, kParity);
  Decoder dec(kData, kParity);
  std::mt19937 rng(9);
  std::vector<std::vector<uint8_t>> shards;
  int64_t now = 0;
  size_t rebuilt = 0;
  for (auto _ : state) {
    // Building the group is excluded from the timing; only decoding is measured.
    state.PauseTiming();
    shards.clear();
    for (int i = 0; i < kData; i++) {
      std::vector<uint8_t> d(kShard + 8);
      // Sparse random bytes, one every 64 starting at offset 8, make each group differ.
      for (size_t j = 8; j < d.size(); j += 64) d[j] = static_cast<uint8_t>(rng());
      auto parity = enc.Encode(d, now++);
      shards.push_back(std::move(d));
      // Each data datagram is followed by whatever parity Encode returned for it, so shards holds
      // the group in send order.
      for (auto p : parity) shards.emplace_back(p.begin(), p.end());
    }
    state.ResumeTiming();
    // Starting at index lost drops that many leading data datagrams; the decoder gets the rest
    // plus the parity, and the sizes of its results are summed.
    for (int i = lost; i < kData + kParity; i++) rebuilt += dec.Decode(shards[i]).size();
  }
  // The sum must equal lost per iteration; for example Arg(3) over 1000 iterations must give 3000,
  // otherwise the run is marked.
  if (rebuilt != static_cast<size_t>(lost) * state.iterations()) state.SkipWithError("not rebuilt");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData * kShard);
}
// Three parity shards can make up for at most three lost ones, so 3 is the largest case.
BENCHMARK(BM_DecoderGroup)->Arg(0)->Arg(1)->Arg(3);

}  // namespace

int main(int argc, char** argv) {
  // A failed benchmark run exits with 1 before the comparison.
  if (!veyra::bench::RunRegisteredBenchmarks(argc, argv)) return 1;

  // Alternate the two so that a burst of load elsewhere hits both alike.
  double ours = 0, isal = 0;
  for (int round = 0; round < 3; round++) {
    // false measures our encoder and true measures ISA-L, the two sums kept apart.
    ours += FecEncodeMBps(false, 0.5);
    isal += FecEncodeMBps(true, 0.5);
  }
  std::printf(
      "fec encode 10x%zu: ours %.0f MB/s (%s), ISA-L %.0f MB/s, fec_vs_isal %.2f (goal >= 0.3)\n",
      kShard, ours / 3, kernel::Name(kernel::Best()), isal / 3, ours / isal);
  return 0;
}
