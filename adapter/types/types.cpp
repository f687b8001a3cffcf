/*
 * Implements the GUID and LUID helpers: the fixed-width upper-case GUID text, a strict parser for
 * the same 36-character form, and conversions between a LUID's two halves and one 64-bit value.
 */
#include "adapter/types/types.h"

#include <algorithm>
#include <charconv>

namespace veyra::adapter {

bool GUID::IsZero() const { return *this == GUID{}; }

std::string GUID::String() const {
  // Data4's first two bytes form the fourth group and its last six the fifth, matching the
  // parser's byte offsets.
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     Data1, Data2, Data3, Data4[0], Data4[1], Data4[2], Data4[3], Data4[4],
                     Data4[5], Data4[6], Data4[7]);
}

namespace {

// Reads one group of hexadecimal digits (either case, nothing else: no sign, no prefix).
template <typename T>
Result<T> parseHexGroup(std::string_view group) {
  T value{};
  const bool digitsOnly = std::all_of(group.begin(), group.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  // An empty group fails too, since all_of is true for it.
  if (group.empty() || !digitsOnly) {
    return Fail(NewError("parsing GUID group \"{}\": invalid syntax", group));
  }
  // The group width never exceeds the type, so from_chars cannot overflow here.
  std::from_chars(group.data(), group.data() + group.size(), value, 16);
  return value;
}

}  // namespace

Result<GUID> ParseGUID(std::string_view text) {
  // Only the dash positions are checked here; a dash elsewhere is caught by the digit count,
  // because an extra one leaves 31 digits.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return Fail("invalid GUID format");
  }
  std::string digits;
  digits.reserve(32);
  for (char c : text) {
    if (c != '-') digits += c;
  }
  if (digits.size() != 32) return Fail("invalid GUID length");
  const std::string_view d = digits;

  GUID g;
  auto d1 = parseHexGroup<uint32_t>(d.substr(0, 8));
  if (!d1) return Fail(d1.error());
  auto d2 = parseHexGroup<uint16_t>(d.substr(8, 4));
  if (!d2) return Fail(d2.error());
  auto d3 = parseHexGroup<uint16_t>(d.substr(12, 4));
  if (!d3) return Fail(d3.error());
  g.Data1 = *d1;
  g.Data2 = *d2;
  g.Data3 = *d3;
  for (size_t i = 0; i < 8; ++i) {
    // Data4 takes the last 16 digits two at a time: for 8FC6674B-4060-4F19-9169-1B20F740DC2D,
    // Data4[0] is 0x91 and Data4[7] is 0x2D.
    auto b = parseHexGroup<uint8_t>(d.substr(16 + 2 * i, 2));
    if (!b) return Fail(b.error());
    g.Data4[i] = *b;
  }
  return g;
}

uint64_t LUID::ToUint64() const {
  // HighPart goes through uint32_t first so a negative value does not sign-extend: HighPart -1
  // with LowPart 0x1a gives 0xFFFFFFFF0000001A.
  return static_cast<uint64_t>(static_cast<uint32_t>(HighPart)) << 32 | LowPart;
}

std::string LUID::String() const {
  return fmt::format("LUID{{LowPart: 0x{:x}, HighPart: 0x{:x}}}", LowPart, HighPart);
}

LUID NewLUID(uint64_t value) {
  // The inverse of ToUint64: the low 32 bits become LowPart and the high 32 bits are reinterpreted
  // as a signed HighPart.
  return LUID{static_cast<uint32_t>(value & 0xffffffffu),
              static_cast<int32_t>(static_cast<uint32_t>(value >> 32))};
}

}  // namespace veyra::adapter
