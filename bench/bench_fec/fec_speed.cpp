/*
 * Measures Reed-Solomon encode throughput for one fixed group of random data shards, using either
 * the project's coder or ISA-L. ISA-L's tables are built from the project's parity rows, so both
 * paths are given the same coefficients. The timed loop encodes in blocks of 256 groups until the
 * deadline passes, then reports data bytes coded per second.
 */
#include "bench/bench_fec/fec_speed.h"

#include <isa-l/erasure_code.h>

#include <chrono>
#include <random>
#include <vector>

#include "shared/kcp/fec/fec.h"

namespace {

constexpr int kData = veyra::fec::kDataShards;
constexpr int kParity = veyra::fec::kParityShards;
constexpr size_t kShard = 1382;

}  // namespace

double FecEncodeMBps(bool isal, double seconds) {
  // The fixed seed gives the same input bytes on every run and for both paths.
  std::mt19937 rng(1);
  std::vector<std::vector<uint8_t>> data(kData, std::vector<uint8_t>(kShard));
  std::vector<std::vector<uint8_t>> parity(kParity, std::vector<uint8_t>(kShard));
  for (auto& d : data) {
    for (auto& b : d) b = static_cast<uint8_t>(rng());
  }
  uint8_t* in[kData];
  uint8_t* out[kParity];
  for (int i = 0; i < kData; i++) in[i] = data[i].data();
  for (int i = 0; i < kParity; i++) out[i] = parity[i].data();

  const veyra::fec::ReedSolomon rs(kData, kParity);
  std::vector<uint8_t> rows;
  for (int r = kData; r < kData + kParity; r++) {
    auto row = rs.MatrixRow(r);
    rows.insert(rows.end(), row.begin(), row.end());
  }
  // ISA-L's expanded tables take 32 bytes per coefficient, so 32 × data × parity bytes.
  std::vector<uint8_t> tables(32 * kData * kParity);
  ec_init_tables(kData, kParity, rows.data(), tables.data());

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  uint64_t groups = 0;
  auto now = start;
  do {
    // The clock is read only once per 256 encodes, which keeps timer cost out of the measurement.
    // The do-while always runs at least one block, even if seconds is zero or less.
    for (int k = 0; k < 256; k++) {
      if (isal) {
        ec_encode_data(static_cast<int>(kShard), kData, kParity, tables.data(), in, out);
      } else {
        rs.Encode(in, out, kShard);
      }
    }
    groups += 256;
    now = Clock::now();
  } while (now < until);
  const double elapsed = std::chrono::duration<double>(now - start).count();
  // Only data bytes are counted, not parity. For example, 1000 groups of 10 data shards in 0.01 s
  // give 1000·10·1382/0.01/1e6 = 1382 MB/s.
  return static_cast<double>(groups) * kData * kShard / elapsed / 1e6;
}
