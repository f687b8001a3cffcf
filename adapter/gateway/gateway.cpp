#include "adapter/gateway/gateway.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace veyra::adapter {

namespace {

// Route flags of /proc/net/route (the kernel's RTF_ values).
constexpr unsigned kRouteUp = 0x1;
constexpr unsigned kRouteGateway = 0x2;

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename T>
std::optional<T> parseNumber(std::string_view s, int base) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The kernel prints each address as the 32-bit value it holds in memory (network order),
// read as a host-order number: the bytes come back by storing the number again.
IP addressFromHex(uint32_t value) {
  uint8_t b[4];
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  b[0] = static_cast<uint8_t>(value);
  b[1] = static_cast<uint8_t>(value >> 8);
  b[2] = static_cast<uint8_t>(value >> 16);
  b[3] = static_cast<uint8_t>(value >> 24);
  return IP::FromBytes(b);
}

}  // namespace

const Error& ErrNoGateway() { return Sentinel<"no gateway found">(); }

Result<IP> GatewayFromProcNetRoute(std::string_view table) {
  std::optional<IP> best;
  uint32_t best_metric = std::numeric_limits<uint32_t>::max();
  bool header = true;
  size_t pos = 0;
  while (pos < table.size()) {
    size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(pos, end - pos);
    pos = end + 1;
    if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
      header = false;
      continue;
    }
    const auto f = fields(line);
    if (f.size() < 8) continue;
    const auto dest = parseNumber<uint32_t>(f[1], 16);
    const auto gw = parseNumber<uint32_t>(f[2], 16);
    const auto flags = parseNumber<unsigned>(f[3], 16);
    const auto metric = parseNumber<uint32_t>(f[6], 10);
    const auto mask = parseNumber<uint32_t>(f[7], 16);
    if (!dest || !gw || !flags || !metric || !mask) continue;
    if (*dest != 0 || *mask != 0) continue;  // not a default route
    if ((*flags & kRouteUp) == 0 || (*flags & kRouteGateway) == 0 || *gw == 0) continue;
    if (!best || *metric < best_metric) {
      best = addressFromHex(*gw);
      best_metric = *metric;
    }
  }
  if (!best) return Fail(ErrNoGateway());
  return *best;
}

}  // namespace veyra::adapter
