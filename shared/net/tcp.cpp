/*
 * Turns the public Listen and Dial calls into system socket addresses and hands them to each
 * system's ListenOn or DialTo, prefixing failures with "listen tcp <addr>" or "dial tcp <addr>".
 * The string overloads accept only address literals, parsed by literalAddr, and never look a name
 * up. It also implements the shared parts of ConnBase and ListenerBase: both ends' addresses are
 * read from the socket once, at construction, and every error text is built from those stored
 * strings.
 */
#include "shared/net/tcp.h"

#include <fmt/format.h>

#include "shared/net/platform_impl.h"
#include "shared/net/sockaddr_impl.h"
#include "shared/net/tcp_impl.h"

namespace veyra::net::tcp {

namespace {

// host:port as an address, or the error `op` reports for it.
Result<UDPAddr> literalAddr(std::string_view op, const std::string& host, uint16_t port) {
  UDPAddr addr;
  addr.port = port;
  // An empty host leaves the IP empty, which ToSystem later turns into the wildcard address.
  if (host.empty()) return addr;
  std::optional<IP> ip = IP::Parse(host);
  if (!ip)
    return Fail(NewError("{} tcp {}:{}: address {}: not an IP address", op, host, port, host));
  addr.ip = *ip;
  return addr;
}

// "1.2.3.4:5" of one end, "?" when the system does not say.
std::string endText(const Result<UDPAddr>& a) { return a ? a->String() : std::string("?"); }

}  // namespace

namespace detail {

namespace {

// Gives an empty IP when the system cannot report the peer.
IP peerIP(uintptr_t handle) {
  Result<UDPAddr> a = net::detail::SocketAddr(handle, true);
  if (!a) return IP();
  // An IPv4 peer of a dual-stack socket in its 4-byte form.
  return a->ip.IsV4() ? a->ip.To4() : a->ip;
}

}  // namespace

// The address texts are fixed here, so error messages still name both ends after the socket has
// been shut down.
ConnBase::ConnBase(uintptr_t handle)
    : local_(endText(net::detail::SocketAddr(handle, false))),
      remote_(endText(net::detail::SocketAddr(handle, true))),
      remoteIP_(peerIP(handle)) {}

Error ConnBase::opError(std::string_view op, std::string_view why) const {
  return NewError("{} tcp {}->{}: {}", op, local_, remote_, why);
}

// If getsockname fails, port_ stays 0 and addr_ is "?".
ListenerBase::ListenerBase(uintptr_t handle) {
  Result<UDPAddr> bound = net::detail::SocketAddr(handle, false);
  if (bound) port_ = bound->port;
  addr_ = endText(bound);
}

Error ListenerBase::acceptError(std::string_view why) const {
  return NewError("accept tcp {}: {}", addr_, why);
}

}  // namespace detail

namespace {

// The system's form of a: IPv4 for an IPv4 or empty address, IPv6 otherwise.
SockAddr systemAddr(const UDPAddr& a) {
  SockAddr sa;
  // An empty or IPv4 address takes the AF_INET branch, so the wildcard of an empty IP listens on
  // IPv4 only; any other address takes AF_INET6.
  net::detail::ToSystem(a, a.ip.Empty() || a.ip.IsV4() ? AF_INET : AF_INET6, &sa);
  return sa;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listen(const UDPAddr& local, int backlog) {
  Result<std::unique_ptr<Listener>> l = detail::ListenOn(systemAddr(local), backlog);
  if (!l) return Fail(Error::Wrap(l.error(), "listen tcp " + local.String()));
  return l;
}

Result<std::unique_ptr<Conn>> Dial(const UDPAddr& to, std::chrono::milliseconds timeout) {
  Result<std::unique_ptr<Conn>> c = detail::DialTo(systemAddr(to), timeout);
  if (!c) return Fail(Error::Wrap(c.error(), "dial tcp " + to.String()));
  return c;
}

// literalAddr's error already names the operation and host:port, so it is returned as is instead
// of being wrapped again by the overload below.
Result<std::unique_ptr<Listener>> Listen(const std::string& host, uint16_t port, int backlog) {
  Result<UDPAddr> addr = literalAddr("listen", host, port);
  if (!addr) return Fail(addr.error());
  return Listen(*addr, backlog);
}

Result<std::unique_ptr<Conn>> Dial(const std::string& host, uint16_t port,
                                   std::chrono::milliseconds timeout) {
  Result<UDPAddr> addr = literalAddr("dial", host, port);
  if (!addr) return Fail(addr.error());
  return Dial(*addr, timeout);
}

}  // namespace veyra::net::tcp
