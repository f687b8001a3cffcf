// A test-only iphlpapi.dll for the Wine prefix of the Windows end-to-end tests. Wine's IP
// Helper lacks the functions that give an adapter its address, IPv4 MTU and DNS servers,
// and it knows nothing of the adapters our stand-in wintun.dll makes (they exist only in
// that library). This library stands in for exactly that:
//
// - The functions Wine lacks (InitializeUnicastIpAddressEntry, CreateUnicastIpAddressEntry,
//   Get/SetIpInterfaceEntry, Get/Set/FreeInterfaceDnsSettings) are played here.
// - The functions Wine has, called about a stand-in adapter (GetIfEntry, SetIfEntry,
//   ConvertInterfaceLuidToIndex, ConvertInterfaceLuidToGuid), are answered here; about any
//   other interface they go to Wine's own.
// - Every other export is forwarded to Wine's own library, copied into the prefix's system
//   folder as veyra-wine-iphlpapi.dll (the export list is made from Wine's at build time).
//
// Every change the program asks for is appended as one line to the file named by
// VEYRA_IPHLPAPI_STANDIN_LOG, for the test to assert:
//   CreateUnicastIpAddressEntry <adapter> address=<ip>/<prefix>
//   SetIfEntry <adapter> mtu=<n> admin=up|down
//   SetIpInterfaceEntry <adapter> family=<n> mtu=<n>
//   SetInterfaceDnsSettings <adapter> nameservers=<text> flags=0x<hex>
// and calls that were refused as "<function> refused <code>".
//
// A stand-in adapter is one the loaded wintun.dll (our stand-in) describes; its interface
// index is kIndexBase plus the LUID's NetLuidIndex.
//
// Thread safety: one lock guards the state; every export may be called from any thread.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "adapter/winapi/dns_settings.h"
#include "adapter/wintun/standin/control.h"

#define STANDIN_EXPORT extern "C" __declspec(dllexport)

