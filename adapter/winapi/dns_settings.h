// DNS_INTERFACE_SETTINGS, version 1, as GetInterfaceDnsSettings and SetInterfaceDnsSettings
// take it (Windows 10 2004 and later; older SDK headers lack it). Shared by the bindings
// and the test stand-in of iphlpapi.dll, which must agree on its layout.
//
// Windows only. A plain record.
#pragma once

#include <windows.h>

namespace veyra::adapter::winapi {

struct dnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
inline constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;

}  // namespace veyra::adapter::winapi
