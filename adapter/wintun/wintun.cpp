/*
 * Adapter and session objects over a table of driver-library function pointers, plus factories
 * that create an adapter or remove a leftover one by name. Every driver call goes through
 * callDriver, because the library reports failure through the thread's last-error code. Each
 * object pairs an atomic closed_ flag with an SRW lock. Ordinary calls check the flag, take the
 * lock shared and check again, while Close sets the flag once and then takes the lock exclusive,
 * so it waits for calls already in flight before freeing the handle. A session holds a shared_ptr
 * to its adapter and closes it after ending itself.
 */
#include "adapter/wintun/wintun.h"

#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "adapter/wintun/placement.h"
#include "shared/base/srw_lock.h"
#include "shared/base/win32.h"

namespace veyra::adapter::wintun {

namespace {

// Calls into the driver library with the thread's last-error code cleared first, and
// reads the code back after: the library's way of reporting failure.
template <typename F, typename... A>
auto callDriver(DWORD& err, F f, A... args) {
  // Clearing first matters because a successful Win32 call may leave an older nonzero code in
  // place; after the clear, a zero read back means the library set no error.
  SetLastError(0);
  // Chosen at compile time: for a void function nothing is returned and the deduced return type is
  // void; otherwise the call's result is passed through.
  if constexpr (std::is_void_v<std::invoke_result_t<F, A...>>) {
    f(args...);
    err = GetLastError();
  } else {
    auto r = f(args...);
    err = GetLastError();
    return r;
  }
}

using win32::ExclusiveLock;
using win32::SharedLock;

// Puts the given words in front of the system error for the code, giving texts such as "failed to
// start session: <error>".
Error wrapCode(DWORD code, std::string_view words) {
  return Error::Wrap(win32::SystemError(code), words);
}

// How long one wait on the read event may last before Read looks at `closed` again.
constexpr DWORD kReadWaitSliceMs = 100;

}  // namespace

// Callers test for these with SameAs, as TryRead and Read do with ErrNoMoreData(), rather than by
// comparing text.
const Error& ErrAdapterClosed() { return Sentinel<"adapter handle is invalid or closed">(); }
const Error& ErrSessionClosed() { return Sentinel<"session handle is invalid or closed">(); }
const Error& ErrEmptyPacket() { return Sentinel<"packet cannot be empty">(); }
const Error& ErrNoMoreData() { return Sentinel<"no more data is available">(); }
const Error& ErrBufferTooSmall() { return Sentinel<"destination buffer is too small">(); }

// --- WintunAdapter ---

WintunAdapter::WintunAdapter(const WintunFunctions& fns, const winapi::IpHelperFunctions& ip,
                             std::string name, std::string tunnel_type, WintunAdapterHandle handle)
    : fns_(fns),
      ip_(ip),
      name_(std::move(name)),
      tunnel_type_(std::move(tunnel_type)),
      handle_(handle) {}

// The status is dropped since a destructor cannot return it; after an explicit Close this call
// returns Ok at once through closed_.
WintunAdapter::~WintunAdapter() { (void)Close(); }

Result<std::unique_ptr<WintunSession>> WintunAdapter::StartSession(uint32_t capacity) {
  // Early exit without the lock; the flag is read again under the lock because Close may set it in
  // between.
  if (closed_.load()) return Fail(ErrAdapterClosed());
  // Shared, so Close, which takes the lock exclusive, waits until this call has finished using the
  // handle.
  SharedLock lock(&lock_);
  WintunAdapterHandle h = handle_.load();
  if (closed_.load() || h == nullptr) return Fail(ErrAdapterClosed());

  DWORD err = 0;
  WintunSessionHandle session = callDriver(err, fns_.StartSession, h, DWORD{capacity});
  if (session == nullptr) return Fail(wrapCode(err, "failed to start session"));

  // GetReadWaitEvent also reports failure through the last-error code.
  HANDLE event = callDriver(err, fns_.GetReadWaitEvent, session);
  // Without a read event Read could not wait, so the new session is ended before returning;
  // end_err keeps the code being reported from being overwritten. A null event with no code is
  // reported as ERROR_INVALID_HANDLE.
  if (err != 0 || event == nullptr) {
    DWORD end_err = 0;
    callDriver(end_err, fns_.EndSession, session);
    return Fail(wrapCode(err != 0 ? err : ERROR_INVALID_HANDLE, "failed to get wait event"));
  }
  // shared_from_this needs the adapter to be owned by a shared_ptr, as NewWintunAdapterWithGUID
  // makes it; the session keeps the adapter alive and closes it from its own Close.
  return std::make_unique<WintunSession>(shared_from_this(), session, event);
}

Status WintunAdapter::Close() {
  // exchange lets exactly one caller do the work; every later call, concurrent ones included,
  // returns Ok at once, even while the first is still running.
  if (closed_.exchange(true)) return Ok();
  // Exclusive: waits until every StartSession or LUID query holding the lock shared has returned
  // before the handle is closed.
  ExclusiveLock lock(&lock_);
  WintunAdapterHandle h = handle_.load();
  if (h == nullptr) return Fail(ErrAdapterClosed());
  DWORD err = 0;
  callDriver(err, fns_.CloseAdapter, h);
  // On failure handle_ keeps its old value and is not cleared.
  if (err != 0) return Fail(wrapCode(err, "failed to close Wintun adapter"));
  handle_.store(nullptr);
  return Ok();
}

// Checks only handle_, not closed_; the shared lock keeps Close from clearing the handle while the
// query runs.
Result<LUID> WintunAdapter::GetAdapterLUID() {
  SharedLock lock(&lock_);
  WintunAdapterHandle h = handle_.load();
  if (h == nullptr) return Fail(ErrAdapterClosed());
  NET_LUID luid{};
  DWORD err = 0;
  callDriver(err, fns_.GetAdapterLUID, h, &luid);
  if (err != 0) return Fail(wrapCode(err, "failed to get LUID"));
  return NewLUID(luid.Value);
}

// Goes through GetAdapterLUID, so a closed adapter fails with ErrAdapterClosed() before the IP
// Helper table is used. That table's entry may be null, reported through MissingProc.
Result<GUID> WintunAdapter::GetAdapterGUID() {
  auto luid = GetAdapterLUID();
  if (!luid) return Fail(luid.error());
  if (ip_.ConvertInterfaceLuidToGuid == nullptr) {
    return Fail(winapi::MissingProc("ConvertInterfaceLuidToGuid"));
  }
  NET_LUID l{};
  l.Value = luid->ToUint64();
  ::GUID g{};
  if (const DWORD st = ip_.ConvertInterfaceLuidToGuid(&l, &g); st != 0) {
    return Fail(wrapCode(st, "ConvertInterfaceLuidToGuid failed"));
  }
  // bit_cast compiles only when both GUID types have the same size, and it copies the bytes
  // unchanged.
  return std::bit_cast<GUID>(g);
}

Result<int> WintunAdapter::GetAdapterIndex() {
  auto luid = GetAdapterLUID();
  if (!luid) return Fail(luid.error());
  if (ip_.ConvertInterfaceLuidToIndex == nullptr) {
    return Fail(winapi::MissingProc("ConvertInterfaceLuidToIndex"));
  }
  NET_LUID l{};
  l.Value = luid->ToUint64();
  NET_IFINDEX index = 0;
  if (const DWORD st = ip_.ConvertInterfaceLuidToIndex(&l, &index); st != 0) {
    // The status is formatted as a bare number here instead of being wrapped as a system error.
    return Fail(NewError("ConvertInterfaceLuidToIndex failed: {}", st));
  }
  return static_cast<int>(index);
}

Result<std::shared_ptr<WintunAdapter>> NewWintunAdapterWithGUID(const WintunFunctions& fns,
                                                                const winapi::IpHelperFunctions& ip,
                                                                std::string_view name,
                                                                std::string_view tunnel_type,
                                                                const GUID& guid) {
  // Empty texts take defaults, and those used values are what the adapter stores and what Name()
  // returns.
  const std::string used_name(name.empty() ? "Wintun" : name);
  const std::string used_type(tunnel_type.empty() ? "VPN" : tunnel_type);
  auto wname = win32::ToUTF16(used_name);
  if (!wname) return Fail(Error::Wrap(wname.error(), "invalid adapter name"));
  auto wtype = win32::ToUTF16(used_type);
  if (!wtype) return Fail(Error::Wrap(wtype.error(), "invalid tunnel type"));

  // Converted into a local first so that the pointer passed to the driver stays valid during the
  // call; an all-zero GUID passes null instead.
  const auto requested = std::bit_cast<::GUID>(guid);
  DWORD err = 0;
  WintunAdapterHandle h = callDriver(err, fns.CreateAdapter, wname->c_str(), wtype->c_str(),
                                     guid.IsZero() ? nullptr : &requested);
  if (h == nullptr) return Fail(wrapCode(err, "failed to create adapter"));
  // The adapter keeps references to fns and ip, so both tables must outlive it.
  return std::make_shared<WintunAdapter>(fns, ip, used_name, used_type, h);
}

Result<std::shared_ptr<WintunAdapter>> NewWintunAdapterWithGUID(std::string_view name,
                                                                std::string_view tunnel_type,
                                                                const GUID& guid) {
  if (auto st = ensureDLL(); !st) return Fail(st.error());
  return NewWintunAdapterWithGUID(*LoadedFunctions(), winapi::IpHelper(), name, tunnel_type, guid);
}

Result<bool> RemoveLeftoverAdapter(const WintunFunctions& fns, std::string_view name) {
  // The table may lack OpenAdapter, so it is checked before the call.
  if (fns.OpenAdapter == nullptr) {
    return Fail(NewError("failed to find procedure {}", "WintunOpenAdapter"));
  }
  auto wname = win32::ToUTF16(name.empty() ? std::string_view("Wintun") : name);
  if (!wname) return Fail(Error::Wrap(wname.error(), "invalid adapter name"));
  DWORD err = 0;
  WintunAdapterHandle h = callDriver(err, fns.OpenAdapter, wname->c_str());
  if (h == nullptr) {
    // A null handle with one of these codes, or with no code at all, means no adapter of that name
    // exists: the answer is false, not an error.
    if (err == 0 || err == ERROR_FILE_NOT_FOUND || err == ERROR_NOT_FOUND ||
        err == ERROR_PATH_NOT_FOUND) {
      return false;
    }
    return Fail(wrapCode(err, "failed to open adapter"));
  }
  // Closing the opened handle removes the adapter, so true reports that one was found and removed.
  callDriver(err, fns.CloseAdapter, h);
  if (err != 0) return Fail(wrapCode(err, "failed to close Wintun adapter"));
  return true;
}

Result<bool> RemoveLeftoverAdapter(std::string_view name) {
  if (auto st = ensureDLL(); !st) return Fail(st.error());
  return RemoveLeftoverAdapter(*LoadedFunctions(), name);
}

// --- WintunSession ---

WintunSession::WintunSession(std::shared_ptr<WintunAdapter> adapter, WintunSessionHandle handle,
                             HANDLE wait_event)
    : adapter_(std::move(adapter)),
      fns_(adapter_->fns_),
      handle_(handle),
      wait_event_(wait_event) {}

WintunSession::~WintunSession() { (void)Close(); }

Status WintunSession::Close() {
  // Only the first Close ends the session; later ones return Ok even if the first failed.
  if (closed_.exchange(true)) return Ok();
  {
    // Waits for every call still inside the library on this session (or on its event):
    // ending the session frees the rings and closes the event they use.
    ExclusiveLock lock(&lock_);
    WintunSessionHandle h = handle_.load();
    if (h == nullptr) return Fail(ErrSessionClosed());
    DWORD err = 0;
    callDriver(err, fns_.EndSession, h);
    // On failure the adapter stays open and handle_ is unchanged, while closed_ remains set, so
    // later reads and writes fail with ErrSessionClosed().
    if (err != 0) return Fail(wrapCode(err, "failed to end session"));
    handle_.store(nullptr);
  }
  // Runs after the session lock is released; the adapter's own lock guards its handle.
  return adapter_->Close();
}

Result<GUID> WintunSession::GetAdapterGUID() { return adapter_->GetAdapterGUID(); }
Result<int> WintunSession::GetAdapterIndex() { return adapter_->GetAdapterIndex(); }
Result<LUID> WintunSession::GetAdapterLUID() { return adapter_->GetAdapterLUID(); }
Result<std::string> WintunSession::GetAdapterName() { return adapter_->Name(); }
std::optional<NativeHandle> WintunSession::GetFD() { return std::nullopt; }

// The caller must hold lock_ shared, so Close cannot end the session while the packet is in use.
Result<size_t> WintunSession::readNowLocked(std::span<uint8_t> buf) {
  WintunSessionHandle h = handle_.load();
  if (h == nullptr) return Fail(ErrSessionClosed());
  DWORD size = 0;
  DWORD err = 0;
  BYTE* packet = callDriver(err, fns_.ReceivePacket, h, &size);
  if (packet == nullptr) {
    // ERROR_NO_MORE_ITEMS, or a null packet with no code, means the ring is empty; Read and
    // TryRead look for this sentinel.
    if (err == ERROR_NO_MORE_ITEMS || err == 0) return Fail(ErrNoMoreData());
    return Fail(win32::SystemError(err));
  }
  DWORD release_err = 0;
  // A packet too large for buf is still released, so it is dropped. For example, a 1500-byte
  // packet read into a 1400-byte span fails and is gone, and the next read gets the following
  // packet.
  if (size > buf.size()) {
    callDriver(release_err, fns_.ReleaseReceivePacket, h, static_cast<const BYTE*>(packet));
    return Fail(ErrBufferTooSmall());
  }
  // Copied out before release because the packet memory belongs to the ring only until it is
  // released.
  std::memcpy(buf.data(), packet, size);
  callDriver(release_err, fns_.ReleaseReceivePacket, h, static_cast<const BYTE*>(packet));
  return size_t{size};
}

Result<size_t> WintunSession::ReadNow(std::span<uint8_t> buf) {
  // Checked before the lock and again after it, since Close may set the flag while this call waits
  // for the lock.
  if (closed_.load()) return Fail(ErrSessionClosed());
  SharedLock lock(&lock_);
  if (closed_.load()) return Fail(ErrSessionClosed());
  return readNowLocked(buf);
}

Result<size_t> WintunSession::TryRead(std::span<uint8_t> buf) {
  auto r = ReadNow(buf);
  // Only the empty-ring sentinel becomes 0; every other error passes through.
  if (!r && r.error().SameAs(ErrNoMoreData())) return size_t{0};
  return r;
}

Result<size_t> WintunSession::Read(std::span<uint8_t> buf) {
  // The lock is dropped at the end of each pass, and closed_ is checked before taking it again, so
  // a Close that has set the flag ends the loop.
  while (!closed_.load()) {
    // One pass under the shared lock: Close waits at most one wait slice for it.
    SharedLock lock(&lock_);
    if (closed_.load()) break;
    auto r = readNowLocked(buf);
    // A packet, or any error other than an empty ring, is returned at once; only the empty case
    // waits.
    if (r || !r.error().SameAs(ErrNoMoreData())) return r;
    // The wait happens under the shared lock, so a signaled event and a 100 ms timeout both lead
    // back to the closed_ check within one slice. A timeout is not an error; only WAIT_FAILED is.
    if (WaitForSingleObject(wait_event_, kReadWaitSliceMs) == WAIT_FAILED) {
      return Fail("wait failed");
    }
  }
  return Fail(ErrSessionClosed());
}

Result<size_t> WintunSession::Write(std::span<const uint8_t> packet) {
  if (closed_.load()) return Fail(ErrSessionClosed());
  if (packet.empty()) return Fail(ErrEmptyPacket());
  // The driver takes a DWORD size, so larger spans are refused before the cast below; they get the
  // ring-full wording with ERROR_INVALID_PARAMETER.
  if (packet.size() > std::numeric_limits<DWORD>::max()) {
    return Fail(wrapCode(ERROR_INVALID_PARAMETER, "ring buffer full or error"));
  }
  SharedLock lock(&lock_);
  WintunSessionHandle h = handle_.load();
  if (closed_.load() || h == nullptr) return Fail(ErrSessionClosed());
  DWORD err = 0;
  BYTE* space = callDriver(err, fns_.AllocateSendPacket, h, static_cast<DWORD>(packet.size()));
  // On this failure the packet is not queued.
  if (err != 0 || space == nullptr) return Fail(wrapCode(err, "ring buffer full or error"));
  // The packet is copied into the allocated ring slot, and SendPacket then hands that same slot to
  // the driver.
  std::memcpy(space, packet.data(), packet.size());
  callDriver(err, fns_.SendPacket, h, static_cast<const BYTE*>(space));
  if (err != 0) return Fail(wrapCode(err, "failed to send packet"));
  return packet.size();
}

}  // namespace veyra::adapter::wintun
