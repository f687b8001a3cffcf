/*
 * Encodes Ping time stamps. NowUnixNanos reads the system clock, PutTimestamp writes a value most
 * significant byte first into a fixed 8-byte span, NewTimestamp does that into a pooled buffer,
 * and ReadTimestamp reverses it.
 */
#include "shared/protocol/timestamp.h"

#include <chrono>

namespace veyra::protocol {

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void PutTimestamp(std::span<uint8_t, kTimestampSize> out, int64_t unix_nanos) {
  const auto v = static_cast<uint64_t>(unix_nanos);
  for (size_t i = 0; i < kTimestampSize; ++i) {
    // Byte i takes bits 56-8i, so for 0x0102 the last two bytes are 01 02.
    out[i] = static_cast<uint8_t>(v >> (8 * (kTimestampSize - 1 - i)));
  }
}

pool::Bytes NewTimestamp(int64_t unix_nanos) {
  pool::Bytes b = pool::GetBytes(kTimestampSize);
  PutTimestamp(std::span<uint8_t, kTimestampSize>(b.data(), kTimestampSize), unix_nanos);
  return b;
}

std::optional<int64_t> ReadTimestamp(std::span<const uint8_t> payload) {
  if (payload.size() < kTimestampSize) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < kTimestampSize; ++i) v = v << 8 | payload[i];
  return static_cast<int64_t>(v);
}

}  // namespace veyra::protocol
