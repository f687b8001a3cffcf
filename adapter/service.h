// The packet service every driver binding offers to CorvelInterface: the Wintun session
// and the TAP adapter on Windows, the TUN device on Linux, and in-memory services in tests.
//
// Thread safety required of an implementation: one Read and one Write may run at the same
// time (the outgoing pump reads while the connection's read loop writes), and Close may
// come from a third thread while a Read waits. Close must make a waiting Read return
// promptly with an error, must do its work exactly once (a second Close succeeds and does
// nothing), and must keep every resource a running Read or Write uses alive until that
// call has returned. The object itself is destroyed only after every call has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "adapter/types/types.h"
#include "shared/base/error.h"

namespace veyra::adapter {

// A platform handle (file descriptor on Linux, HANDLE on Windows) as an integer.
using NativeHandle = std::intptr_t;

class corvelService {
 public:
  virtual ~corvelService() = default;
  virtual Status Close() = 0;
  virtual Result<GUID> GetAdapterGUID() = 0;
  virtual Result<int> GetAdapterIndex() = 0;
  virtual Result<LUID> GetAdapterLUID() = 0;
  virtual Result<std::string> GetAdapterName() = 0;
  virtual std::optional<NativeHandle> GetFD() = 0;
  // One packet into buf; waits until one arrives or the service is closed.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // One packet out.
  virtual Result<size_t> Write(std::span<const uint8_t> packet) = 0;
  // One packet into buf if one is waiting, never waiting for one: 0 when none is. Lets a
  // reader take a burst in one wake-up; a service that can only wait always answers 0.
  // Same thread rules as Read (one reader at a time).
  virtual Result<size_t> TryRead(std::span<uint8_t> /*buf*/) { return size_t{0}; }
};

}  // namespace veyra::adapter
