// The Linux binding of the adapter library: a TUN device of the kernel (layer 3, bare IP
// packets, IFF_TUN | IFF_NO_PI) as the packet service of CorvelInterface, in the role
// Wintun's session plays on Windows.
//
// The device lives exactly as long as its file descriptor: it is not made persistent, so
// Close (which closes the descriptor) removes it, and so does the end of the process.
//
// Identifiers on Linux:
//   index - the kernel's ifindex.
//   LUID  - built like Windows' NET_LUID: IfType 53 (proprietary virtual) in bits 48-63,
//           the ifindex as NetLuidIndex in bits 24-47, the reserved low 24 bits zero.
//   GUID  - the GUID the configuration asked for (TUN devices have none of their own);
//           all zero when none was requested.
//   name  - the name the kernel gave the device.
//
// Thread safety: one Read and one Write may run at the same time; Close may come from any
// thread at any time. Close wakes a Read waiting in poll() through an eventfd and closes
// the descriptor only after every Read and Write inside the device has returned, so a
// descriptor is never closed (and its number never reused) under a running read().
// Close does its work once; later calls succeed and do nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "adapter/service.h"
#include "adapter/types/types.h"
#include "shared/base/error.h"

namespace veyra::adapter {

// "tun device is closed": Read, Write and the identifiers after Close.
const Error& ErrTunClosed();
// "packet cannot be empty".
const Error& ErrEmptyPacket();

// Makes an adapter name acceptable as a Linux interface name. The kernel allows at most
// 15 bytes (IFNAMSIZ less the terminating zero) and refuses "/", ":" and white space; we
// also keep the name usable as one word on an `ip`/`resolvectl` command line. So: letters,
// digits, "_", "-" and "." are kept, every other byte becomes "_", a leading "-" or "."
// becomes "_", and the result is cut to 15 bytes. "VeyraConnect" stays as it is; "Corvel
// VPN" becomes "Corvel_VPN"; an empty name becomes "veyra%d" (the kernel picks a number).
std::string SanitizeInterfaceName(std::string_view name);

class TunDevice final : public corvelService {
 public:
  // Opens /dev/net/tun and creates the device under the sanitised name. Errors carry the
  // system's text ("open /dev/net/tun: Permission denied", "TUNSETIFF VeyraConnect:
  // Device or resource busy").
  static Result<std::unique_ptr<TunDevice>> Create(std::string_view name, const GUID& guid);
  ~TunDevice() override;

  Status Close() override;
  Result<GUID> GetAdapterGUID() override;
  Result<int> GetAdapterIndex() override;
  Result<LUID> GetAdapterLUID() override;
  Result<std::string> GetAdapterName() override;
  std::optional<NativeHandle> GetFD() override;
  // One packet; waits until one arrives or Close. A packet larger than buf is truncated
  // by the kernel, so callers read with a buffer of at least the MTU.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // One packet if one is queued, 0 otherwise; never waits.
  Result<size_t> TryRead(std::span<uint8_t> buf) override;
  // Waits until a packet is queued (without taking it) or Close: ErrTunClosed() then.
  Status WaitReadable();
  Result<size_t> Write(std::span<const uint8_t> packet) override;

 private:
  TunDevice(int fd, int wake_fd, std::string name, int ifindex, const GUID& guid);
  // Registers a call inside the device; false once closed.
  bool enter();
  void leave();
  // Inside the device: sleeps in poll until it is readable or Close begins.
  Status waitInside();
  // Inside the device: one packet, or 0 when none is queued (TUN packets are never empty).
  Result<size_t> readInside(std::span<uint8_t> buf);
  // Leaves the device when the call that entered it returns.
  struct Inside {
    TunDevice* d;
    ~Inside() { d->leave(); }
  };

  const int fd_;
  const int wake_fd_;  // eventfd, readable once Close has begun
  const std::string name_;
  const int ifindex_;
  const GUID guid_;

  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int active_ = 0;  // Reads and Writes inside the device
  // The latest read found no packet queued (a hint for Read; readers take turns).
  std::atomic<bool> found_empty_{false};
};

}  // namespace veyra::adapter
