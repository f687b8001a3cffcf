// The IP Helper (iphlpapi.dll) functions of the Windows adapter bindings, looked up by name
// at first use. A function the running system lacks (Wine, older Windows) stays null, and
// the caller answers with MissingProc(name) instead of ending the process. Tests hand the
// bindings a table of their own.
//
// Windows only. Thread safety: IpHelper() binds once (thread safe) and the table is
// read-only afterwards.
#pragma once

// Winsock 2 before windows.h (which would bring the old winsock.h otherwise).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "adapter/winapi/dns_settings.h"
#include "shared/base/error.h"

namespace veyra::adapter::winapi {

struct IpHelperFunctions {
  DWORD(WINAPI* GetIfEntry)(PMIB_IFROW) = nullptr;
  DWORD(WINAPI* SetIfEntry)(PMIB_IFROW) = nullptr;
  VOID(WINAPI* InitializeUnicastIpAddressEntry)(PMIB_UNICASTIPADDRESS_ROW) = nullptr;
  DWORD(WINAPI* CreateUnicastIpAddressEntry)(const MIB_UNICASTIPADDRESS_ROW*) = nullptr;
  DWORD(WINAPI* GetInterfaceDnsSettings)(::GUID, dnsInterfaceSettings*) = nullptr;
  DWORD(WINAPI* SetInterfaceDnsSettings)(::GUID, const dnsInterfaceSettings*) = nullptr;
  VOID(WINAPI* FreeInterfaceDnsSettings)(dnsInterfaceSettings*) = nullptr;
  DWORD(WINAPI* ConvertInterfaceLuidToGuid)(const NET_LUID*, ::GUID*) = nullptr;
  DWORD(WINAPI* ConvertInterfaceLuidToIndex)(const NET_LUID*, PNET_IFINDEX) = nullptr;
  DWORD(WINAPI* ConvertInterfaceGuidToLuid)(const ::GUID*, PNET_LUID) = nullptr;
  ULONG(WINAPI* GetAdaptersAddresses)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG) = nullptr;
  // The interface's IP settings of one family (the IPv4 MTU lives here, not in MIB_IFROW).
  DWORD(WINAPI* GetIpInterfaceEntry)(PMIB_IPINTERFACE_ROW) = nullptr;
  DWORD(WINAPI* SetIpInterfaceEntry)(PMIB_IPINTERFACE_ROW) = nullptr;
  // The routing table of one family, released with FreeMibTable.
  DWORD(WINAPI* GetIpForwardTable2)(ADDRESS_FAMILY, PMIB_IPFORWARD_TABLE2*) = nullptr;
  VOID(WINAPI* FreeMibTable)(PVOID) = nullptr;
};

// The running system's functions (bound on the first call).
const IpHelperFunctions& IpHelper();

// "failed to find procedure <name> in iphlpapi.dll": the error for a null entry.
Error MissingProc(const char* name);

// The adapter list of GetAdaptersAddresses in a buffer of its own: first with first_size
// bytes; when the call answers ERROR_BUFFER_OVERFLOW with a larger size, once more with
// that size. Any other failure, or an overflow whose size did not grow, is the system
// error for the status. The list starts at the front of the buffer (empty: no adapter).
struct AdapterList {
  std::vector<uint64_t> storage;  // 8-byte aligned, as the records need
  const IP_ADAPTER_ADDRESSES* First() const {
    return storage.empty() ? nullptr
                           : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(storage.data());
  }
};
Result<AdapterList> GetAdapterList(const IpHelperFunctions& ip, ULONG family, ULONG flags,
                                   ULONG first_size);

// A network interface as the system lists it.
struct NetInterface {
  std::string name;  // the connection name shown to the user
  int index = 0;
  std::vector<uint8_t> hardware_address;
};
// Every interface of the system (GetAdaptersAddresses, both address families).
Result<std::vector<NetInterface>> ListInterfaces(const IpHelperFunctions& ip);

}  // namespace veyra::adapter::winapi
