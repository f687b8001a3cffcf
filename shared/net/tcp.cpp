#include "shared/net/tcp.h"

#include <fmt/format.h>

namespace veyra::net::tcp {

namespace {

// host:port as an address, or the error `op` reports for it.
Result<UDPAddr> literalAddr(std::string_view op, const std::string& host, uint16_t port) {
  UDPAddr addr;
  addr.port = port;
  if (host.empty()) return addr;
  std::optional<IP> ip = IP::Parse(host);
  if (!ip)
    return Fail(NewError("{} tcp {}:{}: address {}: not an IP address", op, host, port, host));
  addr.ip = *ip;
  return addr;
}

}  // namespace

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
