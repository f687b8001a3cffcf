// Helpers shared by the error-correction tests: an independent field multiply (bit by
// bit, no tables), datagram builders and a seeded random source.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "shared/kcp/fec/fec.h"

namespace veyra::fec::testing {

// Carry-less multiply reduced by x^8+x^4+x^3+x^2+1, the textbook way.
inline uint8_t SlowMul(uint8_t a, uint8_t b) {
  unsigned r = 0, x = a;
  for (int i = 0; i < 8; i++) {
    if (b & (1u << i)) r ^= x << i;
  }
  for (int bit = 15; bit >= 8; bit--) {
    if (r & (1u << bit)) r ^= 0x11Du << (bit - 8);
  }
  return static_cast<uint8_t>(r);
}

// The parity rows of the 10+3 code that the tunnel server and kcp-go use.
inline constexpr uint8_t kParityRows[3][10] = {
    {129, 150, 175, 184, 210, 196, 254, 232, 3, 2},
    {150, 129, 184, 175, 196, 210, 232, 254, 2, 3},
    {191, 214, 98, 10, 6, 111, 223, 183, 5, 4},
};

inline uint32_t Seq(std::span<const uint8_t> d) {
  return uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
}
inline uint16_t Kind(std::span<const uint8_t> d) { return static_cast<uint16_t>(d[4] | d[5] << 8); }
inline uint16_t SizeField(std::span<const uint8_t> d) {
  return static_cast<uint16_t>(d[6] | d[7] << 8);
}

// A data datagram of `len` bytes (>= 8) with random KCP bytes after the header.
inline std::vector<uint8_t> RandomDatagram(std::mt19937& rng, size_t len) {
  std::vector<uint8_t> d(len);
  for (size_t i = kDataHeaderSize; i < len; i++) d[i] = static_cast<uint8_t>(rng());
  return d;
}

// A bare header (plus `extra` zero bytes) as a decoder sees it.
inline std::vector<uint8_t> Header(uint32_t seq, uint16_t kind, size_t extra = 2) {
  std::vector<uint8_t> d(kHeaderSize + extra);
  for (int i = 0; i < 4; i++) d[i] = static_cast<uint8_t>(seq >> (8 * i));
  d[4] = static_cast<uint8_t>(kind);
  d[5] = static_cast<uint8_t>(kind >> 8);
  return d;
}

// One coded group as it leaves an encoder: data datagrams then parity datagrams, each
// an owned copy.
struct Group {
  std::vector<std::vector<uint8_t>> shards;  // data..., parity...
};

inline Group EncodeGroup(Encoder& enc, std::mt19937& rng, int64_t& now_ms, size_t min_len = 8,
                         size_t max_len = 1390) {
  Group g;
  std::uniform_int_distribution<size_t> len(min_len, max_len);
  for (int i = 0; i < enc.DataShards(); i++) {
    std::vector<uint8_t> d = RandomDatagram(rng, len(rng));
    auto parity = enc.Encode(d, now_ms++);
    g.shards.push_back(d);
    for (auto p : parity) g.shards.emplace_back(p.begin(), p.end());
  }
  return g;
}

}  // namespace veyra::fec::testing
