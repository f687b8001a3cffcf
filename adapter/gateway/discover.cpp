#include "adapter/gateway/gateway.h"

namespace veyra::adapter {

namespace {
constexpr int kAFInet = 2;  // AF_INET on every platform we build for
}

// Apart from gateway.cpp so that the table parser links without the per-OS search.
Result<IP> DiscoverGatewayIPv4() { return discoverGateway(kAFInet); }

}  // namespace veyra::adapter
