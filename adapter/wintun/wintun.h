// The Wintun binding: places the Wintun library the program holds on disk, loads it, and
// drives adapters and packet sessions through it for the adapter front (platform_windows).
//
//   ensureDLL()                      once per process: place, verify, load, look up
//   NewWintunAdapterWithGUID(...)    -> WintunAdapter (removed from the system on Close)
//   adapter->StartSession(capacity)  -> WintunSession, the packet service of CorvelInterface
//
// The library writes no log lines; failures are error values with the texts below.
//
// Ownership: a session owns its adapter (closing the session closes the adapter). An
// adapter or session destroyed without Close is closed then. The loaded library stays
// loaded until the process ends.
//
// Threads: one Read and one Write may run at the same time on a session, and Close may
// come from a third thread. Close waits until every call that is inside the library on
// that session (or waiting on its read event) has returned before it ends the session, so
// the driver never frees what a running call uses; a waiting Read notices the Close within
// one 100 ms wait slice and returns ErrSessionClosed(). Each Close does its work once.
//
// Windows only.
#pragma once

// Winsock 2 and the IP Helper headers first: windows.h alone would bring the old winsock.h.
#include "adapter/winapi/iphlpapi.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "adapter/service.h"
#include "adapter/types/types.h"
#include "adapter/wintun/functions.h"
#include "shared/base/error.h"

namespace veyra::adapter::wintun {

// Shared error values, compared by identity.
const Error& ErrAdapterClosed();   // "adapter handle is invalid or closed"
const Error& ErrSessionClosed();   // "session handle is invalid or closed"
const Error& ErrEmptyPacket();     // "packet cannot be empty"
const Error& ErrNoMoreData();      // "no more data is available"
const Error& ErrBufferTooSmall();  // "destination buffer is too small"

// Places the held library under %LOCALAPPDATA%\corvel\driver\wintun.dll (rewritten unless
// its SHA-256 equals the held bytes'), loads it and fills the function table. Does its work
// on the first call only (others wait for it) and returns the remembered result after.
// Errors: "%LocalAppData% is not defined", "failed to create dir: <cause>", "failed to write
// dll: <cause>", the load error, "failed to find procedure <name>".
Status ensureDLL();

// Looks the thirteen functions up in a loaded library: "failed to find procedure <name>" for
// the first name it does not export.
Result<WintunFunctions> loadWintunFunctions(HMODULE library);

// True when this build holds our stand-in library instead of the official one.
bool HeldLibraryIsStandIn();

// Calls WintunDeleteDriver when the library is loaded. Nothing calls it during a run.
Status UninstallWintun();

class WintunSession;

class WintunAdapter : public std::enable_shared_from_this<WintunAdapter> {
 public:
  // Made by NewWintunAdapterWithGUID.
  WintunAdapter(const WintunFunctions& fns, const winapi::IpHelperFunctions& ip, std::string name,
                std::string tunnel_type, WintunAdapterHandle handle);
  ~WintunAdapter();
  WintunAdapter(const WintunAdapter&) = delete;
  WintunAdapter& operator=(const WintunAdapter&) = delete;

  // Opens the packet session; the session then owns this adapter. Errors:
  // ErrAdapterClosed(), "failed to start session: <error>", "failed to get wait event: <error>".
  Result<std::unique_ptr<WintunSession>> StartSession(uint32_t capacity);
  // Removes the adapter. A second Close succeeds and calls nothing. Errors:
  // ErrAdapterClosed(), "failed to close Wintun adapter: <error>".
  Status Close();
  // ErrAdapterClosed() once the handle is gone, "failed to get LUID: <error>".
  Result<LUID> GetAdapterLUID();
  // "ConvertInterfaceLuidToGuid failed: <cause>".
  Result<GUID> GetAdapterGUID();
  // "ConvertInterfaceLuidToIndex failed: <number>".
  Result<int> GetAdapterIndex();

  const std::string& Name() const { return name_; }
  const std::string& TunnelType() const { return tunnel_type_; }

