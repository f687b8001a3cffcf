// IP Helper change notifications: NotifyRouteChange2 for IPv4 routes (only default routes
// count) and NotifyIpInterfaceChange for IPv4 interfaces. Both are looked up by name in
// iphlpapi.dll; the system calls back on a thread of its own, and CancelMibChangeNotify2
// returns only after a callback under way has finished.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include "client/core/network_watch.h"
#include "shared/base/win32.h"

namespace veyra::core {

namespace {

using NotifyRouteChange2Fn = DWORD(WINAPI*)(ADDRESS_FAMILY, PIPFORWARD_CHANGE_CALLBACK, PVOID,
                                            BOOLEAN, HANDLE*);
using NotifyIpInterfaceChangeFn = DWORD(WINAPI*)(ADDRESS_FAMILY, PIPINTERFACE_CHANGE_CALLBACK,
                                                 PVOID, BOOLEAN, HANDLE*);
using CancelMibChangeNotify2Fn = DWORD(WINAPI*)(HANDLE);

template <typename F>
Result<F> bind(const char* name) {
  auto p = win32::SystemProc(L"iphlpapi.dll", name);
  if (!p || *p == nullptr)
    return Fail(NewError("failed to find procedure {} in iphlpapi.dll", name));
  return reinterpret_cast<F>(*p);
}

class IpHelperWatch final : public NetworkWatch {
 public:
  explicit IpHelperWatch(std::function<void()> onChange, CancelMibChangeNotify2Fn cancel)
      : onChange_(std::move(onChange)), cancel_(cancel) {}
  ~IpHelperWatch() override {
    if (route_ != nullptr) cancel_(route_);
    if (iface_ != nullptr) cancel_(iface_);
  }

  static VOID WINAPI onRoute(PVOID ctx, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE) {
    // A null row: the notifications overflowed; something changed.
    if (row == nullptr || row->DestinationPrefix.PrefixLength == 0) {
      static_cast<IpHelperWatch*>(ctx)->onChange_();
    }
  }
  static VOID WINAPI onInterface(PVOID ctx, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE type) {
    if (type != MibInitialNotification) static_cast<IpHelperWatch*>(ctx)->onChange_();
  }

  std::function<void()> onChange_;
  CancelMibChangeNotify2Fn cancel_;
  HANDLE route_ = nullptr;
  HANDLE iface_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<NetworkWatch>> WatchNetwork(std::function<void()> onChange) {
  auto notifyRoute = bind<NotifyRouteChange2Fn>("NotifyRouteChange2");
  if (!notifyRoute) return Fail(notifyRoute.error());
  auto notifyIface = bind<NotifyIpInterfaceChangeFn>("NotifyIpInterfaceChange");
  if (!notifyIface) return Fail(notifyIface.error());
  auto cancel = bind<CancelMibChangeNotify2Fn>("CancelMibChangeNotify2");
  if (!cancel) return Fail(cancel.error());
  auto w = std::make_unique<IpHelperWatch>(std::move(onChange), *cancel);
  if (DWORD st = (*notifyRoute)(AF_INET, &IpHelperWatch::onRoute, w.get(), FALSE, &w->route_);
      st != NO_ERROR) {
    return Fail(Error::Wrap(win32::SystemError(st), "NotifyRouteChange2"));
  }
  if (DWORD st = (*notifyIface)(AF_INET, &IpHelperWatch::onInterface, w.get(), FALSE, &w->iface_);
      st != NO_ERROR) {
    return Fail(Error::Wrap(win32::SystemError(st), "NotifyIpInterfaceChange"));
  }
  return std::unique_ptr<NetworkWatch>(std::move(w));
}

}  // namespace veyra::core
