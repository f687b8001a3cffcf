/*
 * Implements AdapterPlatform on Windows over a borrowed table of IP Helper function pointers, so
 * the system's table and a test table drive the same code. The two service factories hand off to
 * the Wintun and TAP-Windows bindings and wrap their errors. Each setter first resolves the
 * service's index, LUID or GUID, then checks that every function it needs is bound, then reads,
 * changes and writes back the system's row for that adapter. A null entry becomes MissingProc's
 * error before any system call is made.
 */
#include "adapter/platform_windows.h"

#include <bit>
#include <cstring>
#include <string>

#include "adapter/ip_config.h"
#include "adapter/openvpn/openvpn.h"
#include "adapter/wintun/wintun.h"
#include "shared/base/win32.h"

namespace veyra::adapter {

namespace {

Error wrapCode(DWORD code, std::string_view words) {
  return Error::Wrap(win32::SystemError(code), words);
}

::GUID toSystemGUID(const GUID& g) { return std::bit_cast<::GUID>(g); }

class WindowsPlatform final : public AdapterPlatform {
 public:
  // Keeps only a reference, so the table must outlive this object, as NewWindowsPlatform requires.
  explicit WindowsPlatform(const winapi::IpHelperFunctions& ip) : ip_(ip) {}

  Result<std::unique_ptr<corvelService>> NewWintunService(const Config& config) override {
    auto adapter = wintun::NewWintunAdapterWithGUID(config.AdapterName, config.AdapterTypeName,
                                                    config.AdapterGUID);
    if (!adapter) return Fail(Error::Wrap(adapter.error(), "failed to create wintun adapter"));
    auto session = (*adapter)->StartSession(config.RingBuffer);
    // A session that fails to start leaves the adapter created, so it is closed here; its Close
    // status is dropped because the session error is the one reported.
    if (!session) {
      (void)(*adapter)->Close();
      return Fail(Error::Wrap(session.error(), "failed to start wintun session"));
    }
    return std::unique_ptr<corvelService>(std::move(*session));
  }

  Result<std::unique_ptr<corvelService>> NewOpenVPNService(const Config& config) override {
    const UnicastConfig& u = *config.UnicastConfig;  // NewCorvelInterface checked it is there
    // The TUN flag is true only when the configured type is AdapterTypeTUN; any other type passes
    // false.
    auto tap = openvpn::NewOpenVPNAdapter(config.AdapterName, u.IP, u.IPNet,
                                          config.AdapterType == AdapterTypeTUN, config.AdapterGUID);
    if (!tap) return Fail(Error::Wrap(tap.error(), "failed to create openvpn adapter"));
    return std::unique_ptr<corvelService>(std::move(*tap));
  }

  Status SetUnicastIpAddressEntry(corvelService& service, const UnicastConfig& u) override {
    auto luid = service.GetAdapterLUID();
    if (!luid) return Fail(luid.error());
    // Both functions are checked before the row is built, so a missing one fails with its name and
    // nothing is written.
    if (ip_.InitializeUnicastIpAddressEntry == nullptr) {
      return Fail(winapi::MissingProc("InitializeUnicastIpAddressEntry"));
    }
    if (ip_.CreateUnicastIpAddressEntry == nullptr) {
      return Fail(winapi::MissingProc("CreateUnicastIpAddressEntry"));
    }
    MIB_UNICASTIPADDRESS_ROW row;
    ip_.InitializeUnicastIpAddressEntry(&row);  // the platform's defaults for every field

    auto addr = UnicastAddressOf(u.IP);
    if (!addr) return Fail(addr.error());
    // Only the family's member of the address union is set, zeroed first so port, flow and scope
    // fields stay zero; four or sixteen bytes are copied from UnicastAddressOf's result.
    if (addr->family == AddressFamily::IPv4) {
      row.Address.Ipv4 = sockaddr_in{};
      row.Address.Ipv4.sin_family = AF_INET;
      std::memcpy(&row.Address.Ipv4.sin_addr, addr->bytes.data(), 4);
    } else {
      row.Address.Ipv6 = sockaddr_in6{};
      row.Address.Ipv6.sin6_family = AF_INET6;
      std::memcpy(&row.Address.Ipv6.sin6_addr, addr->bytes.data(), 16);
    }
    auto prefix = PrefixLengthFromMask(u.IPNet ? u.IPNet->Mask() : std::span<const uint8_t>());
    if (!prefix) return Fail(prefix.error());

    // The row names the adapter by LUID alone; manual prefix and suffix origins mark the address
    // as set by hand rather than by DHCP or autoconfiguration.
    row.InterfaceLuid.Value = luid->ToUint64();
    row.OnLinkPrefixLength = static_cast<UINT8>(*prefix);
    row.PrefixOrigin = IpPrefixOriginManual;
    row.SuffixOrigin = IpSuffixOriginManual;
    row.DadState = static_cast<NL_DAD_STATE>(EffectiveDadState(u.DadState));

    const DWORD st = ip_.CreateUnicastIpAddressEntry(&row);
    // The address already on the adapter is what was asked for.
    if (st == ERROR_SUCCESS || st == kErrorObjectAlreadyExists) return Ok();
    // Other failures keep the system text and append the numeric status, as in "failed to create
    // unicast IP address config: <text> (error code: <status>)".
    const Error cause = win32::SystemError(st);
    return Fail(Error::WrapText(
        cause, fmt::format("failed to create unicast IP address config: {} (error code: {})",
                           cause.Text(), st)));
  }

