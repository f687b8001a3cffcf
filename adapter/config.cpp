/*
 * Builds an adapter Config from option closures. Each With* function captures its argument and
 * returns a closure that checks the value and writes one field. New starts from the defaults and
 * runs the closures in list order, so a later option for the same field overwrites an earlier one.
 */
#include "adapter/config.h"

#include <utility>

namespace veyra::adapter {

Option WithMTU(int mtu) {
  return [mtu](Config& c) -> Status {
    // Both 576 and 65535 are accepted. WithMTU(575) fails only when New applies it, not when the
    // option is made.
    if (mtu < 576 || mtu > 65535) return Fail("MTU must be between 576 and 65535");
    c.MTU = mtu;
    return Ok();
  };
}

Option WithAdapterName(std::string name) {
  return [name = std::move(name)](Config& c) -> Status {
    if (name.empty()) return Fail("AdapterName cannot be empty");
    c.AdapterName = name;
    return Ok();
  };
}

Option WithAdapterTypeName(std::string name) {
  return [name = std::move(name)](Config& c) -> Status {
    if (name.empty()) return Fail("adapter type name cannot be empty");
    c.AdapterTypeName = name;
    return Ok();
  };
}

Option WithAdapterType(AdapterType type) {
  return [type](Config& c) -> Status {
    c.AdapterType = type;
    return Ok();
  };
}

Option WithDriverType(DriverType type) {
  return [type](Config& c) -> Status {
    c.DriverType = type;
    return Ok();
  };
}

Option WithGUIDStr(std::string text) {
  return [text = std::move(text)](Config& c) -> Status {
    auto guid = ParseGUID(text);
    if (!guid) return Fail(guid.error());
    c.AdapterGUID = *guid;
    return Ok();
  };
}

Option WithUnicastConfig(std::optional<UnicastConfig> config) {
  return [config = std::move(config)](Config& c) -> Status {
    c.UnicastConfig = config;
    return Ok();
  };
}

Result<Config> New(const std::vector<Option>& options) {
  Config c;
  for (const Option& opt : options) {
    // An empty std::function is skipped instead of being called.
    if (!opt) continue;
    if (auto st = opt(c); !st) return Fail(st.error());
  }
  // This is checked after every option has run, so WithUnicastConfig(std::nullopt) placed last
  // undoes an earlier address and makes New fail.
  if (!c.UnicastConfig) return Fail("unicast configuration (IP/Net) is required");
  return c;
}

}  // namespace veyra::adapter
