// The TAP-Windows driver binding: finds an installed TAP adapter (component id "tap0901")
// through the registry, opens its device, reads its MAC address, reports the link as
// connected and, for a layer-3 adapter, tells the driver the address, network and mask.
// The resulting OpenVPNAdapter is the packet service of CorvelInterface for
// DriverTypeOpenVPN. This binding creates no adapter: the TAP adapter must be installed.
//
// The library writes no log lines; failures are error values with the texts below.
//
// Ownership: the OpenVPNAdapter owns the device handle and closes it in Close (or when
// destroyed).
//
// Threads: one Read and one Write may run at the same time (each is one overlapped device
// operation). Close may come from a third thread: it cancels the operations in flight,
// waits until they have returned and then closes the device; a waiting Read returns
// "file already closed" within one 100 ms slice.
//
// Windows only.
#pragma once

// Winsock 2 and the IP Helper headers first: windows.h alone would bring the old winsock.h.
#include "adapter/winapi/iphlpapi.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapter/openvpn/tap.h"
#include "adapter/service.h"
#include "shared/base/error.h"
#include "shared/base/ip.h"

namespace veyra::adapter::openvpn {

// What the binding asks of the system besides the registry; tests replace parts of it.
struct TapSystem {
  // Opens the device at a path (openTapDevice).
  std::function<Result<HANDLE>(const std::string& path)> open_device;
  // Closes a device opened by open_device.
  std::function<void(HANDLE)> close_device;
  // One device control: code, input bytes, output buffer. The system error unchanged.
  std::function<Status(HANDLE, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out)>
      io_control;
  // The system's network interfaces.
  std::function<Result<std::vector<winapi::NetInterface>>()> interfaces;
  // ConvertInterfaceGuidToLuid and the rest.
  const winapi::IpHelperFunctions* ip = nullptr;
};
// The running system's.
TapSystem NativeTapSystem();

// "file already closed": Read and Write after Close.
const Error& ErrFileClosed();

class OpenVPNAdapter final : public corvelService {
 public:
  OpenVPNAdapter(HANDLE file, std::string name, GUID guid, TapSystem sys);
  ~OpenVPNAdapter() override;

  // Closes the device (the media status is not set back). A second Close succeeds and
  // does nothing; an adapter without a device answers "invalid argument".
  Status Close() override;
  // The GUID from the registry; never fails.
  Result<GUID> GetAdapterGUID() override;
  // The index of the interface named `name`: "unable to retrieve adapter index: <cause>".
  Result<int> GetAdapterIndex() override;
  // ConvertInterfaceGuidToLuid: "ConvertInterfaceGuidToLuid failed: <number>".
  Result<LUID> GetAdapterLUID() override;
  Result<std::string> GetAdapterName() override;
  std::optional<NativeHandle> GetFD() override;
  // One read of the device: one frame as the driver delivers it.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // One write of the packet on the device.
  Result<size_t> Write(std::span<const uint8_t> packet) override;

 private:
  Result<size_t> transfer(bool read, void* data, size_t len);

  HANDLE file_;
  const std::string name_;
  const GUID guid_;
  TapSystem sys_;
  std::atomic<bool> closed_{false};
  SRWLOCK lock_ = SRWLOCK_INIT;  // shared: a device operation; exclusive: closing
};

// The instance identifier ("NetCfgInstanceId", as the registry holds it) of the TAP
// adapter with the connection name `name` (exact, same case) when guid is all zero, or
// with that GUID otherwise. Errors: "failed to access TAP driver registry key: <cause>", the
// subkey listing's error, "TAP adapter not found (Name: %s, GUID: %s)".
Result<std::string> findDeviceID(std::string_view name, const GUID& guid);

// CreateFile with read and write access, shared reading and writing, OPEN_EXISTING,
// FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED: "failed to open TAP device at <path>: <cause>".
Result<HANDLE> openTapDevice(const std::string& path);

Result<std::array<uint8_t, 6>> getMacAddress(const TapSystem& sys, HANDLE device);
Status setStatus(const TapSystem& sys, HANDLE device, bool connected);
Status setTUN(const TapSystem& sys, HANDLE device, const IP& address,
              const std::optional<IPNet>& subnet);
// The name of the first interface whose hardware address starts with mac:
// "interface name not found for MAC".
Result<std::string> findInterfaceNameByMAC(const TapSystem& sys, std::span<const uint8_t> mac);

// Opens and sets up the TAP adapter. Errors: findDeviceID's and openTapDevice's
// unchanged, "failed to get MAC from TAP device: <cause>", "failed to set TAP status to up:
// <cause>", "failed to configure TUN IP: <cause>", "invalid GUID from registry: <cause>". Every
// failure after the device was opened closes it.
Result<std::unique_ptr<OpenVPNAdapter>> NewOpenVPNAdapter(std::string_view name, const IP& address,
                                                          const std::optional<IPNet>& subnet,
                                                          bool tun, const GUID& guid);
Result<std::unique_ptr<OpenVPNAdapter>> NewOpenVPNAdapter(std::string_view name, const IP& address,
                                                          const std::optional<IPNet>& subnet,
                                                          bool tun, const GUID& guid,
                                                          const TapSystem& sys);

}  // namespace veyra::adapter::openvpn
