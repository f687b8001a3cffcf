#include "client/process_init.h"

namespace veyra::client {

// The Linux program needs no library of its own on disk: the TUN driver is the kernel's.
std::vector<std::string> ProcessInitNotices() { return {}; }

}  // namespace veyra::client
