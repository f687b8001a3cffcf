// A few rtnetlink requests for the TUN binding: add an address, set the MTU, raise or lower
// the link. Each request opens its own NETLINK_ROUTE socket, waits for the kernel's
// acknowledgement and returns 0 or the kernel's errno, so that callers can tell "already
// there" (EEXIST) from a real failure. No shell and no `ip` binary are involved.
//
// Thread safety: every function may be called from any thread. The requests act on the
// calling thread's network namespace.
#pragma once

#include <cstdint>
#include <span>

namespace veyra::adapter::netlink {

// RTM_NEWADDR with NLM_F_CREATE | NLM_F_EXCL. addr is 4 (IPv4) or 16 (IPv6) bytes.
int AddAddress(int ifindex, std::span<const uint8_t> addr, int prefix_len, bool no_dad);
// RTM_NEWLINK with IFLA_MTU.
int SetMTU(int ifindex, uint32_t mtu);
// RTM_NEWLINK changing only IFF_UP.
int SetLinkUp(int ifindex, bool up);

}  // namespace veyra::adapter::netlink
