// The Ping time stamp: nanoseconds since 1970-01-01 00:00:00 UTC as a signed 64-bit
// number, most significant byte first (unlike the little-endian frame length). A Pong
// carries the Ping's stamp in its first 8 bytes.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "shared/pool/pool.h"

namespace veyra::protocol {

// Bytes of a time stamp on the wire.
inline constexpr size_t kTimestampSize = 8;

// The current time as nanoseconds since the Unix epoch.
int64_t NowUnixNanos();

// Writes nanos big-endian into out.
void PutTimestamp(std::span<uint8_t, kTimestampSize> out, int64_t unix_nanos);
// A pooled 8-byte Ping payload holding nanos.
pool::Bytes NewTimestamp(int64_t unix_nanos);
// The time stamp in the first 8 bytes of payload; nullopt when it is shorter.
std::optional<int64_t> ReadTimestamp(std::span<const uint8_t> payload);

}  // namespace veyra::protocol
