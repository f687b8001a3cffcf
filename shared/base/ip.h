// IP addresses as the protocol carries them: 4 bytes (IPv4) or 16 bytes (IPv6, which may
// be an IPv4-mapped address ::ffff:a.b.c.d). Printed forms follow the usual conventions:
// dotted decimal for IPv4 and IPv4-mapped, RFC 5952 compressed form for IPv6, "<nil>"
// for no address.
//
// Value types; thread safety as for any value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace veyra {

class IP {
 public:
  IP() = default;
  // 4 or 16 bytes; any other length gives an empty IP.
  static IP FromBytes(std::span<const uint8_t> b);
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Parses dotted IPv4 or textual IPv6; nullopt when it is neither.
  static std::optional<IP> Parse(std::string_view text);

  bool Empty() const { return len_ == 0; }
  size_t Size() const { return len_; }
  std::span<const uint8_t> Bytes() const { return {b_.data(), len_}; }
  // True for 4-byte addresses and 16-byte IPv4-mapped ones.
  bool IsV4() const;
  // The 4-byte form of an IPv4 (or IPv4-mapped) address; empty otherwise.
  IP To4() const;
  // The 16-byte form (IPv4 becomes IPv4-mapped).
  IP To16() const;
  std::string String() const;

  friend bool operator==(const IP& a, const IP& b) { return a.len_ == b.len_ && a.b_ == b.b_; }

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

// An IP network: network address and mask (mask of 4 or 16 bytes).
struct IPNet {
  IP ip;
  std::array<uint8_t, 16> mask{};
  uint8_t mask_len = 0;

  // "10.8.0.0/24" or "2001:db8::/32": the address as written (host bits kept) and a mask of
  // its own size; nullopt for anything else.
  static std::optional<IPNet> Parse(std::string_view cidr);

  std::span<const uint8_t> Mask() const { return {mask.data(), mask_len}; }
  // Leading one bits of the mask; nullopt when the ones are not all at the front.
  std::optional<int> PrefixLength() const;
  // "10.8.0.0/24"; a non-canonical mask is printed in hexadecimal after the slash.
  std::string String() const;
};

// Sets mask bytes of an IPNet.
void SetMask(IPNet& net, std::span<const uint8_t> mask);

struct UDPAddr {
  IP ip;
  uint16_t port = 0;
  // "1.2.3.4:7000", "[::1]:7000".
  std::string String() const;
  friend bool operator==(const UDPAddr& a, const UDPAddr& b) {
    return a.ip.To16() == b.ip.To16() && a.port == b.port;
  }
};

// Lower-case hexadecimal, two digits per byte, no separators.
std::string HexString(std::span<const uint8_t> bytes);

}  // namespace veyra

template <>
struct fmt::formatter<veyra::IP> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const veyra::IP& ip, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ip.String(), ctx);
  }
};
template <>
struct fmt::formatter<veyra::IPNet> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const veyra::IPNet& n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(n.String(), ctx);
  }
};
template <>
struct fmt::formatter<veyra::UDPAddr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const veyra::UDPAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