  Status SetMTU(corvelService& service, int mtu) override {
    // The row from GetIfEntry is written back whole, so only dwMtu changes; if this write succeeds
    // and the IPv4 step below fails, the link MTU stays changed.
    auto row = readIfRow(service);
    if (!row) return Fail(row.error());
    row->dwMtu = static_cast<DWORD>(mtu);
    if (const DWORD st = ip_.SetIfEntry(&*row); st != 0)
      return Fail(wrapCode(st, "failed to set MTU"));
    // The interface row's MTU is the link's; the size the IPv4 stack sends through the
    // adapter is the IP interface's NlMtu, which only SetIpInterfaceEntry changes.
    return setIPv4MTU(service, mtu);
  }

  Status SetStatus(corvelService& service, InterfaceStatus status) override {
    // Any status other than StatusUp or StatusDown leaves dwAdminStatus as read, and the unchanged
    // row is still written back.
    auto row = readIfRow(service);
    if (!row) return Fail(row.error());
    if (status == StatusUp) row->dwAdminStatus = MIB_IF_ADMIN_STATUS_UP;
    if (status == StatusDown) row->dwAdminStatus = MIB_IF_ADMIN_STATUS_DOWN;
    if (const DWORD st = ip_.SetIfEntry(&*row); st != 0) {
      return Fail(wrapCode(st, "failed to set interface status"));
    }
    return Ok();
  }

  Status SetDNS(corvelService& service, const DNSConfig& d) override {
    auto guid = service.GetAdapterGUID();
    if (!guid) return Fail(guid.error());
    // Only Windows 10 2004 and later have these two.
    if (ip_.GetInterfaceDnsSettings == nullptr) {
      return Fail(Error::Wrap(winapi::MissingProc("GetInterfaceDnsSettings"),
                              "failed to get DNS settings"));
    }
    if (ip_.SetInterfaceDnsSettings == nullptr) {
      return Fail(Error::Wrap(winapi::MissingProc("SetInterfaceDnsSettings"),
                              "failed to set DNS settings"));
    }
    // The 16 bytes are reinterpreted as the system's GUID type, whose layout types.h asserts.
    const ::GUID g = toSystemGUID(*guid);
    winapi::dnsInterfaceSettings read{};
    // Version is set before the read so the system fills the version 1 layout of
    // dnsInterfaceSettings.
    read.Version = winapi::kDnsInterfaceSettingsVersion1;
    if (const DWORD st = ip_.GetInterfaceDnsSettings(g, &read); st != 0) {
      return Fail(wrapCode(st, "failed to get DNS settings"));
    }
    // The texts the system handed back are released on every way out.
    struct Release {
      const winapi::IpHelperFunctions& ip;
      winapi::dnsInterfaceSettings* s;
      // Runs on every return after a successful read; skipped when the table has no
      // FreeInterfaceDnsSettings.
      ~Release() {
        if (ip.FreeInterfaceDnsSettings != nullptr) ip.FreeInterfaceDnsSettings(s);
      }
    } release{ip_, &read};

    // PlanDnsSettings decides which of domain and server list change and which flags mark them; an
    // empty plan still makes the set call with the settings as read.
    const DnsSettingsPlan plan = PlanDnsSettings(d);
    winapi::dnsInterfaceSettings submit = read;  // what steps below do not touch, as read
    std::wstring domain;
    std::wstring servers;
    if (plan.domain) {
      auto w = win32::ToUTF16(*plan.domain);
      if (!w) return Fail(Error::Wrap(w.error(), "failed to convert domain to UTF16"));
      domain = std::move(*w);
      // submit points into domain, which must stay alive until the set call below returns; the
      // same holds for servers.
      submit.Domain = domain.data();
    }
    if (plan.name_servers) {
      auto w = win32::ToUTF16(*plan.name_servers);
      if (!w) return Fail(Error::Wrap(w.error(), "failed to convert DNS servers to UTF16"));
      servers = std::move(*w);
      submit.NameServer = servers.data();
    }
    // Flags read back are kept and the plan's flags are added, so a field flagged before stays
    // flagged.
    submit.Flags |= plan.flags;
    if (const DWORD st = ip_.SetInterfaceDnsSettings(g, &submit); st != 0) {
      return Fail(wrapCode(st, "failed to set DNS settings"));
    }
    return Ok();
  }

