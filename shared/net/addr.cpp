/*
 * Holds the platform-neutral parts of the UDP layer: parsing "host:port" text, resolving it to a
 * UDPAddr, converting between UDPAddr and the system SockAddr, and classifying send errors. A
 * literal IP is used directly; a name goes through getaddrinfo after the platform's socket
 * start-up. SendError and refusedSend produce the errors that both platforms' SendBatch return.
 * Transient codes are wrapped under ErrTransientSend so that callers can test for that cause.
 */
#include "shared/net/socket_system.h"

#include <charconv>
#include <string>

#include "shared/net/net.h"
#include "shared/net/platform_impl.h"
#include "shared/net/sockaddr_impl.h"

namespace veyra::net {

const Error& ErrTransientSend() { return Sentinel<"transient send failure">(); }

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  auto bad = [&](std::string_view why) { return Fail(NewError("address {}: {}", s, why)); };
  std::string_view host, port;
  // Examples: "[::1]:7000" gives "::1" and "7000", and "[::1]" fails for a missing port.
  // "a:b:7000" fails with too many colons, because only the last colon splits. ":7000" gives an
  // empty host, and "host:" gives an empty port, which fails.
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    host = s.substr(1, close - 1);
    if (close + 1 >= s.size() || s[close + 1] != ':') return bad("missing port in address");
    port = s.substr(close + 2);
  } else {
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    port = s.substr(colon + 1);
  }
  if (host.find_first_of("[]") != std::string_view::npos) return bad("unexpected bracket");
  if (port.empty()) return bad("missing port in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

Error detail::SendError(std::string_view op, int err) {
  Error e = SysError(op, err);
  if (IsTransientSendError(err)) return Error::WrapText(ErrTransientSend(), e.Text());
  return e;
}

// A closed socket is refused before any count is taken. Example: after FailSendsForTest(code, 2),
// the first two calls see a count above zero, each takes one and fails with code. The third call
// reads zero and lets the send go ahead.
std::optional<SendResult> UdpSocket::refusedSend(bool closed, std::string_view op) {
  SendResult none;
  if (closed) {
    none.error = ErrClosedConn();
  } else if (fault_count_.load(std::memory_order_acquire) > 0 &&
             fault_count_.fetch_sub(1, std::memory_order_acq_rel) > 0) {
    none.error = detail::SendError(op, fault_code_.load(std::memory_order_relaxed));
  } else {
    return std::nullopt;
  }
  return none;
}

Result<SockAddr> UdpSocket::MakeSockAddr(const UDPAddr& to) const {
  return ToSockAddr(to, family_);
}

bool SameEndpoint(const SockAddr& a, const SockAddr& b) { return detail::Same(a, b); }
UDPAddr ToUDPAddr(const SockAddr& a) { return detail::ToUDP(a); }

Result<SockAddr> ToSockAddr(const UDPAddr& to, UdpSocket::Family family) {
  SockAddr sa;
  // ToSystem fails when the address cannot be expressed in the socket's family, such as an IPv6
  // destination for an AF_INET socket.
  if (!detail::ToSystem(to, family == UdpSocket::Family::kV4 ? AF_INET : AF_INET6, &sa)) {
    return Fail(NewError("address {}: not reachable from an IPv4 socket", to));
  }
  return sa;
}

Result<UDPAddr> ResolveUDPAddr(std::string_view host_port) {
  auto split = SplitHostPort(host_port);
  if (!split) return Fail(split.error());
  const auto& [host, port_text] = *split;
  unsigned port = 0;
  // from_chars takes only plain digits here, so "+7000", "7000x" and "" are rejected, and "70000"
  // fails the range check.
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
    return Fail(NewError("address {}: invalid port", host_port));
  }
  UDPAddr out;
  out.port = static_cast<uint16_t>(port);
  // An empty host keeps the empty (wildcard) IP, and no lookup is made.
  if (host.empty()) return out;
  if (auto ip = IP::Parse(host)) {
    out.ip = *ip;
    return out;
  }
  // Winsock must be started before getaddrinfo can be called; on Linux StartSockets does nothing
  // and returns Ok.
  if (Status st = detail::StartSockets(); !st) return Fail(st.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Fail(NewError("lookup {}: {}", host, detail::LookupErrorText(rc)));
  // The list is freed right after picking, so only the copied IP is kept.
  auto picked = detail::PickResolved(list);
  freeaddrinfo(list);
  if (!picked) return Fail(NewError("lookup {}: no suitable address found", host));
  out.ip = picked->ip;
  return out;
}

}  // namespace veyra::net
