// Watches the machine's networks for the changes that can strand the session: the IPv4
// default route moving (another Wi-Fi, a cable plugged in, a VPN coming up) and, on
// Windows, interfaces coming and going. The session then re-points its server route and
// probes the server at once instead of waiting out the liveness limit.
//
// Linux: an rtnetlink socket subscribed to IPv4 route changes; only changes of a default
// route (prefix length 0) of the main table count. Windows: NotifyRouteChange2 and
// NotifyIpInterfaceChange from iphlpapi.dll, bound by name (a missing one is an error).
//
// Ownership and threads: the watch calls onChange on a thread of its own (netwatch on
// Linux, the system's notification thread on Windows), never after its destructor has
// returned. onChange must be quick and must not destroy the watch.
#pragma once

#include <functional>
#include <memory>

#include "shared/base/error.h"

namespace veyra::core {

class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
};

Result<std::unique_ptr<NetworkWatch>> WatchNetwork(std::function<void()> onChange);

}  // namespace veyra::core