 private:
  // The interface's MIB_IFROW: index from the service, then GetIfEntry.
  Result<MIB_IFROW> readIfRow(corvelService& service) {
    auto index = service.GetAdapterIndex();
    if (!index) return Fail(index.error());
    if (ip_.GetIfEntry == nullptr) return Fail(winapi::MissingProc("GetIfEntry"));
    // SetIfEntry is checked here too because both callers write the row back.
    if (ip_.SetIfEntry == nullptr) return Fail(winapi::MissingProc("SetIfEntry"));
    MIB_IFROW row{};
    row.dwIndex = static_cast<DWORD>(*index);
    if (const DWORD st = ip_.GetIfEntry(&row); st != 0) {
      return Fail(wrapCode(st, "failed to retrieve interface entry"));
    }
    return row;
  }

  // The adapter's IPv4 interface: read, NlMtu changed, written back.
  Status setIPv4MTU(corvelService& service, int mtu) {
    auto luid = service.GetAdapterLUID();
    if (!luid) return Fail(luid.error());
    if (ip_.GetIpInterfaceEntry == nullptr) return Fail(winapi::MissingProc("GetIpInterfaceEntry"));
    if (ip_.SetIpInterfaceEntry == nullptr) return Fail(winapi::MissingProc("SetIpInterfaceEntry"));
    MIB_IPINTERFACE_ROW row{};
    // Family and LUID together select the IPv4 row; the read fills every other field, so the write
    // changes only NlMtu and SitePrefixLength.
    row.Family = AF_INET;
    row.InterfaceLuid.Value = luid->ToUint64();
    if (const DWORD st = ip_.GetIpInterfaceEntry(&row); st != 0) {
      return Fail(wrapCode(st, "failed to retrieve IPv4 interface entry"));
    }
    row.NlMtu = static_cast<ULONG>(mtu);
    // Read back for IPv4 it carries a site prefix length that the set call refuses.
    row.SitePrefixLength = 0;
    if (const DWORD st = ip_.SetIpInterfaceEntry(&row); st != 0) {
      return Fail(wrapCode(st, "failed to set IPv4 MTU"));
    }
    return Ok();
  }

  const winapi::IpHelperFunctions& ip_;
};

}  // namespace

std::unique_ptr<AdapterPlatform> NewWindowsPlatform(const winapi::IpHelperFunctions& ip) {
  return std::make_unique<WindowsPlatform>(ip);
}

AdapterPlatform& NativePlatform() {
  // IpHelper() returns a function-local static table, so the reference this platform keeps
  // outlives it; both are built once, on the first call.
  static const std::unique_ptr<AdapterPlatform> platform = NewWindowsPlatform(winapi::IpHelper());
  return *platform;
}

}  // namespace veyra::adapter
