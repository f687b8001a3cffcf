// Address block parser fuzz target: the input is an Accept payload. A parsed block must
// point inside the input and carry a mask whose leading ones are the prefix length.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "shared/protocol/addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const auto r = veyra::protocol::UnpackAddr(in);
  if (!r) return 0;
  const size_t len = r->addr.size();
  if (len != 4 && len != 16) std::abort();
  if (r->addr.data() != data + 1 || size < len + 3) std::abort();
  const unsigned prefix = data[1 + len];
  const unsigned width = data[2 + len];
  if (prefix > width) std::abort();
  if (r->mask.empty()) {
    if (width == 32 || width == 128) std::abort();
    return 0;
  }
  if (r->mask.size() * 8 != width) std::abort();
  unsigned ones = 0;
  bool zero_seen = false;
  for (uint8_t b : r->mask) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool set = (b >> bit) & 1;
      if (set && zero_seen) std::abort();
      if (set) ++ones;
      if (!set) zero_seen = true;
    }
  }
  if (ones != prefix) std::abort();
  return 0;
}
