// Conversions between our address type and the system's socket addresses, shared by
// the files of this folder.
#pragma once

#include "shared/net/socket_system.h"

#include <cstring>
#include <optional>

#include "shared/net/net.h"

namespace veyra::net::detail {

// Copies at most sizeof(out.raw) bytes, so a longer system address is cut short, and len records
// how many bytes were kept rather than the length passed in.
inline SockAddr FromSystem(const sockaddr* sa, size_t len) {
  SockAddr out;
  if (len > sizeof(out.raw)) len = sizeof(out.raw);
  std::memcpy(out.raw, sa, len);
  out.len = static_cast<uint32_t>(len);
  return out;
}

// Reads the family from the first two bytes of raw. An unknown family, or a len too short for its
// struct, gives a default UDPAddr (empty IP, port 0), and ports come back in host byte order.
inline UDPAddr ToUDP(const SockAddr& a) {
  UDPAddr out;
  uint16_t fam;
  std::memcpy(&fam, a.raw, sizeof(fam));
  if (fam == AF_INET && a.len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, a.raw, sizeof(in));
    out.ip =
        IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in.sin_addr), 4));
    out.port = ntohs(in.sin_port);
  } else if (fam == AF_INET6 && a.len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, a.raw, sizeof(in6));
    out.ip = IP::FromBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in6.sin6_addr), 16));
    out.port = ntohs(in6.sin6_port);
  }
  return out;
}

// For family AF_INET the address must be IPv4 (or IPv4-mapped); for AF_INET6 an IPv4
// address becomes IPv4-mapped. An empty IP is the wildcard address.
inline bool ToSystem(const UDPAddr& a, int family, SockAddr* out) {
  *out = SockAddr{};
  // An IPv6 address with no IPv4 form makes To4 empty, so the call fails and *out stays zeroed.
  if (family == AF_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(a.port);
    if (!a.ip.Empty()) {
      const IP v4 = a.ip.To4();
      if (v4.Empty()) return false;
      std::memcpy(&in.sin_addr, v4.Bytes().data(), 4);
    }
    std::memcpy(out->raw, &in, sizeof(in));
    out->len = sizeof(in);
    return true;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(a.port);
  if (!a.ip.Empty()) {
    const IP v16 = a.ip.To16();
    std::memcpy(&in6.sin6_addr, v16.Bytes().data(), 16);
  }
  std::memcpy(out->raw, &in6, sizeof(in6));
  out->len = sizeof(in6);
  return true;
}

// For the two known families only the family, port, address and (IPv6) scope id are compared, so
// differing sin_zero padding or sin6_flowinfo still count as the same address. Other families fall
// back to comparing all len bytes.
inline bool Same(const SockAddr& a, const SockAddr& b) {
  if (a.len != b.len) return false;
  uint16_t fam;
  std::memcpy(&fam, a.raw, sizeof(fam));
  if (fam == AF_INET && a.len >= sizeof(sockaddr_in)) {
    sockaddr_in x, y;
    std::memcpy(&x, a.raw, sizeof(x));
    std::memcpy(&y, b.raw, sizeof(y));
    return x.sin_family == y.sin_family && x.sin_port == y.sin_port &&
           std::memcmp(&x.sin_addr, &y.sin_addr, sizeof(x.sin_addr)) == 0;
  }
  if (fam == AF_INET6 && a.len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 x, y;
    std::memcpy(&x, a.raw, sizeof(x));
    std::memcpy(&y, b.raw, sizeof(y));
    return x.sin6_family == y.sin6_family && x.sin6_port == y.sin6_port &&
           x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
  }
  return std::memcmp(a.raw, b.raw, a.len) == 0;
}

// Picks the address getaddrinfo gave: the first IPv4 one, else the first IPv6 one.
inline std::optional<UDPAddr> PickResolved(const addrinfo* list) {
  // Only the first IPv6 entry is kept while scanning. A list of IPv6 then IPv4 returns the IPv4
  // one, an empty or null list gives nullopt, and entries of other families are skipped.
  const addrinfo* v6 = nullptr;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      return ToUDP(FromSystem(ai->ai_addr, ai->ai_addrlen));
    }
    if (ai->ai_family == AF_INET6 && v6 == nullptr) v6 = ai;
  }
  if (v6 != nullptr) return ToUDP(FromSystem(v6->ai_addr, v6->ai_addrlen));
  return std::nullopt;
}

}  // namespace veyra::net::detail
