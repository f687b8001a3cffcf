#include <cstring>

#include "shared/base/endian.h"
#include "shared/kcp/fec/fec.h"

namespace veyra::fec {

Encoder::Encoder(int data_shards, int parity_shards)
    : rs_(data_shards, parity_shards),
      modulus_(SequenceModulus(rs_.DataShards() + rs_.ParityShards())),
      storage_(static_cast<size_t>(rs_.DataShards() + rs_.ParityShards()) * kMaxDatagram),
      out_(static_cast<size_t>(rs_.ParityShards())),
      data_ptrs_(static_cast<size_t>(rs_.DataShards())),
      parity_ptrs_(static_cast<size_t>(rs_.ParityShards())) {
  for (int i = 0; i < rs_.DataShards(); i++) data_ptrs_[i] = Shard(i) + kHeaderSize;
  for (int p = 0; p < rs_.ParityShards(); p++) {
    parity_ptrs_[p] = Shard(rs_.DataShards() + p) + kHeaderSize;
  }
}

void Encoder::Advance(uint32_t n) {
  // next_ < modulus_ <= 2^32 - 1 and n is at most a group: no overflow in 64 bits.
  next_ = static_cast<uint32_t>((uint64_t{next_} + n) % modulus_);
}

void Encoder::SetNextSequenceForTest(uint32_t seq) {
  next_ = seq % modulus_;
  count_ = 0;
  longest_ = 0;
}

std::span<const std::span<const uint8_t>> Encoder::Encode(std::span<uint8_t> dgram,
                                                          int64_t now_ms) {
  if (dgram.size() < kDataHeaderSize || dgram.size() > kMaxDatagram) return {};
  const int data = rs_.DataShards();
  const int parity = rs_.ParityShards();

  StoreLE32(dgram.data(), next_);
  StoreLE16(dgram.data() + 4, kTypeData);
  StoreLE16(dgram.data() + kHeaderSize, static_cast<uint16_t>(dgram.size() - kHeaderSize));
  Advance(1);

  std::memcpy(Shard(count_), dgram.data(), dgram.size());
  lengths_[count_] = dgram.size();
  if (dgram.size() > longest_) longest_ = dgram.size();
  count_++;

  std::span<const std::span<const uint8_t>> result;
  if (count_ == data) {
    // A group spread over a pause gets no parity: by the time it could be rebuilt, KCP
    // has long retransmitted what was lost.
    const bool continuous = have_last_ && now_ms - last_ms_ < kMaxGroupGapMs;
    if (continuous) {
      const size_t len = longest_;
      for (int i = 0; i < data; i++) {
        std::memset(Shard(i) + lengths_[i], 0, len - lengths_[i]);
      }
      rs_.Encode(data_ptrs_.data(), parity_ptrs_.data(), len - kHeaderSize);
      for (int p = 0; p < parity; p++) {
        uint8_t* shard = Shard(data + p);
        StoreLE32(shard, next_);
        StoreLE16(shard + 4, kTypeParity);
        Advance(1);
        out_[p] = std::span<const uint8_t>(shard, len);
      }
      result = std::span<const std::span<const uint8_t>>(out_);
    } else {
      // Skipping the parity numbers keeps the next group at a multiple of the group size.
      Advance(static_cast<uint32_t>(parity));
    }
    count_ = 0;
    longest_ = 0;
  }
  have_last_ = true;
  last_ms_ = now_ms;
  return result;
}

}  // namespace veyra::fec