namespace {

using veyra::adapter::winapi::dnsInterfaceSettings;
using veyra::adapter::winapi::kDnsInterfaceSettingsVersion1;

constexpr DWORD kIndexBase = 0x10000;
constexpr ULONG64 kIfTypeVirtual = 53;

struct Adapter {
  DWORD mtu = 1500;  // the link's
  DWORD admin = MIB_IF_ADMIN_STATUS_DOWN;
  ULONG ipv4_mtu = 1500;
};

std::mutex g_lock;
std::map<ULONG64, Adapter>& adapters() {
  static std::map<ULONG64, Adapter> m;
  return m;
}

std::string narrow(const wchar_t* w) {
  if (w == nullptr) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void record(const std::string& line) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"VEYRA_IPHLPAPI_STANDIN_LOG", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
}

// Wine's own function of that name, or null.
void* wine(const char* name) {
  static HMODULE real = LoadLibraryW(L"veyra-wine-iphlpapi.dll");
  return real != nullptr ? reinterpret_cast<void*>(GetProcAddress(real, name)) : nullptr;
}

// The stand-in adapter with this LUID: its name and GUID, from the loaded wintun.dll.
struct Described {
  std::string name;
  ::GUID guid{};
};
bool describe(ULONG64 luid, Described* out) {
  if ((luid >> 48) != kIfTypeVirtual) return false;
  auto control = veyra::adapter::wintun::standin::BindControl(GetModuleHandleW(L"wintun.dll"));
  if (!control) return false;
  wchar_t name[256];
  ::GUID guid{};
  if (control->DescribeAdapter(luid, name, 256, nullptr, 0, &guid, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  if (out != nullptr) *out = {narrow(name), guid};
  return true;
}

ULONG64 luidOfIndex(DWORD index) {
  if (index <= kIndexBase) return 0;
  return kIfTypeVirtual << 48 | ULONG64{(index - kIndexBase) & 0xffffff} << 24;
}

// The stand-in adapter whose GUID this is; 0 for none.
ULONG64 luidOfGuid(const ::GUID& guid) {
  auto control = veyra::adapter::wintun::standin::BindControl(GetModuleHandleW(L"wintun.dll"));
  if (!control) return 0;
  // The stand-in numbers its adapters upwards from a small start in the order they were
  // made, and a test makes few: the first 64K NetLuidIndex values cover them.
  for (ULONG64 i = 1; i < 0x10000; ++i) {
    const ULONG64 luid = kIfTypeVirtual << 48 | i << 24;
    ::GUID g{};
    if (control->DescribeAdapter(luid, nullptr, 0, nullptr, 0, &g, nullptr) == ERROR_SUCCESS &&
        std::memcmp(&g, &guid, sizeof guid) == 0) {
      return luid;
    }
  }
  return 0;
}

std::string addressText(const SOCKADDR_INET& a) {
  char buf[64] = "?";
  if (a.si_family == AF_INET) {
    inet_ntop(AF_INET, &a.Ipv4.sin_addr, buf, sizeof buf);
  } else if (a.si_family == AF_INET6) {
    inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

STANDIN_EXPORT VOID WINAPI InitializeUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW row) {
  if (row == nullptr) return;
  std::memset(row, 0, sizeof(*row));
  row->PrefixOrigin = IpPrefixOriginUnchanged;
  row->SuffixOrigin = IpSuffixOriginUnchanged;
  row->ValidLifetime = 0xffffffff;  // infinite
  row->PreferredLifetime = 0xffffffff;
  row->OnLinkPrefixLength = 0xff;  // unspecified
}

STANDIN_EXPORT DWORD WINAPI CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(g_lock);
  Described d;
  if (!describe(row->InterfaceLuid.Value, &d)) {
    record("CreateUnicastIpAddressEntry refused " + std::to_string(ERROR_NOT_FOUND));
    return ERROR_NOT_FOUND;
  }
  const int max = row->Address.si_family == AF_INET ? 32 : 128;
  if ((row->Address.si_family != AF_INET && row->Address.si_family != AF_INET6) ||
      row->OnLinkPrefixLength > max) {
    record("CreateUnicastIpAddressEntry refused " + std::to_string(ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  adapters()[row->InterfaceLuid.Value];
  record("CreateUnicastIpAddressEntry " + d.name + " address=" + addressText(row->Address) + "/" +
         std::to_string(row->OnLinkPrefixLength));
  return ERROR_SUCCESS;
}

namespace {

// GetIfEntry and SetIfEntry: `row` about a stand-in adapter goes to onStandin(luid,
// described) under the lock; about any other interface, to Wine's function `name`.
template <typename F>
DWORD ifRowCall(const char* name, PMIB_IFROW row, F onStandin) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  const ULONG64 luid = luidOfIndex(row->dwIndex);
  {
    std::lock_guard lock(g_lock);
    Described d;
    if (luid != 0 && describe(luid, &d)) return onStandin(luid, d);
  }
  auto real = reinterpret_cast<DWORD(WINAPI*)(PMIB_IFROW)>(wine(name));
  return real != nullptr ? real(row) : ERROR_NOT_SUPPORTED;
}

}  // namespace

STANDIN_EXPORT DWORD WINAPI GetIfEntry(PMIB_IFROW row) {
  return ifRowCall("GetIfEntry", row, [row](ULONG64 luid, const Described& d) -> DWORD {
    const Adapter& a = adapters()[luid];
    const DWORD index = row->dwIndex;
    std::memset(row, 0, sizeof(*row));
    row->dwIndex = index;
    MultiByteToWideChar(CP_UTF8, 0, d.name.c_str(), -1, row->wszName, MAX_INTERFACE_NAME_LEN);
    row->dwType = IF_TYPE_PROP_VIRTUAL;
    row->dwMtu = a.mtu;
    row->dwAdminStatus = a.admin;
    row->dwOperStatus = a.admin == MIB_IF_ADMIN_STATUS_UP ? IF_OPER_STATUS_OPERATIONAL
                                                          : IF_OPER_STATUS_NON_OPERATIONAL;
    return ERROR_SUCCESS;
  });
}

STANDIN_EXPORT DWORD WINAPI SetIfEntry(PMIB_IFROW row) {
  return ifRowCall("SetIfEntry", row, [row](ULONG64 luid, const Described& d) -> DWORD {
    if (row->dwAdminStatus != MIB_IF_ADMIN_STATUS_UP &&
        row->dwAdminStatus != MIB_IF_ADMIN_STATUS_DOWN) {
      record("SetIfEntry refused " + std::to_string(ERROR_INVALID_PARAMETER));
      return ERROR_INVALID_PARAMETER;
    }
    Adapter& a = adapters()[luid];
    a.mtu = row->dwMtu;
    a.admin = row->dwAdminStatus;
    record("SetIfEntry " + d.name + " mtu=" + std::to_string(a.mtu) +
           " admin=" + (a.admin == MIB_IF_ADMIN_STATUS_UP ? "up" : "down"));
    return ERROR_SUCCESS;
  });
}

namespace {

// GetIpInterfaceEntry and SetIpInterfaceEntry: only the IPv4 settings of a stand-in adapter
// are kept; `row` about one goes to onStandin(described) under the lock.
template <typename F>
DWORD ipInterfaceCall(PMIB_IPINTERFACE_ROW row, F onStandin) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(g_lock);
  Described d;
  if (row->Family != AF_INET || !describe(row->InterfaceLuid.Value, &d)) return ERROR_NOT_FOUND;
  return onStandin(d);
}

}  // namespace

STANDIN_EXPORT DWORD WINAPI GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  return ipInterfaceCall(row, [row](const Described&) -> DWORD {
    const Adapter& a = adapters()[row->InterfaceLuid.Value];
    const NET_LUID luid = row->InterfaceLuid;
    std::memset(row, 0, sizeof(*row));
    row->Family = AF_INET;
    row->InterfaceLuid = luid;
    row->InterfaceIndex = kIndexBase + static_cast<DWORD>((luid.Value >> 24) & 0xffffff);
    row->UseAutomaticMetric = TRUE;
    row->Metric = 5;
    row->NlMtu = a.ipv4_mtu;
    row->SitePrefixLength = 64;  // as Windows reads it back; a set with it is refused
    row->Connected = a.admin == MIB_IF_ADMIN_STATUS_UP;
    return ERROR_SUCCESS;
  });
}

STANDIN_EXPORT DWORD WINAPI SetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  return ipInterfaceCall(row, [row](const Described& d) -> DWORD {
    if (row->SitePrefixLength != 0 || row->NlMtu < 576 || row->NlMtu > 65535) {
      record("SetIpInterfaceEntry refused " + std::to_string(ERROR_INVALID_PARAMETER));
      return ERROR_INVALID_PARAMETER;
    }
    adapters()[row->InterfaceLuid.Value].ipv4_mtu = row->NlMtu;
    record("SetIpInterfaceEntry " + d.name + " family=" + std::to_string(row->Family) +
           " mtu=" + std::to_string(row->NlMtu));
    return ERROR_SUCCESS;
  });
}

STANDIN_EXPORT DWORD WINAPI GetInterfaceDnsSettings(::GUID guid, dnsInterfaceSettings* s) {
  if (s == nullptr || s->Version != kDnsInterfaceSettingsVersion1) {
    return ERROR_INVALID_PARAMETER;
  }
  std::lock_guard lock(g_lock);
  if (luidOfGuid(guid) == 0) return ERROR_NOT_FOUND;
  const ULONG version = s->Version;
  std::memset(s, 0, sizeof(*s));
  s->Version = version;
  return ERROR_SUCCESS;
}

STANDIN_EXPORT DWORD WINAPI SetInterfaceDnsSettings(::GUID guid, const dnsInterfaceSettings* s) {
  if (s == nullptr || s->Version != kDnsInterfaceSettingsVersion1) {
    return ERROR_INVALID_PARAMETER;
  }
  std::lock_guard lock(g_lock);
  const ULONG64 luid = luidOfGuid(guid);
  Described d;
  if (luid == 0 || !describe(luid, &d)) return ERROR_NOT_FOUND;
  char flags[32];
  std::snprintf(flags, sizeof flags, "0x%llx", static_cast<unsigned long long>(s->Flags));
  record("SetInterfaceDnsSettings " + d.name + " nameservers=" + narrow(s->NameServer) +
         " flags=" + flags);
  return ERROR_SUCCESS;
}

// GetInterfaceDnsSettings hands out no memory of its own here.
STANDIN_EXPORT VOID WINAPI FreeInterfaceDnsSettings(dnsInterfaceSettings*) {}

STANDIN_EXPORT DWORD WINAPI ConvertInterfaceLuidToIndex(const NET_LUID* luid, PNET_IFINDEX index) {
  if (luid == nullptr || index == nullptr) return ERROR_INVALID_PARAMETER;
  {
    std::lock_guard lock(g_lock);
    if (describe(luid->Value, nullptr)) {
      *index = kIndexBase + static_cast<DWORD>((luid->Value >> 24) & 0xffffff);
      return ERROR_SUCCESS;
    }
  }
  auto real = reinterpret_cast<DWORD(WINAPI*)(const NET_LUID*, PNET_IFINDEX)>(
      wine("ConvertInterfaceLuidToIndex"));
  return real != nullptr ? real(luid, index) : ERROR_FILE_NOT_FOUND;
}

STANDIN_EXPORT DWORD WINAPI ConvertInterfaceLuidToGuid(const NET_LUID* luid, ::GUID* guid) {
  if (luid == nullptr || guid == nullptr) return ERROR_INVALID_PARAMETER;
  {
    std::lock_guard lock(g_lock);
    Described d;
    if (describe(luid->Value, &d)) {
      *guid = d.guid;
      return ERROR_SUCCESS;
    }
  }
  auto real = reinterpret_cast<DWORD(WINAPI*)(const NET_LUID*, ::GUID*)>(
      wine("ConvertInterfaceLuidToGuid"));
  return real != nullptr ? real(luid, guid) : ERROR_FILE_NOT_FOUND;
}
