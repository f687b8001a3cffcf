// The adapter front on Linux: DriverTypeWintun is served by the kernel's TUN driver (the
// same kind of layer-3 packet service), the address, MTU and link state go through
// rtnetlink, and the DNS servers through systemd-resolved's `resolvectl`.
#include <cerrno>
#include <cstring>

#include "adapter/interface.h"
#include "adapter/ip_config.h"
#include "adapter/linux/netlink.h"
#include "adapter/linux/tun_device.h"
#include "adapter/platform.h"
#include "shared/utils/exec.h"

namespace veyra::adapter {

namespace {

Error errnoError(int err) { return Error(std::strerror(err)); }

class LinuxPlatform final : public AdapterPlatform {
 public:
  Result<std::unique_ptr<corvelService>> NewWintunService(const Config& config) override {
    // The type name and ring size are Wintun's; a TUN device has neither.
    auto dev = TunDevice::Create(config.AdapterName, config.AdapterGUID);
    if (!dev) return Fail(Error::Wrap(dev.error(), "failed to create tun adapter"));
    return std::unique_ptr<corvelService>(std::move(*dev));
  }

  Result<std::unique_ptr<corvelService>> NewOpenVPNService(const Config&) override {
    static const Error kNoTap("the TAP-Windows driver does not exist on Linux");
    return Fail(Error::Wrap(kNoTap, "failed to create openvpn adapter"));
  }

  Status SetUnicastIpAddressEntry(corvelService& service, const UnicastConfig& u) override {
    auto index = service.GetAdapterIndex();
    if (!index) return Fail(index.error());
    auto addr = UnicastAddressOf(u.IP);
    if (!addr) return Fail(addr.error());
    auto prefix = PrefixLengthFromMask(u.IPNet ? u.IPNet->Mask() : std::span<const uint8_t>());
    if (!prefix) return Fail(prefix.error());
    // "Preferred" at once: an IPv6 address skips duplicate-address detection.
    const bool no_dad = EffectiveDadState(u.DadState) == 4;
    const int err = netlink::AddAddress(*index, addr->Bytes(), *prefix, no_dad);
    // The address already on the device counts as done, as on Windows.
    if (err == 0 || err == EEXIST) return Ok();
    const Error cause = errnoError(err);
    return Fail(Error::WrapText(
        cause, fmt::format("failed to create unicast IP address config: {} (error code: {})",
                           cause.Text(), err)));
  }

  Status SetMTU(corvelService& service, int mtu) override {
    auto index = service.GetAdapterIndex();
    if (!index) return Fail(index.error());
    if (mtu <= 0) return Fail(Error::Wrap(errnoError(EINVAL), "failed to set MTU"));
    const int err = netlink::SetMTU(*index, static_cast<uint32_t>(mtu));
    if (err != 0) return Fail(Error::Wrap(errnoError(err), "failed to set MTU"));
    return Ok();
  }

  Status SetStatus(corvelService& service, InterfaceStatus status) override {
    auto index = service.GetAdapterIndex();
    if (!index) return Fail(index.error());
    if (status != StatusUp && status != StatusDown) return Ok();  // leaves the link as it is
    const int err = netlink::SetLinkUp(*index, status == StatusUp);
    if (err != 0) return Fail(Error::Wrap(errnoError(err), "failed to set interface status"));
    return Ok();
  }

  Status SetDNS(corvelService& service, const DNSConfig& d) override {
    auto name = service.GetAdapterName();
    if (!name) return Fail(name.error());
    const DnsSettingsPlan plan = PlanDnsSettings(d);
    if (!plan.domain && !plan.name_servers) return Ok();  // nothing to change
    // Per-link DNS servers exist only with systemd-resolved; there is no other interface
    // on Linux that scopes them to one device.
    if (!utils::LookPath("resolvectl")) {
      return Fail(Error::Wrap(Error("resolvectl not found (systemd-resolved is needed)"),
                              "failed to set DNS settings"));
    }
    if (plan.name_servers) {
      std::vector<std::string> args = {"dns", *name};
      for (const IP& server : d.DnsServers) args.push_back(server.String());
      if (auto st = utils::ExecCommand("resolvectl", args); !st) {
        return Fail(Error::Wrap(st.error(), "failed to set DNS settings"));
      }
    }
    if (plan.domain) {
      if (auto st = utils::ExecCommand("resolvectl", {"domain", *name, *plan.domain}); !st) {
        return Fail(Error::Wrap(st.error(), "failed to set DNS settings"));
      }
    }
    return Ok();
  }
};

}  // namespace

AdapterPlatform& NativePlatform() {
  static LinuxPlatform platform;
  return platform;
}

}  // namespace veyra::adapter
