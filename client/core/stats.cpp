/*
 * Formats the statistics card's texts: byte counts scaled in powers of 1024, and the round trip
 * cut down to whole milliseconds; ZeroStats hands out one shared record that is never written.
 */
#include "client/core/stats.h"

#include <fmt/format.h>

namespace veyra::core {

std::string humanReadableBytes(uint64_t b) {
  constexpr uint64_t kKB = uint64_t{1} << 10;
  constexpr uint64_t kMB = uint64_t{1} << 20;
  constexpr uint64_t kGB = uint64_t{1} << 30;
  constexpr uint64_t kTB = uint64_t{1} << 40;
  const double d = static_cast<double>(b);
  if (b >= kTB) return fmt::format("{:.2f} TB", d / static_cast<double>(kTB));
  if (b >= kGB) return fmt::format("{:.2f} GB", d / static_cast<double>(kGB));
  if (b >= kMB) return fmt::format("{:.2f} MB", d / static_cast<double>(kMB));
  // Checked only after the larger units, so 1023 stays "1023 B" while 1536 becomes 1536 / 1024 =
  // "1.50 KB".
  if (b < kKB) return fmt::format("{} B", b);
  return fmt::format("{:.2f} KB", d / static_cast<double>(kKB));
}

void Stats::Update() const {
  if (updateCallback_) updateCallback_();
}

std::string Stats::GetPing() const {
  const int64_t v = PingNanos();
  if (v <= 0) return "--";
  if (v < 1'000'000) return "<1ms";
  // Integer division drops the remainder: 12,900,000 ns shows as "12ms".
  return fmt::format("{}ms", v / 1'000'000);
}

const Stats& ZeroStats() {
  static const Stats zero;
  return zero;
}

}  // namespace veyra::core
