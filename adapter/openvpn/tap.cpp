/*
 * Builds the TAP binding's pure values: registry and device paths from an instance identifier, the
 * byte inputs of two driver controls, and GUID parsing with optional braces.
 */
#include "adapter/openvpn/tap.h"

namespace veyra::adapter::openvpn {

std::string ConnectionKeyPath(std::string_view instance_id) {
  return fmt::format("{}\\{}\\Connection", kNetworkKey, instance_id);
}

std::string TapDevicePath(std::string_view instance_id) {
  return fmt::format("\\\\.\\Global\\{}.tap", instance_id);
}

std::array<uint8_t, 4> MediaStatusInput(bool connected) {
  return {static_cast<uint8_t>(connected ? 1 : 0), 0, 0, 0};
}

Result<std::vector<uint8_t>> TunConfigInput(const IP& address, const std::optional<IPNet>& subnet) {
  if (!address.IsV4()) return Fail("TAP driver currently only supports IPv4 for TUN config");
  std::vector<uint8_t> in;
  const IP local = address.To4();  // Bytes() views the IP, so it must outlive the copy
  in.insert(in.end(), local.Bytes().begin(), local.Bytes().end());
  if (subnet) {
    if (subnet->ip.IsV4()) {
      const IP net = subnet->ip.To4();
      in.insert(in.end(), net.Bytes().begin(), net.Bytes().end());
    }
    const auto mask = subnet->Mask();
    in.insert(in.end(), mask.begin(), mask.end());
  }
  if (in.size() != 12) return Fail(NewError("invalid TUN config data length: {}", in.size()));
  return in;
}

namespace {

std::string_view stripBraces(std::string_view id) {
  // Strips only a matching pair: "{abc" is left as it is.
  if (id.size() >= 2 && id.front() == '{' && id.back() == '}') return id.substr(1, id.size() - 2);
  return id;
}

}  // namespace

Result<GUID> InstanceGUID(std::string_view instance_id) {
  return ParseGUID(stripBraces(instance_id));
}

bool InstanceMatchesGUID(std::string_view instance_id, const GUID& guid) {
  auto g = InstanceGUID(instance_id);
  return g && *g == guid;
}

}  // namespace veyra::adapter::openvpn
