/*
 * Builds a systematic Reed-Solomon erasure code over GF(256). The encoding matrix E is V times the
 * inverse of V's top square, so E's top rows are the identity: data shards pass through unchanged,
 * and each parity shard is the kernel dot product of one lower row of E with the data. The
 * constructor precomputes E, the parity product tables and scratch space for at most min(data,
 * parity) missing data shards. ReconstructData writes into that shared scratch, so calls on one
 * object must not overlap.
 */
#include <algorithm>
#include <cstring>

#include "shared/kcp/fec/fec.h"
#include "shared/kcp/fec/gf.h"
#include "shared/kcp/fec/kernel.h"

namespace veyra::fec {

bool ValidShape(int data_shards, int parity_shards) {
  // Row r of V is built from the field element r, so all data + parity rows need distinct byte
  // values.
  return data_shards >= 1 && parity_shards >= 1 && data_shards + parity_shards < 256;
}

uint32_t SequenceModulus(int group_size) {
  const uint32_t n = static_cast<uint32_t>(std::max(group_size, 1));
  // Gives the largest multiple of n that is at most 0xFFFFFFFF; for example, n = 10 gives
  // 4294967290. A group_size below 1 counts as 1.
  return 0xFFFFFFFFu / n * n;
}

namespace {

int ClampData(int d) { return std::clamp(d, 1, 254); }
// Keeps data + parity at most 255, as ValidShape requires; a data count of 300 becomes 254,
// leaving parity exactly 1.
int ClampParity(int d, int p) { return std::clamp(p, 1, 255 - ClampData(d)); }

}  // namespace

ReedSolomon::ReedSolomon(int data_shards, int parity_shards)
    : data_(ClampData(data_shards)), parity_(ClampParity(data_shards, parity_shards)) {
  const int total = data_ + parity_;
  const size_t d = static_cast<size_t>(data_);
  // V[r][c] = r^c; E = V * T^-1 where T is V's top square. T is a Vandermonde matrix of
  // distinct elements, hence invertible.
  std::vector<uint8_t> v(static_cast<size_t>(total) * d);
  for (int r = 0; r < total; r++) {
    for (int c = 0; c < data_; c++) v[r * d + c] = gf::Pow(static_cast<uint8_t>(r), c);
  }
  std::vector<uint8_t> top(v.begin(), v.begin() + static_cast<ptrdiff_t>(d * d));
  std::vector<uint8_t> top_inv(d * d);
  gf::Invert(top.data(), top_inv.data(), data_);
  matrix_.resize(static_cast<size_t>(total) * d);
  gf::MatMul(v.data(), top_inv.data(), matrix_.data(), total, data_, data_);

  parity_tables_.resize(static_cast<size_t>(parity_) * d * kernel::kTableSize);
  kernel::MakeTables(matrix_.data() + d * d, parity_, data_, parity_tables_.data());

  // At least data_ shards must be present, so at most parity_ are missing, and never more than
  // data_.
  const size_t most_missing = static_cast<size_t>(std::min(data_, parity_));
  sub_.resize(d * d);
  inverse_.resize(d * d);
  decode_tables_.resize(most_missing * d * kernel::kTableSize);
  inputs_.resize(d);
  outputs_.resize(most_missing);
}

std::span<const uint8_t> ReedSolomon::MatrixRow(int r) const {
  const size_t d = static_cast<size_t>(data_);
  return {matrix_.data() + static_cast<size_t>(r) * d, d};
}

void ReedSolomon::Encode(const uint8_t* const* data, uint8_t* const* parity, size_t len) const {
  kernel::DotProduct(parity_tables_.data(), data_, data, parity_, parity, len);
}

Status ReedSolomon::ReconstructData(uint8_t* const* shards, const bool* present, size_t len) const {
  const int total = data_ + parity_;
  const size_t d = static_cast<size_t>(data_);
  int have = 0;
  // present must hold data_ + parity_ entries, one for each shard.
  for (int i = 0; i < total; i++) have += present[i] ? 1 : 0;
  if (have < data_) return Fail(NewError("too few shards: {} of {} needed", have, data_));

  int missing = 0;
  for (int i = 0; i < data_; i++) missing += present[i] ? 0 : 1;
  // Only data shards are rebuilt; a missing parity shard alone needs nothing.
  if (missing == 0) return Ok();

  // Any data_ present shards determine the data: their rows of E form an invertible
  // matrix S with S * data = those shards, so data row m = (S^-1 row m) * those shards.
  int rows = 0;
  // Takes the first data_ present shards; the present data shards among them contribute identity
  // rows of E.
  for (int i = 0; i < total && rows < data_; i++) {
    if (!present[i]) continue;
    std::memcpy(sub_.data() + static_cast<size_t>(rows) * d, matrix_.data() + i * d, d);
    inputs_[rows] = shards[i];
    rows++;
  }
  if (!gf::Invert(sub_.data(), inverse_.data(), data_)) {
    return Fail(Error("reconstruction matrix is singular"));
  }
  int out = 0;
  for (int m = 0; m < data_; m++) {
    if (present[m]) continue;
    // Each missing data row m gets a 1 x data_ table set, packed in order at index out.
    kernel::MakeTables(inverse_.data() + static_cast<size_t>(m) * d, 1, data_,
                       decode_tables_.data() + static_cast<size_t>(out) * d * kernel::kTableSize);
    outputs_[out++] = shards[m];
  }
  // A single pass writes every missing data shard; the input shards are only read.
  kernel::DotProduct(decode_tables_.data(), data_, inputs_.data(), out, outputs_.data(), len);
  return Ok();
}

}  // namespace veyra::fec
