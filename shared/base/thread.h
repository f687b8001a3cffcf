// Thread helpers.
#pragma once

#include <string_view>

namespace veyra {

// Names the calling thread by its role (kcp-recv, conn-read, tun-pump, ...), as shown by
// debuggers and `top -H`. At most 15 characters are kept on Linux.
void SetThreadName(std::string_view name);

}  // namespace veyra
