// CorvelInterface: the handle of one virtual adapter. NewCorvelInterface creates the
// adapter through the driver binding the Config names, gives it its address, MTU and DNS
// servers, and hands back the handle; the handle forwards packet reads and writes to the
// binding's packet service and sets the adapter's IP settings through the platform.
//
// The library writes no log lines; every failure is an error value.
//
// Ownership: the caller owns the CorvelInterface; it owns the packet service. Close ends
// the service (and so removes the adapter) but keeps the object, so that a Read still
// running on another thread returns the service's closed error instead of touching freed
// memory. The service is destroyed with the CorvelInterface.
//
// Thread safety: Read (one thread) and Write (another) may run at the same time, and Close
// may come from a third while a Read waits; the service ends that wait (see service.h).
// The Set operations run on the configuring thread. The interface must outlive every call.
#pragma once

#include <memory>

#include "adapter/config.h"
#include "adapter/platform.h"
#include "adapter/service.h"
#include "shared/base/error.h"

namespace veyra::adapter {

// "cannot find adapter": returned by the forwarders of an interface without a service.
const Error& ErrCannotFindAdapter();
// "unknown driver type": NewCorvelInterface with a DriverType it does not know.
const Error& ErrUnknownDriverType();

class CorvelInterface {
 public:
  // An interface without a packet service: every forwarder answers ErrCannotFindAdapter()
  // (Close succeeds).
  CorvelInterface();
  CorvelInterface(std::unique_ptr<corvelService> service, AdapterPlatform& platform);
  ~CorvelInterface();
  CorvelInterface(const CorvelInterface&) = delete;
  CorvelInterface& operator=(const CorvelInterface&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf);
  Result<size_t> TryRead(std::span<uint8_t> buf);
  Result<size_t> Write(std::span<const uint8_t> packet);
  Status Close();
  Result<GUID> GetAdapterGUID();
  Result<int> GetAdapterIndex();
  Result<LUID> GetAdapterLUID();
  Result<std::string> GetAdapterName();

  Status SetUnicastIpAddressEntry(const UnicastConfig& u);
  Status SetMTU(int mtu);
  Status SetDNS(const DNSConfig& d);
  Status SetStatus(InterfaceStatus status);

  bool HasService() const { return service_ != nullptr; }

 private:
  std::unique_ptr<corvelService> service_;
  AdapterPlatform* platform_ = nullptr;
};

// Creates and configures an adapter on the running OS (NativePlatform()).
// config == nullptr fails with "config cannot be nil".
Result<std::unique_ptr<CorvelInterface>> NewCorvelInterface(const Config* config);
// The same on a given platform (tests, and the seam the OS bindings plug into).
Result<std::unique_ptr<CorvelInterface>> NewCorvelInterface(const Config* config,
                                                            AdapterPlatform& platform);

// Address, then MTU (when > 0), then DNS (when given); stops at the first failure.
Status configureAdapter(CorvelInterface& iface, const Config& config);

}  // namespace veyra::adapter
