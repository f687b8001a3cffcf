/*
 * Reads and writes the Accept address block: UnpackAddr checks the lengths before it indexes, then
 * builds a byte mask from the prefix, and PackAddr writes the IPv4 form.
 */
#include "shared/protocol/addr.h"
#include "shared/base/endian.h"

namespace veyra::protocol {

Result<UnpackedAddr> UnpackAddr(std::span<const uint8_t> data) {
  if (data.empty()) return Fail("data too short for IP length");
  const size_t len = data[0];
  if (len == 4 && data.size() < 7) return Fail("data too short for IPv4 address + mask");
  if (len == 16 && data.size() < 19) return Fail("data too short for IPv6 address + mask");
  if (len != 4 && len != 16) return Fail("unsupported IP length");

  const unsigned prefix = data[1 + len];
  const unsigned width = data[2 + len];
  if (prefix > width) return Fail("invalid subnet mask");

  UnpackedAddr out{data.subspan(1, len), {}};
  if (width == 32 || width == 128) {
    out.mask.assign(width / 8, 0x00);
    unsigned ones = prefix;
    for (uint8_t& b : out.mask) {
      if (ones >= 8) {
        b = 0xFF;
        ones -= 8;
      } else {
        // The partial byte keeps the top ones bits: with P 20 and W 32 the mask is FF FF F0 00,
        // and with P 24 ones is 0 here, giving 00.
        b = static_cast<uint8_t>(~(0xFFu >> ones));
        break;
      }
    }
  }
  return out;
}

pool::Bytes PackAddr(uint32_t addr, uint8_t prefix) {
  pool::Bytes b = pool::GetBytes(7);
  b[0] = 4;
  StoreBE32(b.data() + 1, addr);
  b[5] = prefix;
  b[6] = 32;
  return b;
}

}  // namespace veyra::protocol
