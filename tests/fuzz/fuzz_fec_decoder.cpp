// Feeds a run of datagrams to an error-correction decoder, as a hostile or broken peer
// could send them, and checks that whatever comes back lies within a datagram.
//
// Input: one byte choosing the decoder's starting shape, then datagrams, each as a
// 2-byte little-endian length followed by that many bytes (the last one takes what is
// left). Lengths above kMaxDatagram are allowed on purpose.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "shared/kcp/fec/fec.h"

namespace {

// Keeps the reads of the rebuilt bytes from being optimised away.
volatile unsigned g_sink;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_fec_decoder: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veyra::fec;
  if (size == 0) return 0;
  static constexpr int kShapes[][2] = {{10, 3}, {5, 2}, {1, 1}, {3, 9}};
  const auto& shape = kShapes[data[0] % 4];
  Decoder dec(shape[0], shape[1]);
  size_t pos = 1;
  uint64_t fed = 0;
  unsigned sum = 0;
  while (pos + 2 <= size) {
    size_t len = static_cast<size_t>(data[pos] | (data[pos + 1] << 8));
    pos += 2;
    if (len > size - pos) len = size - pos;
    const auto out = dec.Decode(std::span<const uint8_t>(data + pos, len));
    pos += len;
    fed++;
    Check(ValidShape(dec.DataShards(), dec.ParityShards()), "invalid shape");
    Check(out.size() <= static_cast<size_t>(dec.DataShards()), "more shards than data shards");
    for (auto s : out) {
      Check(s.size() <= kMaxDatagram - kHeaderSize, "rebuilt shard longer than a datagram");
      Check(s.empty() || s.data() != nullptr, "rebuilt shard without storage");
      for (uint8_t b : s) sum += b;  // every byte must be readable
    }
  }
  Check(dec.Stats().shards_in == fed, "shards_in miscounted");
  g_sink = sum;
  return 0;
}
