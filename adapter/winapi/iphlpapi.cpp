/*
 * Binds the IP Helper functions from iphlpapi.dll into one table on first use and builds
 * adapter-list helpers on top of any table passed in. IpHelper's table is a function-local static,
 * so binding happens once even with concurrent first callers. GetAdapterList and ListInterfaces
 * take the table as an argument, which lets them run against test tables.
 */
#include "adapter/winapi/iphlpapi.h"

#include "shared/base/win32.h"

namespace veyra::adapter::winapi {

namespace {

template <typename F>
void bind(F& slot, const char* name) {
  auto p = win32::SystemProc(L"iphlpapi.dll", name);
  // A missing procedure leaves the slot null instead of failing, so one absent export only
  // disables the callers that need it.
  slot = p ? reinterpret_cast<F>(*p) : nullptr;
}

}  // namespace

const IpHelperFunctions& IpHelper() {
  static const IpHelperFunctions table = [] {
    IpHelperFunctions t;
    bind(t.GetIfEntry, "GetIfEntry");
    bind(t.SetIfEntry, "SetIfEntry");
    bind(t.InitializeUnicastIpAddressEntry, "InitializeUnicastIpAddressEntry");
    bind(t.CreateUnicastIpAddressEntry, "CreateUnicastIpAddressEntry");
    bind(t.GetInterfaceDnsSettings, "GetInterfaceDnsSettings");
    bind(t.SetInterfaceDnsSettings, "SetInterfaceDnsSettings");
    bind(t.FreeInterfaceDnsSettings, "FreeInterfaceDnsSettings");
    bind(t.ConvertInterfaceLuidToGuid, "ConvertInterfaceLuidToGuid");
    bind(t.ConvertInterfaceLuidToIndex, "ConvertInterfaceLuidToIndex");
    bind(t.ConvertInterfaceGuidToLuid, "ConvertInterfaceGuidToLuid");
    bind(t.GetAdaptersAddresses, "GetAdaptersAddresses");
    bind(t.GetIpInterfaceEntry, "GetIpInterfaceEntry");
    bind(t.SetIpInterfaceEntry, "SetIpInterfaceEntry");
    bind(t.GetIpForwardTable2, "GetIpForwardTable2");
    bind(t.FreeMibTable, "FreeMibTable");
    return t;
  }();
  return table;
}

Error MissingProc(const char* name) {
  return NewError("failed to find procedure {} in iphlpapi.dll", name);
}

Result<AdapterList> GetAdapterList(const IpHelperFunctions& ip, ULONG family, ULONG flags,
                                   ULONG first_size) {
  if (ip.GetAdaptersAddresses == nullptr) return Fail(MissingProc("GetAdaptersAddresses"));
  AdapterList list;
  ULONG size = first_size;
  for (int attempt = 0;; ++attempt) {
    // The buffer is counted in 8-byte words, rounded up: 15000 bytes give 1875 words, 15001 give
    // 1876.
    list.storage.assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    const ULONG tried = size;
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.storage.data());
    const ULONG st = ip.GetAdaptersAddresses(family, flags, nullptr, first, &size);
    if (st == ERROR_SUCCESS) return list;
    // Only the first attempt may retry, and only when the call asked for more than was tried, so
    // the loop runs at most twice.
    if (st == ERROR_BUFFER_OVERFLOW && attempt == 0 && size > tried) continue;
    return Fail(win32::SystemError(st));
  }
}

Result<std::vector<NetInterface>> ListInterfaces(const IpHelperFunctions& ip) {
  // AF_UNSPEC lists adapters of both address families; 15000 bytes is the first buffer size tried.
  auto list = GetAdapterList(ip, AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, 15000);
  if (!list) return Fail(list.error());
  std::vector<NetInterface> out;
  for (const IP_ADAPTER_ADDRESSES* a = list->First(); a != nullptr; a = a->Next) {
    NetInterface n;
    n.name = a->FriendlyName != nullptr ? win32::FromUTF16(a->FriendlyName) : std::string();
    // An adapter whose IfIndex is zero takes its IPv6 index instead.
    n.index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    n.hardware_address.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace veyra::adapter::winapi