 private:
  friend class WintunSession;
  const WintunFunctions& fns_;
  const winapi::IpHelperFunctions& ip_;
  const std::string name_;
  const std::string tunnel_type_;
  std::atomic<WintunAdapterHandle> handle_;
  std::atomic<bool> closed_{false};
  // Shared while a call uses the handle; exclusive while Close removes it.
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// Creates an adapter with the process's library (ensureDLL first; its error unchanged).
// An empty name becomes "Wintun", an empty tunnel type "VPN"; an all-zero GUID lets the
// driver choose. Errors: "failed to create adapter: <cause>" (the last-error code; "Access is
// denied." without administrator rights), "invalid adapter name: <cause>" / "invalid tunnel
// type: <cause>" for a text with a zero character.
Result<std::shared_ptr<WintunAdapter>> NewWintunAdapterWithGUID(std::string_view name,
                                                                std::string_view tunnel_type,
                                                                const GUID& guid);
// The same with a given function table (tests load our stand-in library themselves).
Result<std::shared_ptr<WintunAdapter>> NewWintunAdapterWithGUID(const WintunFunctions& fns,
                                                                const winapi::IpHelperFunctions& ip,
                                                                std::string_view name,
                                                                std::string_view tunnel_type,
                                                                const GUID& guid);

// An adapter of this name left by a run that crashed (its handle never closed) would
// stand in the way of the new one (same name, same GUID): it is opened by name and closed,
// which removes it. Returns whether there was one. An adapter of that name that is not
// there is no error. Errors: "invalid adapter name: <cause>", "failed to open adapter:
// <error>" (another failure than "not found"), "failed to close Wintun adapter: <error>";
// the process's library: ensureDLL's error unchanged.
Result<bool> RemoveLeftoverAdapter(std::string_view name);
// The same with a given function table.
Result<bool> RemoveLeftoverAdapter(const WintunFunctions& fns, std::string_view name);

class WintunSession final : public corvelService {
 public:
  WintunSession(std::shared_ptr<WintunAdapter> adapter, WintunSessionHandle handle,
                HANDLE wait_event);
  ~WintunSession() override;

  // Ends the session, then closes the adapter. A second Close succeeds and calls nothing.
  // Errors: ErrSessionClosed() (no handle), "failed to end session: <error>" (the adapter then
  // stays open), the adapter's Close error.
  Status Close() override;
  Result<GUID> GetAdapterGUID() override;
  Result<int> GetAdapterIndex() override;
  Result<LUID> GetAdapterLUID() override;
  Result<std::string> GetAdapterName() override;
  // A Wintun session has no device file.
  std::optional<NativeHandle> GetFD() override;

  // Waits for one packet: ReadNow, then waits on the read event at most 100 ms, again,
  // until a packet or an error comes or the session is closed (ErrSessionClosed()).
  // "wait failed" when the wait itself fails.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // One packet into buf, never waiting: ErrNoMoreData() when the ring is empty,
  // ErrBufferTooSmall() (the packet is dropped) when it does not fit, ErrSessionClosed().
  Result<size_t> ReadNow(std::span<uint8_t> buf);
  // ReadNow with an empty ring answered as 0.
  Result<size_t> TryRead(std::span<uint8_t> buf) override;
  // One packet out: ErrEmptyPacket(), "ring buffer full or error: <error>" (not queued),
  // "failed to send packet: <error>", ErrSessionClosed().
  Result<size_t> Write(std::span<const uint8_t> packet) override;

  WintunAdapter& Adapter() { return *adapter_; }

 private:
  Result<size_t> readNowLocked(std::span<uint8_t> buf);

  std::shared_ptr<WintunAdapter> adapter_;
  const WintunFunctions& fns_;
  std::atomic<WintunSessionHandle> handle_;
  HANDLE wait_event_;
  std::atomic<bool> closed_{false};
  // Shared while a call is inside the library on this session or waits on its event;
  // exclusive while Close ends the session.
  SRWLOCK lock_ = SRWLOCK_INIT;
};

}  // namespace veyra::adapter::wintun
