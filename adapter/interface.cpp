/*
 * Creates a virtual adapter through an AdapterPlatform and wraps it in a CorvelInterface.
 * NewCorvelInterface asks the platform for a Wintun or OpenVPN service according to DriverType,
 * wraps the service, then runs configureAdapter. On a configuration failure the new adapter is
 * closed before the error is returned. Each CorvelInterface method first checks for a service. It
 * then passes packet and identity calls to the service, and passes Set calls to the platform
 * together with the service.
 */
#include "adapter/interface.h"

#include <utility>

namespace veyra::adapter {

const Error& ErrCannotFindAdapter() { return Sentinel<"cannot find adapter">(); }

const Error& ErrUnknownDriverType() { return Sentinel<"unknown driver type">(); }

CorvelInterface::CorvelInterface() = default;

CorvelInterface::CorvelInterface(std::unique_ptr<corvelService> service, AdapterPlatform& platform)
    : service_(std::move(service)), platform_(&platform) {}

CorvelInterface::~CorvelInterface() = default;

Result<size_t> CorvelInterface::Read(std::span<uint8_t> buf) {
  // Every forwarder checks service_ first, so a default-constructed interface answers
  // ErrCannotFindAdapter() instead of dereferencing null.
  if (!service_) return Fail(ErrCannotFindAdapter());
  return service_->Read(buf);
}

Result<size_t> CorvelInterface::TryRead(std::span<uint8_t> buf) {
  if (!service_) return Fail(ErrCannotFindAdapter());
  return service_->TryRead(buf);
}

Result<size_t> CorvelInterface::Write(std::span<const uint8_t> packet) {
  if (!service_) return Fail(ErrCannotFindAdapter());
  return service_->Write(packet);
}

Status CorvelInterface::Close() {
  // Without a service there is nothing to end, so Close succeeds where the other forwarders fail.
  if (!service_) return Ok();
  return service_->Close();
}

Result<GUID> CorvelInterface::GetAdapterGUID() {
  if (!service_) return Fail(ErrCannotFindAdapter());
  return service_->GetAdapterGUID();
}

Result<int> CorvelInterface::GetAdapterIndex() {
  if (!service_) return Fail(ErrCannotFindAdapter());
  return service_->GetAdapterIndex();
}

Result<LUID> CorvelInterface::GetAdapterLUID() {
  if (!service_) return Fail(ErrCannotFindAdapter());
  return service_->GetAdapterLUID();
}

Result<std::string> CorvelInterface::GetAdapterName() {
  if (!service_) return Fail(ErrCannotFindAdapter());
  return service_->GetAdapterName();
}

Status CorvelInterface::SetUnicastIpAddressEntry(const UnicastConfig& u) {
  if (!service_) return Fail(ErrCannotFindAdapter());
  // Only the two-argument constructor stores a service, and it also stores platform_. The service
  // check above therefore also keeps this dereference away from a null platform_.
  return platform_->SetUnicastIpAddressEntry(*service_, u);
}

Status CorvelInterface::SetMTU(int mtu) {
  if (!service_) return Fail(ErrCannotFindAdapter());
  return platform_->SetMTU(*service_, mtu);
}

Status CorvelInterface::SetDNS(const DNSConfig& d) {
  if (!service_) return Fail(ErrCannotFindAdapter());
  return platform_->SetDNS(*service_, d);
}

Status CorvelInterface::SetStatus(InterfaceStatus status) {
  if (!service_) return Fail(ErrCannotFindAdapter());
  return platform_->SetStatus(*service_, status);
}

Status configureAdapter(CorvelInterface& iface, const Config& config) {
  if (config.UnicastConfig) {
    if (auto st = iface.SetUnicastIpAddressEntry(*config.UnicastConfig); !st) {
      // Each step's error is wrapped with that step's name, and the steps after a failing one are
      // not attempted.
      return Fail(Error::Wrap(st.error(), "failed to set IP address"));
    }
  }
  if (config.MTU > 0) {
    if (auto st = iface.SetMTU(config.MTU); !st) {
      return Fail(Error::Wrap(st.error(), "failed to set MTU"));
    }
  }
  if (config.DNSConfig) {
    if (auto st = iface.SetDNS(*config.DNSConfig); !st) {
      return Fail(Error::Wrap(st.error(), "failed to set DNS"));
    }
  }
  return Ok();
}

Result<std::unique_ptr<CorvelInterface>> NewCorvelInterface(const Config* config,
                                                            AdapterPlatform& platform) {
  if (config == nullptr) return Fail("config cannot be nil");

  // This gives the variable an initial value. Every case below either assigns it or returns, so
  // this error never reaches the caller.
  Result<std::unique_ptr<corvelService>> service = Fail("unreachable");
  switch (config->DriverType) {
    case DriverTypeWintun:
      // Wintun is a layer-3 driver; a layer-2 adapter cannot be made with it.
      if (config->AdapterType == AdapterTypeTAP) {
        return Fail("TAP adapter not supported on Wintun driver");
      }
      service = platform.NewWintunService(*config);
      break;
    case DriverTypeOpenVPN:
      // The OpenVPN path needs an address before the platform is asked. New already requires one,
      // so this check matters only for a Config built by hand.
      if (!config->UnicastConfig) return Fail("unicast IP must be specified for TAP driver");
      service = platform.NewOpenVPNService(*config);
      break;
    default:
      return Fail(ErrUnknownDriverType());
  }
  if (!service) return Fail(service.error());
  // A platform that succeeds but hands back a null service is treated as if no adapter was found.
  if (*service == nullptr) return Fail(ErrCannotFindAdapter());

  auto iface = std::make_unique<CorvelInterface>(std::move(*service), platform);
  if (auto st = configureAdapter(*iface, *config); !st) {
    // The adapter goes again; the configuration error is what the caller needs to see.
    (void)iface->Close();
    return Fail(st.error());
  }
  return iface;
}

}  // namespace veyra::adapter
