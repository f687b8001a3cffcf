// The address block that the Accept message carries:
//
//   offset 0      1 byte   L: address length, 4 (IPv4) or 16 (IPv6)
//          1      L bytes  the client's address, network byte order
//          1 + L  1 byte   prefix length P (leading one bits of the mask)
//          2 + L  1 byte   mask width W in bits (32 or 128)
//
// Bytes after offset 2 + L are ignored. 10.8.0.2/24 is 04 0A 08 00 02 18 20.
//
// Pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "shared/base/error.h"
#include "shared/pool/pool.h"

namespace veyra::protocol {

struct UnpackedAddr {
  // A view into the payload that was parsed: copy it before the payload is released.
  std::span<const uint8_t> addr;
  // W/8 bytes with the first P bits set; empty when W is neither 32 nor 128.
  std::vector<uint8_t> mask;
};

// Parses an Accept payload. Errors, checked in this order: "data too short for IP
// length", "data too short for IPv4 address + mask", "data too short for IPv6 address
// + mask", "unsupported IP length", "invalid subnet mask" (P > W).
Result<UnpackedAddr> UnpackAddr(std::span<const uint8_t> data);

// The Accept payload for the IPv4 address addr (host byte order) with prefix length
// prefix (0-32): 7 bytes from the pool, which the caller releases.
pool::Bytes PackAddr(uint32_t addr, uint8_t prefix);

}  // namespace veyra::protocol
