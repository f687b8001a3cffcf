// What one operating system supplies to the adapter front: the driver bindings that create
// a packet service, and the IP settings of an adapter (address, MTU, DNS, link status).
// NativePlatform() is defined once per OS (platform_linux.cpp; the Windows file binds
// Wintun, TAP and the IP Helper functions). Tests hand NewCorvelInterface their own.
//
// Thread safety: the operations are called on the creating or configuring thread; an
// implementation keeps no per-adapter state of its own (it asks the service).
#pragma once

#include <memory>

#include "adapter/config.h"
#include "adapter/service.h"
#include "shared/base/error.h"

namespace veyra::adapter {

enum InterfaceStatus : int {
  StatusUp = 0,
  StatusDown = 1,
};

class AdapterPlatform {
 public:
  virtual ~AdapterPlatform() = default;

  // DriverTypeWintun: creates the adapter and opens its packet service. The error carries
  // its final words ("failed to create wintun adapter: <cause>", "failed to start wintun
  // session: <cause>" on Windows); nothing is left open on failure.
  virtual Result<std::unique_ptr<corvelService>> NewWintunService(const Config& config) = 0;
  // DriverTypeOpenVPN ("failed to create openvpn adapter: <cause>").
  virtual Result<std::unique_ptr<corvelService>> NewOpenVPNService(const Config& config) = 0;

  virtual Status SetUnicastIpAddressEntry(corvelService& service, const UnicastConfig& u) = 0;
  virtual Status SetMTU(corvelService& service, int mtu) = 0;
  virtual Status SetDNS(corvelService& service, const DNSConfig& d) = 0;
  virtual Status SetStatus(corvelService& service, InterfaceStatus status) = 0;
};

// The running OS's platform (a process-wide object).
AdapterPlatform& NativePlatform();

}  // namespace veyra::adapter
