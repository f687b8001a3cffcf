// Our stand-in wintun.dll loaded straight from the build (whatever library the build
// holds), its function table and control interface, and IP Helper conversions that answer
// from the stand-in's own adapter table.
#pragma once

#include "adapter/wintun/standin/control.h"
#include "adapter/wintun/wintun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace veyra::adapter::testing {

struct StandIn {
  HMODULE module = nullptr;
  wintun::WintunFunctions fns;
  wintun::standin::Control control;

  static StandIn& Get() {
    static StandIn s = [] {
      StandIn x;
      x.module = LoadLibraryW(std::filesystem::path(VEYRA_STANDIN_DLL).wstring().c_str());
      EXPECT_NE(x.module, nullptr);
      auto fns = wintun::loadWintunFunctions(x.module);
      EXPECT_TRUE(fns) << (fns ? "" : fns.error().Text());
      if (fns) x.fns = *fns;
      auto control = wintun::standin::BindControl(x.module);
      EXPECT_TRUE(control);
      if (control) x.control = *control;
      return x;
    }();
    return s;
  }
};

// ConvertInterfaceLuidToGuid / ToIndex as the system would answer them for the stand-in's
// adapters: the GUID the adapter has, and its LUID index.
inline DWORD WINAPI standinLuidToGuid(const NET_LUID* luid, ::GUID* guid) {
  BOOL requested = FALSE;
  return StandIn::Get().control.DescribeAdapter(luid->Value, nullptr, 0, nullptr, 0, guid,
                                                &requested) == ERROR_SUCCESS
             ? ERROR_SUCCESS
             : ERROR_FILE_NOT_FOUND;
}
inline DWORD WINAPI standinLuidToIndex(const NET_LUID* luid, PNET_IFINDEX index) {
  ::GUID g{};
  if (standinLuidToGuid(luid, &g) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
  *index = static_cast<NET_IFINDEX>(luid->Info.NetLuidIndex);
  return ERROR_SUCCESS;
}
inline winapi::IpHelperFunctions StandInIpHelper() {
  winapi::IpHelperFunctions ip;
  ip.ConvertInterfaceLuidToGuid = standinLuidToGuid;
  ip.ConvertInterfaceLuidToIndex = standinLuidToIndex;
  return ip;
}

inline std::vector<uint8_t> Packet(size_t size, uint8_t seed) {
  std::vector<uint8_t> p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

}  // namespace veyra::adapter::testing
