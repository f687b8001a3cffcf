/*
 * Tests the eight-byte timestamp codec. NewTimestamp writes nanoseconds since the Unix epoch in
 * big-endian order. ReadTimestamp decodes the first eight bytes of a span, or returns nullopt when
 * fewer are given. NowUnixNanos reads the current clock.
 */
#include "shared/protocol/timestamp.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace veyra::protocol {
namespace {

using V = std::vector<uint8_t>;

TEST(Timestamp, BigEndianNanoseconds) {
  // 2021-01-01 00:00:00 UTC.
  const int64_t new_year_2021 = int64_t{1609459200} * 1'000'000'000;
  const pool::Bytes b = NewTimestamp(new_year_2021);
  EXPECT_EQ(V(b.begin(), b.end()), (V{0x16, 0x55, 0xF2, 0x9D, 0x78, 0x7C, 0x00, 0x00}));
  EXPECT_EQ(ReadTimestamp(b.Span()), new_year_2021);
}

TEST(Timestamp, ReadsTheFirstEightBytes) {
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    // The trailing 0xEE bytes show that ReadTimestamp ignores everything past the first
    // kTimestampSize bytes, and the -1, min and max values check that the sign bit survives the
    // round trip.
    V payload(12, 0xEE);  // a Pong may carry more behind the stamp
    PutTimestamp(std::span<uint8_t, kTimestampSize>(payload.data(), kTimestampSize), v);
    EXPECT_EQ(ReadTimestamp(payload), v);
  }
  EXPECT_EQ(ReadTimestamp(V{1, 2, 3, 4}), std::nullopt);
  EXPECT_EQ(ReadTimestamp(V{}), std::nullopt);
}

TEST(Timestamp, NowIsAfter2021) { EXPECT_GT(NowUnixNanos(), int64_t{1609459200} * 1'000'000'000); }

}  // namespace
}  // namespace veyra::protocol
