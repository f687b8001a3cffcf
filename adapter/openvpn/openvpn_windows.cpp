/*
 * Talks to an installed TAP-Windows adapter. findDeviceID walks the network adapter class in the
 * registry to pick an instance identifier. NewOpenVPNAdapter opens the device from it and, through
 * the injected TapSystem, reads the MAC, marks the media connected and optionally sends the TUN
 * addresses, then hands the open handle to an OpenVPNAdapter. Read and Write both go through
 * transfer: one overlapped ReadFile or WriteFile, waited on in 100 ms slices while lock_ is held
 * shared. Close sets closed_ and then takes lock_ exclusively, so the handle is closed only after
 * no transfer holds it.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "adapter/openvpn/openvpn.h"
#include "shared/base/srw_lock.h"
#include "shared/base/win32.h"
#include "shared/base/win32_handle.h"

namespace veyra::adapter::openvpn {

namespace {

// Closes a registry key on every way out.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  // ERROR_SUCCESS or the registry's status.
  LSTATUS Open(const std::string& path) {
    auto wpath = win32::ToUTF16(path);
    if (!wpath) return ERROR_INVALID_PARAMETER;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, wpath->c_str(), 0, kRegistryReadAccess, &key_);
  }
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Queries the value twice: the first call only learns its type and byte size, and the second fills
// a buffer one wchar_t larger, so the text ends in a zero even if it was stored without one.
// Example: "tap0901" stored with its terminator is 16 bytes; the buffer holds 9 wchar_t, the
// resize leaves 8, and the loop drops the trailing zero, leaving 7 characters.
Result<std::string> readText(HKEY key, const wchar_t* value) {
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS st = RegQueryValueExW(key, value, nullptr, &type, nullptr, &size);
  if (st != ERROR_SUCCESS) return Fail(win32::SystemError(static_cast<uint32_t>(st)));
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    return Fail(win32::SystemError(ERROR_UNSUPPORTED_TYPE));
  }
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  st = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
  if (st != ERROR_SUCCESS) return Fail(win32::SystemError(static_cast<uint32_t>(st)));
  text.resize(size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return win32::FromUTF16(text);
}

// Enumerates by index until ERROR_NO_MORE_ITEMS. len goes in as the buffer size and comes back as
// the name's length without the zero. Any other status fails the whole listing and drops the names
// already gathered.
Result<std::vector<std::string>> subkeyNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD len = 256;
    const LSTATUS st = RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) return names;
    if (st != ERROR_SUCCESS) return Fail(win32::SystemError(static_cast<uint32_t>(st)));
    names.push_back(win32::FromUTF16(std::wstring_view(name, len)));
  }
}

using win32::SharedLock;

// Waits for the request to finish even when it is pending, so it returns only after the driver is
// done with in and out. The byte count n is not reported to the caller.
Status nativeIoControl(HANDLE device, uint32_t code, std::span<const uint8_t> in,
                       std::span<uint8_t> out) {
  // The device is opened for overlapped operation, so every request carries an OVERLAPPED
  // with an event of its own.
  const win32::OwnedHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done.Valid()) return Fail(win32::SystemError(GetLastError()));
  OVERLAPPED ov{};
  ov.hEvent = done.Get();
  DWORD n = 0;
  if (!DeviceIoControl(device, code, const_cast<uint8_t*>(in.data()), static_cast<DWORD>(in.size()),
                       out.data(), static_cast<DWORD>(out.size()), nullptr, &ov)) {
    const DWORD err = GetLastError();
    if (err != ERROR_IO_PENDING) return Fail(win32::SystemError(err));
  }
  if (!GetOverlappedResult(device, &ov, &n, TRUE)) return Fail(win32::SystemError(GetLastError()));
  return Ok();
}

// Bounds how long a transfer waiting on the device takes to notice Close.
constexpr DWORD kWaitSliceMs = 100;

}  // namespace

const Error& ErrFileClosed() { return Sentinel<"file already closed">(); }

TapSystem NativeTapSystem() {
  TapSystem s;
  s.open_device = openTapDevice;
  s.close_device = [](HANDLE h) { CloseHandle(h); };
  s.io_control = nativeIoControl;
  s.interfaces = [] { return winapi::ListInterfaces(winapi::IpHelper()); };
  s.ip = &winapi::IpHelper();
  return s;
}

// --- registry and device ---

Result<std::string> findDeviceID(std::string_view name, const GUID& guid) {
  // Fails only if the class key or its listing cannot be read. A subkey that cannot be opened, has
  // another ComponentId or has no NetCfgInstanceId is passed over.
  RegKey klass;
  if (const LSTATUS st = klass.Open(std::string(kAdapterClassKey)); st != ERROR_SUCCESS) {
    return Fail(Error::Wrap(win32::SystemError(static_cast<uint32_t>(st)),
                            "failed to access TAP driver registry key"));
  }
  auto names = subkeyNames(klass.Get());
  if (!names) return Fail(names.error());

  for (const std::string& sub : *names) {
    std::string id;
    {
      RegKey k;
      if (k.Open(fmt::format("{}\\{}", kAdapterClassKey, sub)) != ERROR_SUCCESS) continue;
      auto component = readText(k.Get(), L"ComponentId");
      if (!component || *component != kTapComponentId) continue;
      auto instance = readText(k.Get(), L"NetCfgInstanceId");
      if (!instance) continue;
      id = *instance;
    }
    // With an all-zero GUID, the adapter is matched by its connection Name, exactly and
    // case-sensitively, and an empty name matches nothing. Otherwise the Name is ignored and only
    // the GUID counts. Either way, the first match in enumeration order wins.
    if (guid.IsZero()) {
      if (name.empty()) continue;
      RegKey conn;
      if (conn.Open(ConnectionKeyPath(id)) != ERROR_SUCCESS) continue;
      auto connection = readText(conn.Get(), L"Name");
      if (connection && *connection == name) return id;
      continue;
    }
    // Windows writes the identifier in braces; the requested GUID matches it either way.
    if (InstanceMatchesGUID(id, guid)) return id;
  }
  return Fail(NewError("TAP adapter not found (Name: {}, GUID: {})", name, guid.String()));
}

Result<HANDLE> openTapDevice(const std::string& path) {
  auto wpath = win32::ToUTF16(path);
  if (!wpath) return Fail(wpath.error());
  HANDLE h =
      CreateFileW(wpath->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const Error cause = win32::SystemError(GetLastError());
    return Fail(Error::WrapText(
        cause, fmt::format("failed to open TAP device at {}: {}", path, cause.Text())));
  }
  return h;
}

Result<std::array<uint8_t, 6>> getMacAddress(const TapSystem& sys, HANDLE device) {
  std::array<uint8_t, 6> mac{};
  // The driver takes the same 6-byte buffer as input and output.
  if (auto st = sys.io_control(device, kTapGetMac, mac, mac); !st) return Fail(st.error());
  return mac;
}

Status setStatus(const TapSystem& sys, HANDLE device, bool connected) {
  const auto in = MediaStatusInput(connected);
  return sys.io_control(device, kTapSetMediaStatus, in, {});
}

Status setTUN(const TapSystem& sys, HANDLE device, const IP& address,
              const std::optional<IPNet>& subnet) {
  auto in = TunConfigInput(address, subnet);
  if (!in) return Fail(in.error());
  return sys.io_control(device, kTapConfigTun, *in, {});
}

Result<std::string> findInterfaceNameByMAC(const TapSystem& sys, std::span<const uint8_t> mac) {
  auto list = sys.interfaces();
  if (!list) return Fail(list.error());
  for (const winapi::NetInterface& i : *list) {
    // Only the first 6 bytes are compared, so a longer hardware address matches on its prefix. An
    // address shorter than 6 bytes never matches, and the first match in the list wins.
    if (i.hardware_address.size() >= 6 && mac.size() >= 6 &&
        std::memcmp(i.hardware_address.data(), mac.data(), 6) == 0) {
      return i.name;
    }
  }
  return Fail("interface name not found for MAC");
}

Result<std::unique_ptr<OpenVPNAdapter>> NewOpenVPNAdapter(std::string_view name, const IP& address,
                                                          const std::optional<IPNet>& subnet,
                                                          bool tun, const GUID& guid,
                                                          const TapSystem& sys) {
  auto id = findDeviceID(name, guid);
  if (!id) return Fail(id.error());
  auto dev = sys.open_device(TapDevicePath(*id));
  if (!dev) return Fail(dev.error());

  // From here on every failure closes the device.
  struct Closer {
    const TapSystem& sys;
    HANDLE h;
    bool keep = false;
    ~Closer() {
      // Runs on every return before keep is set, so each failure below closes the handle through
      // the same TapSystem that opened it.
      if (!keep) sys.close_device(h);
    }
  } closer{sys, *dev};

  auto mac = getMacAddress(sys, *dev);
  if (!mac) return Fail(Error::Wrap(mac.error(), "failed to get MAC from TAP device"));
  std::string ifname(name);
  // No matching interface is not an error: the adapter then keeps the requested name, which
  // GetAdapterIndex later looks up.
  if (auto found = findInterfaceNameByMAC(sys, *mac)) ifname = *found;
  if (auto st = setStatus(sys, *dev, true); !st) {
    return Fail(Error::Wrap(st.error(), "failed to set TAP status to up"));
  }
  // Only a tun adapter receives the addresses; TunConfigInput accepts IPv4 only, so an IPv6
  // address fails here and closes the device.
  if (tun) {
    if (auto st = setTUN(sys, *dev, address, subnet); !st) {
      return Fail(Error::Wrap(st.error(), "failed to configure TUN IP"));
    }
  }
  // The GUID stored in the adapter is always the one parsed from the registry, even when the
  // caller passed an all-zero GUID.
  auto g = InstanceGUID(*id);
  if (!g) return Fail(Error::Wrap(g.error(), "invalid GUID from registry"));
  // Set only once every step has succeeded, so ownership of the handle moves to the adapter.
  closer.keep = true;
  return std::make_unique<OpenVPNAdapter>(*dev, std::move(ifname), *g, sys);
}

Result<std::unique_ptr<OpenVPNAdapter>> NewOpenVPNAdapter(std::string_view name, const IP& address,
                                                          const std::optional<IPNet>& subnet,
                                                          bool tun, const GUID& guid) {
  return NewOpenVPNAdapter(name, address, subnet, tun, guid, NativeTapSystem());
}

// --- OpenVPNAdapter ---

OpenVPNAdapter::OpenVPNAdapter(HANDLE file, std::string name, GUID guid, TapSystem sys)
    : file_(file), name_(std::move(name)), guid_(guid), sys_(std::move(sys)) {}

OpenVPNAdapter::~OpenVPNAdapter() { (void)Close(); }

Status OpenVPNAdapter::Close() {
  // exchange lets only the first call go on; every later call, including the destructor's, returns
  // Ok at once.
  if (closed_.exchange(true)) return Ok();
  if (file_ == nullptr || file_ == INVALID_HANDLE_VALUE) return Fail("invalid argument");
  // Operations in flight see `closed` within one wait slice, cancel themselves and leave;
  // the device is closed only after that.
  AcquireSRWLockExclusive(&lock_);
  // Reached only after every transfer holding lock_ shared has left. Setting file_ to
  // INVALID_HANDLE_VALUE under the same lock makes any transfer that takes the lock afterwards
  // fail with ErrFileClosed.
  sys_.close_device(file_);
  file_ = INVALID_HANDLE_VALUE;
  ReleaseSRWLockExclusive(&lock_);
  return Ok();
}

Result<GUID> OpenVPNAdapter::GetAdapterGUID() { return guid_; }

Result<int> OpenVPNAdapter::GetAdapterIndex() {
  auto list = sys_.interfaces();
  if (!list) return Fail(Error::Wrap(list.error(), "unable to retrieve adapter index"));
  for (const winapi::NetInterface& i : *list) {
    if (i.name == name_) return i.index;
  }
  return Fail(Error::Wrap(Error("no such network interface"), "unable to retrieve adapter index"));
}

Result<LUID> OpenVPNAdapter::GetAdapterLUID() {
  if (sys_.ip == nullptr || sys_.ip->ConvertInterfaceGuidToLuid == nullptr) {
    return Fail(winapi::MissingProc("ConvertInterfaceGuidToLuid"));
  }
  const auto g = std::bit_cast<::GUID>(guid_);
  NET_LUID luid{};
  if (const DWORD st = sys_.ip->ConvertInterfaceGuidToLuid(&g, &luid); st != 0) {
    return Fail(NewError("ConvertInterfaceGuidToLuid failed: {}", st));
  }
  return NewLUID(luid.Value);
}

Result<std::string> OpenVPNAdapter::GetAdapterName() { return name_; }

std::optional<NativeHandle> OpenVPNAdapter::GetFD() {
  if (closed_.load()) return std::nullopt;
  return reinterpret_cast<NativeHandle>(file_);
}

Result<size_t> OpenVPNAdapter::transfer(bool read, void* data, size_t len) {
  if (closed_.load()) return Fail(ErrFileClosed());
  SharedLock lock(&lock_);
  // Checked again under the lock, because Close may have closed the handle between the first check
  // and acquiring the lock.
  if (closed_.load() || file_ == INVALID_HANDLE_VALUE) return Fail(ErrFileClosed());
  // One event for this one overlapped operation.
  const win32::OwnedHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done.Valid()) return Fail(win32::SystemError(GetLastError()));
  OVERLAPPED ov{};
  ov.hEvent = done.Get();
  // ReadFile and WriteFile take a 32-bit length, so larger buffers are cut: a 5 GiB span is
  // requested as MAXDWORD (4294967295) bytes, and the returned count tells how much moved.
  const DWORD want = static_cast<DWORD>(std::min<size_t>(len, MAXDWORD));
  const BOOL started =
      read ? ReadFile(file_, data, want, nullptr, &ov) : WriteFile(file_, data, want, nullptr, &ov);
  if (!started) {
    const DWORD err = GetLastError();
    if (err != ERROR_IO_PENDING) return Fail(win32::SystemError(err));
  }
  DWORD n = 0;
  for (;;) {
    const DWORD w = WaitForSingleObject(done.Get(), kWaitSliceMs);
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_FAILED || closed_.load()) {
      const DWORD err = GetLastError();
      // On a closed adapter the pending operation is cancelled rather than left running, so a read
      // that might never complete does not hold off Close's exclusive lock.
      CancelIoEx(file_, &ov);
      GetOverlappedResult(file_, &ov, &n, TRUE);  // the buffer is ours again after this
      if (w == WAIT_FAILED) return Fail(win32::SystemError(err));
      return Fail(ErrFileClosed());
    }
  }
  if (!GetOverlappedResult(file_, &ov, &n, FALSE)) return Fail(win32::SystemError(GetLastError()));
  return size_t{n};
}

Result<size_t> OpenVPNAdapter::Read(std::span<uint8_t> buf) {
  return transfer(true, buf.data(), buf.size());
}

Result<size_t> OpenVPNAdapter::Write(std::span<const uint8_t> packet) {
  return transfer(false, const_cast<uint8_t*>(packet.data()), packet.size());
}

}  // namespace veyra::adapter::openvpn
