// Adapter identifiers as Windows names network adapters: GUID and LUID, with their text
// forms and the GUID parser. Portable: on Linux the TUN binding answers with values of the
// same shape (see adapter/linux/tun_device.h).
//
// Value types; thread safety as for any value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace veyra::adapter {

// The platform's 16-byte GUID layout, numbers in the machine's (little-endian) order, so
// the record can be handed to platform functions that take a GUID. All zero means "no
// particular GUID requested".
struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};

  bool IsZero() const;
  // "8FC6674B-4060-4F19-9169-1B20F740DC2D": upper case, 36 characters, no braces.
  std::string String() const;

  friend bool operator==(const GUID&, const GUID&) = default;
};
static_assert(sizeof(GUID) == 16, "GUID must keep the platform layout");

// Parses the bare 36-character form, digits in either case. Errors: "invalid GUID format"
// (wrong length or dashes misplaced; braces included), "invalid GUID length" (further
// dashes), or a number-parse error naming the offending group.
Result<GUID> ParseGUID(std::string_view text);

// The platform's NET_LUID split in two halves.
struct LUID {
  uint32_t LowPart = 0;
  int32_t HighPart = 0;

  // HighPart in the upper 32 bits, LowPart in the lower.
  uint64_t ToUint64() const;
  // "LUID{LowPart: 0x1a, HighPart: 0x5}"; a negative HighPart prints as 0x-1.
  std::string String() const;

  friend bool operator==(const LUID&, const LUID&) = default;
};
static_assert(sizeof(LUID) == 8, "LUID must keep the platform layout");

LUID NewLUID(uint64_t value);

}  // namespace veyra::adapter
